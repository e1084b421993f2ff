// The framing of macOS's utun device, as pure functions: the unit a configured name asks
// the kernel for, and the 4-byte protocol-family word (network byte order) that precedes
// every packet on the utun control socket. The device itself reads and writes through
// these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace orvo::proxy::tun {

inline constexpr size_t kUtunHeaderLen = 4;
// The family words: AF_INET and macOS's AF_INET6.
inline constexpr uint8_t kUtunFamily4 = 2;
inline constexpr uint8_t kUtunFamily6 = 30;
// The receive buffer: the largest IP packet behind its header.
inline constexpr size_t kUtunReadBuffer = 65535 + kUtunHeaderLen;
// Packets up to this size are framed in pooled send buffers of kUtunSendBuffer bytes.
inline constexpr size_t kUtunPooledPacket = 2048;
inline constexpr size_t kUtunSendBuffer = kUtunPooledPacket + kUtunHeaderLen;

// The unit to connect to for the configured name: 0 for "utun" (the kernel picks one),
// N + 1 for "utunN" (utun5 asks for unit 6, which the kernel names utun5). N is decimal
// digits and fits 31 bits; anything else fails with "tun: bad utun name %q" naming the
// whole name.
base::Result<uint32_t> utunUnit(std::string_view name);

// The header of a packet: 00 00 00 1E when the high nibble of its first byte is 6, else
// 00 00 00 02. Precondition: the packet is not empty.
std::array<uint8_t, kUtunHeaderLen> utunHeader(std::span<const uint8_t> packet);

// Whether a packet of this length is framed in a pooled buffer (else in a fresh one of its
// length plus the header).
constexpr bool utunPooled(size_t packetLen) { return packetLen <= kUtunPooledPacket; }
// The size of the buffer a packet of this length is framed in.
constexpr size_t utunFrameBuffer(size_t packetLen) {
  return utunPooled(packetLen) ? kUtunSendBuffer : packetLen + kUtunHeaderLen;
}

// Writes the header and the packet into out (at least packet.size() + kUtunHeaderLen
// bytes) and returns the frame's length; an empty packet makes no frame and gives 0.
size_t utunFrame(std::span<const uint8_t> packet, std::span<uint8_t> out);

// Copies the packet of one read from the control socket (header, then packet) into dst,
// as many bytes as fit, and returns their count; the family word is not examined. A read
// of kUtunHeaderLen bytes or fewer carries no packet: nullopt, and the device reads again.
std::optional<size_t> utunPacket(std::span<const uint8_t> frame, std::span<uint8_t> dst);

}  // namespace orvo::proxy::tun
