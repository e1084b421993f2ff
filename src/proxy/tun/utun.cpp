/*
 * Implements the utun framing: it turns a configured name into the unit number to connect to, puts
 * the 4-byte family word in front of outgoing packets, and strips it from packets read back.
 */
#include "proxy/tun/utun.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "proxy/tun/lines.hpp"

namespace orvo::proxy::tun {

base::Result<uint32_t> utunUnit(std::string_view name) {
  std::string_view rest = name;
  // A name without the utun prefix is parsed as digits alone, so "5" asks for unit 6 just as
  // "utun5" does, and an empty name gives 0.
  if (rest.starts_with("utun")) rest.remove_prefix(4);
  if (rest.empty()) return 0;
  auto n = parseDecimal(rest);  // at most 2^31 - 1
  if (!n) return base::fail(base::errorf("tun: bad utun name {}", base::quote(name)));
  // The unit is one more than the digits because 0 means "kernel picks": utun0 asks for unit 1.
  return static_cast<uint32_t>(*n) + 1;
}

std::array<uint8_t, kUtunHeaderLen> utunHeader(std::span<const uint8_t> packet) {
  // Only the version nibble is read, and the emptiness test comes first so no byte past the span
  // is touched; an empty packet gets the IPv4 word.
  bool v6 = !packet.empty() && packet[0] >> 4 == 6;
  return {0, 0, 0, v6 ? kUtunFamily6 : kUtunFamily4};
}

size_t utunFrame(std::span<const uint8_t> packet, std::span<uint8_t> out) {
  if (packet.empty()) return 0;
  auto header = utunHeader(packet);
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(packet.begin(), packet.end(), out.begin() + kUtunHeaderLen);
  return packet.size() + kUtunHeaderLen;
}

std::optional<size_t> utunPacket(std::span<const uint8_t> frame, std::span<uint8_t> dst) {
  if (frame.size() <= kUtunHeaderLen) return std::nullopt;
  // A short dst truncates the packet: a 1500-byte packet read into a 1000-byte dst copies and
  // returns 1000.
  size_t n = std::min(frame.size() - kUtunHeaderLen, dst.size());
  std::copy_n(frame.begin() + kUtunHeaderLen, n, dst.begin());
  return n;
}

}  // namespace orvo::proxy::tun
