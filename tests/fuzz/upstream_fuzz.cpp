// libFuzzer target for the upstream address grammar (parseUpstream, with DNS stamps, and
// parseBootstrapServer; scripts/fuzz upstream). The input is one address as a user might
// type it.
//
// Besides crashes and sanitizer reports it checks what an accepted address promises: the port
// is 1 to 65535; the host is an IP address's text or a valid host name; at most one address
// is known; "https" and only "https" has a request URL; pins are 32 bytes; a bootstrap
// server is a plain one with its address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dnsproxy/address.hpp"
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
  return 0;
}
