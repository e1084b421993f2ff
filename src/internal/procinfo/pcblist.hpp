// The macOS socket records, read as pure functions of their bytes: the kernel's table of
// internet protocol control blocks ("net.inet.tcp.pcblist_n", "net.inet.udp.pcblist_n")
// and the socket information of one descriptor (the process-information call). The calls
// that fetch these bytes live with the macOS system. Integers are little-endian, ports and
// addresses in network order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "internal/procinfo/socktable.hpp"

namespace orvo::internal::procinfo {

// The little-endian integers of the macOS records, at byte at of b (the caller checked the
// length).
inline uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}
inline uint64_t le64(std::span<const uint8_t> b, size_t at) {
  return uint64_t(le32(b, at)) | uint64_t(le32(b, at + 4)) << 32;
}

// The search's state for a macOS kernel TCP state: 0 closed -> 7, 1..4 as they are,
// 5..9 closing, 10 time-wait, anything above unknown.
uint8_t darwinTcpState(uint32_t kernelState);

// Every socket of one pcblist_n reply: an xinpgen header, then records (xinpcb_n starts an
// entry; xsocket_n gives its user and processes, xtcpcb_n its TCP state), up to the
// closing xinpgen. Fails on a short reply, a bad header or record length, or a short
// xinpcb_n.
base::Result<std::vector<sockEntry>> parsePcblistN(std::span<const uint8_t> data, proto p);

// The entry an xinpcb_n record (at least 80 bytes) starts: addresses and ports, no process.
sockEntry inpcbEntry(std::span<const uint8_t> rec, proto p);

// The entry of one socket_fdinfo reply of process pid (effective user uid); none for a
// short reply or a socket that is not TCP or UDP over IPv4 or IPv6.
std::optional<sockEntry> parseSocketFdinfo(std::span<const uint8_t> data, int32_t pid,
                                           int32_t uid);

}  // namespace orvo::internal::procinfo
