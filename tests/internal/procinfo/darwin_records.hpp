// Byte builders of the macOS socket records (pcblist_n replies, socket_fdinfo), laid out as
// the kernel writes them, for the record parsers' and the macOS system's tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/netaddr.hpp"
#include "internal/procinfo/helpers.hpp"

namespace orvo::internal::procinfo::testing::darwin {

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putPort(Bytes& b, size_t at, uint16_t port) {
  b[at] = static_cast<uint8_t>(port >> 8);
  b[at + 1] = static_cast<uint8_t>(port);
}
// The address's 16 bytes, an IPv4 address in the last four.
inline void putAddr(Bytes& b, size_t at, const std::string& addr) {
  auto a = base::parseAddr(addr);
  if (a->is4()) {
    auto v4 = a->as4();
    std::memcpy(&b[at + 12], v4.data(), 4);
  } else {
    auto v6 = a->as16();
    std::memcpy(&b[at], v6.data(), 16);
  }
}

// One record: its length and kind, zeros after.
inline Bytes record(uint32_t len, uint32_t kind) {
  Bytes b(len);
  put32(b, 0, len);
  if (len >= 8) put32(b, 4, kind);
  return b;
}

inline constexpr uint8_t kV4 = 1;
inline constexpr uint8_t kV6 = 2;

// An xinpcb_n of 104 bytes (its real size), with the version flags and the endpoints.
inline Bytes inpcb(uint8_t vflag, const std::string& local, const std::string& remote) {
  Bytes b = record(104, 0x10);
  auto l = ap(local);
  auto r = remote.empty() ? base::AddrPort() : ap(remote);
  putPort(b, 16, r.port());
  putPort(b, 18, l.port());
  b[44] = vflag;
  if (r.isValid()) putAddr(b, 48, r.addr().toString());
  putAddr(b, 64, l.addr().toString());
  return b;
}

inline Bytes xsocket(uint32_t len, uint32_t uid, uint32_t lastPid, uint32_t effectivePid) {
  Bytes b = record(len, 0x01);
  if (len >= 72) {
    put32(b, 64, uid);
    put32(b, 68, lastPid);
  }
  if (len >= 76) put32(b, 72, effectivePid);
  return b;
}

inline Bytes xtcpcb(uint32_t state) {
  Bytes b = record(208, 0x20);
  put32(b, 36, state);
  return b;
}

// A reply: the xinpgen header, the records each at a multiple of 8, the closing xinpgen.
inline Bytes reply(const std::vector<Bytes>& records, bool closing = true) {
  Bytes out = record(24, 0);
  put32(out, 4, static_cast<uint32_t>(records.size()));
  auto append = [&](const Bytes& r) {
    out.resize((out.size() + 7) & ~size_t(7));
    out.insert(out.end(), r.begin(), r.end());
  };
  for (const Bytes& r : records) append(r);
  if (closing) append(record(24, 0));
  return out;
}

// A socket_fdinfo reply of 792 bytes.
inline Bytes fdinfo(uint32_t protocol, uint32_t family, uint32_t kind, uint8_t vflag,
                    const std::string& local, const std::string& remote, uint32_t state) {
  Bytes b(792);
  put32(b, 180, protocol);
  put32(b, 184, family);
  put32(b, 256, kind);
  auto l = ap(local);
  auto r = remote.empty() ? base::AddrPort() : ap(remote);
  putPort(b, 264, r.port());
  putPort(b, 268, l.port());
  b[288] = vflag;
  if (r.isValid()) putAddr(b, 296, r.addr().toString());
  putAddr(b, 312, l.addr().toString());
  put32(b, 344, state);
  return b;
}

// The process records of the process-information call and of "kern.proc.*".
inline void put64(Bytes& b, size_t at, uint64_t v) {
  put32(b, at, static_cast<uint32_t>(v));
  put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
inline void putText(Bytes& b, size_t at, const std::string& s, size_t room) {
  std::memcpy(&b[at], s.data(), std::min(s.size(), room));
}

// proc_bsdshortinfo, 64 bytes.
inline Bytes shortInfo(uint32_t pid, uint32_t ppid, uint32_t status, const std::string& comm,
                       uint32_t uid) {
  Bytes b(64);
  put32(b, 0, pid);
  put32(b, 4, ppid);
  put32(b, 12, status);
  putText(b, 16, comm, 16);
  put32(b, 36, uid);
  return b;
}

// proc_uniqidentifierinfo, 56 bytes.
inline Bytes uniqueInfo(uint64_t id) {
  Bytes b(56);
  for (size_t i = 0; i < 16; ++i) b[i] = 0xAA;  // the executable's UUID
  put64(b, 16, id);
  return b;
}

// kinfo_proc, 648 bytes.
inline Bytes kinfo(uint32_t pid, uint32_t ppid, uint8_t status, const std::string& comm,
                   uint32_t uid, int64_t startSec, int32_t startUsec) {
  Bytes b(648);
  put64(b, 0, static_cast<uint64_t>(startSec));
  put32(b, 8, static_cast<uint32_t>(startUsec));
  b[36] = status;
  put32(b, 40, pid);
  putText(b, 243, comm, 17);
  put32(b, 420, uid);
  put32(b, 560, ppid);
  return b;
}

}  // namespace orvo::internal::procinfo::testing::darwin
