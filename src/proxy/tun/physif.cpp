/*
 * Formats the physical-interface record and holds the pure parsers of routing-tool output that
 * discovery uses to find it. Each parser walks the text line by line (or key by key for "route
 * get"), splits lines into words and fills plain records; nothing is run and no state outlives a
 * call. parseNetstat produces the rows macDefaultFromNetstat picks from, parseRouteFields fills
 * each route of parseIPRoute, and addRoutePrint6 checks and adds the IPv6 rows of parseRoutePrint.
 */
#include "proxy/tun/physif.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/text.hpp"
#include "proxy/tun/lines.hpp"

namespace orvo::proxy::tun {

namespace {

// A text that is not an address, such as the gateway "link#6", becomes the invalid empty Addr
// instead of an error.
base::Addr addrOr(std::string_view s) {
  auto a = base::parseAddr(s);
  return a ? *a : base::Addr();
}

}  // namespace

std::string Iface::String() const {
  if (Name.empty() && Index == 0) return "(none)";
  std::vector<std::string> via;
  for (const base::Addr* gw : {&Gateway4, &Gateway6}) {
    if (gw->isValid()) via.push_back("via " + gw->toString());
  }
  std::sort(via.begin(), via.end());
  std::string out = fmt::format("{}#{}", Name, Index);
  for (const auto& v : via) {
    out += ' ';
    out += v;
  }
  return out;
}

const base::Error& errNoDefaultRoute() {
  static const base::Error err = base::Error::New("tun: no default route");
  return err;
}

routeGet parseRouteGet(std::string_view output) {
  routeGet r;
  forEachKeyValue(output, [&](std::string_view key, std::string_view value) {
    if (key == "gateway") {
      if (auto a = base::parseAddr(value)) r.gateway = *a;
    } else if (key == "interface") {
      r.iface = std::string(value);
    }
  });
  return r;
}

std::vector<rtEntry> parseNetstat(std::string_view output) {
  struct columns {
    size_t dst = 0, gateway = 0, flags = 0, netif = 0;
  };
  std::vector<rtEntry> rows;
  std::optional<columns> cols;  // unset before a heading and under one that lacks a column
  forEachLine(output, [&](std::string_view line) {
    auto words = base::fieldsUnicode(line);
    if (words.empty()) return;
    if (words[0] == "Destination") {
      std::optional<size_t> dst, gateway, flags, netif;
      for (size_t i = 0; i < words.size(); i++) {
        std::string_view w = words[i];
        std::optional<size_t>* slot = w == "Destination" ? &dst
                                      : w == "Gateway"   ? &gateway
                                      : w == "Flags"     ? &flags
                                      : w == "Netif"     ? &netif
                                                         : nullptr;
        // A heading word that appears twice keeps its first position.
        if (slot != nullptr && !*slot) *slot = i;
      }
      cols.reset();
      // dst needs no check because the heading's first word is "Destination", which sets it to 0.
      // A heading missing any other column leaves cols empty, so every row under it is skipped
      // until the next heading.
      if (gateway && flags && netif) cols = columns{*dst, *gateway, *flags, *netif};
      return;
    }
    if (!cols) return;
    // dst is always 0, so the largest of the other indexes bounds the row. For columns 0, 1, 2 and
    // 3, a row needs at least 4 words.
    size_t need = std::max({cols->gateway, cols->flags, cols->netif});
    if (words.size() <= need) return;
    rows.push_back(rtEntry{std::string(words[cols->dst]), std::string(words[cols->gateway]),
                           std::string(words[cols->flags]), std::string(words[cols->netif])});
  });
  return rows;
}

netstatDefault macDefaultFromNetstat(const std::vector<rtEntry>& rows, const ownDeviceTest& own) {
  const rtEntry* scoped = nullptr;
  const rtEntry* chosen = nullptr;
  for (const auto& row : rows) {
    if (row.Dst != "default" || (own && own(row.Netif))) continue;
    // A default row without the interface-scoped flag wins at once. Otherwise the first scoped row
    // is kept as the fallback.
    if (row.Flags.find('I') == std::string::npos) {
      chosen = &row;
      break;
    }
    if (scoped == nullptr) scoped = &row;
  }
  if (chosen == nullptr) chosen = scoped;
  if (chosen == nullptr) return {};
  return {chosen->Netif, addrOr(chosen->Gateway)};
}

void parseRouteFields(std::span<const std::string_view> words, ipRoute& r) {
  // Stopping at i + 1 gives every key a value, so a key that is the last word is ignored. A key
  // that appears again overwrites the earlier value.
  for (size_t i = 0; i + 1 < words.size(); i++) {
    std::string_view next = words[i + 1];
    if (words[i] == "dev") {
      r.Dev = std::string(next);
    } else if (words[i] == "src") {
      r.Src = addrOr(next);
    } else if (words[i] == "via") {
      auto a = base::parseAddr(next);
      // In "via inet6 fe80::1" the next word is the family, so the address is looked for two words
      // on.
      if (!a && i + 2 < words.size()) a = base::parseAddr(words[i + 2]);
      r.Via = a ? *a : base::Addr();
    } else if (words[i] == "metric") {
      r.Metric = parseDecimal(next).value_or(0);
    }
  }
}

std::vector<ipRoute> parseIPRoute(std::string_view output) {
  std::vector<ipRoute> routes;
  forEachLine(output, [&](std::string_view line) {
    auto words = base::fieldsUnicode(line);
    if (words.empty()) return;
    // Indentation is judged on the raw line, because splitting into words drops the leading
    // blanks.
    if (line[0] != ' ' && line[0] != '\t') {
      parseRouteFields(words, routes.emplace_back());
      return;
    }
    // A continuation line; one before any route belongs to none.
    if (words[0] == "nexthop" && !routes.empty() && routes.back().Dev.empty()) {
      parseRouteFields(std::span(words).subspan(1), routes.back());
    }
  });
  return routes;
}

void addRoutePrint6(std::span<const std::string_view> words, std::vector<winDefault>& out) {
  if (words.size() != 4) return;
  auto dst = base::parsePrefix(words[2]);
  auto index = parseDecimal(words[0]);
  auto metric = parseDecimal(words[1]);
  // Only rows whose destination is an IPv6 prefix of length 0 (::/0) and whose index and metric
  // are decimal are kept.
  if (!dst || !dst->addr().is6() || dst->bits() != 0 || !index || !metric) return;
  winDefault row;
  row.ifindex = *index;
  row.metric = *metric;
  row.gateway = addrOr(words[3]);
  out.push_back(row);
}

routePrint parseRoutePrint(std::string_view output) {
  routePrint r;
  std::vector<std::string_view> waiting;  // an IPv6 row whose gateway is on the next line
  forEachLine(output, [&](std::string_view line) {
    auto words = base::fieldsUnicode(line);
    // A waiting row is completed only by a line of exactly one word. Any other line drops it and
    // is then read as usual.
    if (!waiting.empty()) {
      bool joined = words.size() == 1;
      if (joined) {
        waiting.push_back(words[0]);
        addRoutePrint6(waiting, r.v6);
      }
      waiting.clear();
      if (joined) return;
    }
    if (words.size() == 5) {
      auto dst = base::parseAddr(words[0]);
      auto mask = base::parseAddr(words[1]);
      auto ifaddr = base::parseAddr(words[3]);
      auto metric = parseDecimal(words[4]);
      // IPv4 rows name their interface by address, so ifindex stays 0.
      if (dst && mask && ifaddr && metric && *dst == base::Addr::ipv4Unspecified() &&
          mask->isUnspecified()) {
        r.v4.push_back(winDefault{addrOr(words[2]), *ifaddr, 0, *metric});
      }
      return;
    }
    if ((words.size() == 3 || words.size() == 4) && parseDecimal(words[0]) &&
        parseDecimal(words[1]) && base::parsePrefix(words[2])) {
      if (words.size() == 4) {
        addRoutePrint6(words, r.v6);
      } else {
        // A three-word row is kept until the next line brings its gateway; addRoutePrint6 then
        // checks that the prefix is ::/0.
        waiting = words;
      }
    }
  });
  return r;
}

}  // namespace orvo::proxy::tun
