// libFuzzer target for the tunnel's packet stack (scripts/fuzz stack). The first input byte
// picks the settings (IPv6 on, IPv6 blocked, DNS hijack, a one-port reflection range); the
// rest is a sequence of records, each a 2-byte big-endian length and that many bytes given
// to handle() as one packet read from the device, the length's top bit also running a
// housekeeping pass a minute later first. The device keeps nothing.
//
// Besides crashes and sanitizer reports it checks what hostile packets must not break: every
// packet the stack writes parses as one whole IP packet no longer than the MTU, from and to
// addresses of one family; the counters add up (each packet read moves packetsIn once).
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "invariant.hpp"
#include "proxy/tun/config.hpp"
#include "proxy/tun/packet.hpp"
#include "proxy/tun/stack.hpp"
#include "support/tun_null.hpp"

using namespace orvo;
using namespace orvo::proxy::tun;

namespace {

std::string_view fuzzInput;

// What every written packet must be.
void checkWritten(std::span<const uint8_t> p) {
  auto ip = parseIP(p);
  if (!ip) failInvariant("the stack wrote an unparsable packet", fuzzInput);
  if (static_cast<size_t>(ip->totalLen) != p.size()) {
    failInvariant("a written packet's length differs from its header's", fuzzInput);
  }
  if (p.size() > 1500) failInvariant("a written packet exceeds the MTU", fuzzInput);
  if (ip->src.is4() != ip->dst.is4()) failInvariant("a written packet mixes families", fuzzInput);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzzInput = std::string_view(reinterpret_cast<const char*>(data), size);
  const uint8_t mode = data[0];
  Config c;
  c.BlockIPv6 = (mode & 2) != 0;
  c.DNSHijack = (mode & 4) != 0;
  if (!setDefaults(c, "linux")) return 0;
  auto cfg = c.stackConfig((mode & 1) != 0);
  if (mode & 8) cfg.portLo = cfg.portHi = 2000;

  boost::asio::io_context io;
  auto st =
      stack::newStack(std::make_shared<testing::NullTunDevice>(io.get_executor(), checkWritten),
                      std::make_shared<testing::NullTunHandler>(), cfg);
  (void)st->addListener(
      std::make_shared<testing::NullTunListener>(io.get_executor(), "198.18.0.1:4000"));
  if (mode & 1) {
    (void)st->addListener(
        std::make_shared<testing::NullTunListener>(io.get_executor(), "[fdfe:dcba:9876::1]:4000"));
  }
  std::vector<uint8_t> pkt;
  base::TimePoint now = base::Clock::now();
  uint64_t packets = 0;
  for (size_t i = 1; i + 2 <= size;) {
    const size_t word = size_t{data[i]} << 8 | data[i + 1];
    i += 2;
    const size_t len = std::min(word & 0x7fff, size - i);
    if (word & 0x8000) {
      now += std::chrono::minutes(1);
      st->sweep(now);
    }
    pkt.assign(data + i, data + i + len);
    i += len;
    st->handle(pkt);
    ++packets;
  }
  if (st->stats().PacketsIn != packets)
    failInvariant("packetsIn is not the packets read", fuzzInput);
  st->udpSessions().closeAll();
  st->nat().closeAll();
  io.run();  // the handler tasks of the sessions made
  return 0;
}
