/*
 * Implements the output checks declared with it. Two checks compare the interface that a route
 * lookup names with the tunnel device. The third parses a "route -n get" report into a
 * routeGetEntry and fails when a foreign route already holds exactly the given prefix. maskLength
 * turns a textual netmask into a prefix length for that parser. Each check is a closure over its
 * device name or its masked prefix, applied to one command's output.
 */
#include "proxy/tun/routecheck.hpp"

#include <optional>

#include "base/text.hpp"
#include "proxy/tun/lines.hpp"
#include "proxy/tun/physif.hpp"

namespace orvo::proxy::tun {

namespace {

// The length of a netmask of the given family: a run of ones followed only by zeros.
std::optional<int> maskLength(std::string_view text, bool v6) {
  // A mask with a zone, an unparsable mask, or one of the other family gives no length.
  auto mask = base::parseAddr(text);
  if (!mask || mask->is6() != v6 || !mask->zone().empty()) return std::nullopt;
  int bits = mask->bitLen();
  base::u128 v = base::toU128(*mask) << (128 - bits);  // the mask's bits at the top
  int ones = 0;
  // Counts the leading ones, shifting each one out so that only the bits after the run stay in v.
  while (ones < bits && (v >> 127) == 1) {
    v <<= 1;
    ones++;
  }
  if (v != 0) return std::nullopt;
  return ones;
}

}  // namespace

outputCheck linRouteIntoCheck(std::string dev) {
  return [dev = std::move(dev)](std::string_view output) -> base::Status {
    auto words = base::fieldsUnicode(output);
    // Only the first "dev" counts. A "dev" that is the last word is never examined, because it
    // needs a following word.
    for (size_t i = 0; i + 1 < words.size(); i++) {
      if (words[i] != "dev") continue;
      if (words[i + 1] == dev) return base::ok();
      return base::fail(base::errorf(
          "it routes into {}: another interface uses this subnet; choose another Addr4/Addr6",
          base::quote(words[i + 1])));
    }
    return base::fail(
        base::errorf("unexpected output {}", base::quote(base::trimSpaceUnicode(output))));
  };
}

outputCheck routeIntoCheck(std::string dev) {
  return [dev = std::move(dev)](std::string_view output) -> base::Status {
    // An empty iface, when the output names none, fails the check with the name "".
    std::string iface = parseRouteGet(output).iface;
    if (iface == dev) return base::ok();
    return base::fail(base::errorf(
        "it routes into {}: another proxy or VPN uses this subnet; choose another Addr4/Addr6",
        base::quote(iface)));
  };
}

routeGetEntry parseRouteGetEntry(std::string_view output, bool v6) {
  routeGetEntry e;
  std::string dst, mask;
  forEachKeyValue(output, [&](std::string_view key, std::string_view value) {
    if (key == "destination") {
      dst = std::string(value);
    } else if (key == "mask") {
      mask = std::string(value);
    } else if (key == "gateway") {
      if (auto a = base::parseAddr(value)) e.Gateway = a->withZone("");
    } else if (key == "interface") {
      e.Interface = std::string(value);
    } else if (key == "flags") {
      while (value.starts_with('<') || value.starts_with('>')) value.remove_prefix(1);
      while (value.ends_with('<') || value.ends_with('>')) value.remove_suffix(1);
      // Cleared first so that, when a later flags line arrives, it alone decides the value.
      e.Blackhole = false;
      // Splits on commas and trims each flag, so "<UP, BLACKHOLE>" sets Blackhole after the
      // brackets are stripped.
      while (!value.empty()) {
        size_t comma = value.find(',');
        if (base::trimSpaceUnicode(value.substr(0, comma)) == "BLACKHOLE") e.Blackhole = true;
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      }
    }
  });

  base::Addr addr;
  // "default" stands for the unspecified address only together with a mask. Without one,
  // parseAddr("default") fails and the entry comes back with an invalid Dst.
  if (dst == "default" && !mask.empty()) {
    addr = v6 ? base::Addr::ipv6Unspecified() : base::Addr::ipv4Unspecified();
  } else if (auto a = base::parseAddr(dst)) {
    addr = *a;
  } else {
    return e;
  }
  std::optional<int> bits =
      mask == "default" ? std::optional<int>(0) : maskLength(mask, addr.is6());
  if (bits) e.Dst = base::Prefix(addr, *bits);
  return e;
}

outputCheck noOtherRouteCheck(const base::Prefix& p) {
  // The prefix is masked once, when the check is built, not on every run.
  return [p = p.masked()](std::string_view output) -> base::Status {
    routeGetEntry e = parseRouteGetEntry(output, p.addr().is6());
    if (!e.Dst.isValid() || e.Dst != p) return base::ok();
    // A blackhole through a loopback gateway is the route that the kill switch itself installs, so
    // finding it passes.
    if (e.Blackhole && e.Gateway.isLoopback()) return base::ok();
    std::string via = e.Gateway.isValid() ? e.Gateway.toString() : e.Interface;
    return base::fail(base::errorf("{} is already routed via {}", p.toString(), via));
  };
}

}  // namespace orvo::proxy::tun
