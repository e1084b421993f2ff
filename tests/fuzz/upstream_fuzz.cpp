// libFuzzer target for the upstream address grammar (parseUpstream, with DNS stamps, and
// parseBootstrapServer; scripts/fuzz upstream). The input is one address as a user might
// type it; the same bytes are also a DNS-over-HTTPS response (its body and its Content-Type)
// and a bootstrap server's answer.
//
// Besides crashes and sanitizer reports it checks what an accepted address promises: the port
// is 1 to 65535; the host is an IP address's text or a valid host name; at most one address
// is known; "https" and only "https" has a request URL; pins are 32 bytes; a bootstrap
// server is a plain one with its address; an accepted DoH answer carries the caller's id
// and question; a bootstrap answer gives addresses of the asked family only, and no
// TTL without them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/dns.hpp"
#include "dnsproxy/address.hpp"
#include "dnsproxy/bootstrap.hpp"
#include "dnsproxy/upstream_doh.hpp"
#include "invariant.hpp"

using namespace orvo;
using namespace orvo::dnsproxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto spec = parseUpstream(input);
  if (!spec) {
    if (spec.error().message().empty()) failInvariant("a refusal without a message", input);
  } else {
    if (!checkPort(spec->port)) failInvariant("a port out of range", input);
    bool ipHost = base::parseAddr(spec->host).has_value();
    if (!ipHost && !validHostname(spec->host)) failInvariant("an invalid host name", input);
    if (spec->ips.size() > 1) failInvariant("more than one address", input);
    if ((spec->proto == proto::https) != spec->url.has_value()) {
      failInvariant("a request URL where there is none to make, or none where there is", input);
    }
    for (const auto& pin : spec->pins) {
      if (pin.size() != 32) failInvariant("a pin that is no SHA-256 digest", input);
    }
  }
  auto boot = parseBootstrapServer(input);
  if (boot && !boot->system) {
    if (boot->spec.ips.empty() || (boot->spec.proto != proto::udp && boot->spec.proto != proto::tcp)) {
      failInvariant("a bootstrap server that is not plain DNS by address", input);
    }
  }

  const std::span<const uint8_t> bytes(data, size);
  static const base::dns::Message query = [] {
    auto q = *base::dns::newQuery("www.example.", base::dns::kTypeA);
    q.header.id = 0x1234;
    return q;
  }();
  if (auto answer = dohAnswer(query, bytes)) {
    if (answer->header.id != query.header.id)
      failInvariant("a DoH answer without the caller's id", input);
    if (!questionMatches(query, *answer)) failInvariant("a DoH answer to another question", input);
  }
  (void)isDnsMessageType(input);
  if (auto m = base::dns::unpack(bytes)) {
    for (uint16_t type : {base::dns::kTypeA, base::dns::kTypeAAAA}) {
      auto got = addressesOf(*m, type);
      if (!got) continue;
      for (const auto& a : got->addrs) {
        if (a.is4() != (type == base::dns::kTypeA))
          failInvariant("an address of the other family", input);
      }
      if (got->addrs.empty() && got->ttl != 0xffffffffu)
        failInvariant("a TTL without addresses", input);
    }
  }
  return 0;
}
