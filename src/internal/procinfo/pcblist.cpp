/*
 * Turns macOS socket records into sockEntry values. parsePcblistN walks a kernel reply of
 * length-and-kind records, each starting on an 8-byte boundary after an xinpgen header. Each
 * xinpcb_n record starts a new entry through inpcbEntry, and later xsocket_n and xtcpcb_n records
 * add user, process and TCP state to the newest entry. parseSocketFdinfo reads one descriptor's
 * fixed-layout reply instead. Both use decodeEndpoints for addresses and ports and darwinTcpState
 * for states.
 */
#include "internal/procinfo/pcblist.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace orvo::internal::procinfo {

using base::Addr;

namespace {

// Record kinds of a pcblist_n reply.
constexpr uint32_t kXsoSocket = 0x01;
constexpr uint32_t kXsoInpcb = 0x10;
constexpr uint32_t kXsoTcpcb = 0x20;

// inpcbEntry reads up to byte 79 (local address at 64..79), so 80 bytes is the least it can
// decode.
constexpr size_t kXinpgenMin = 24;
constexpr size_t kInpcbMin = 80;

// Version flags of an internet control block.
constexpr uint8_t kVersion4 = 0x1;
constexpr uint8_t kVersion6 = 0x2;

// Ports are in network order, so the high byte comes first.
uint16_t be16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

Addr addr4(std::span<const uint8_t> b, size_t at) {
  return Addr::from4({b[at], b[at + 1], b[at + 2], b[at + 3]});
}

Addr addr16(std::span<const uint8_t> b, size_t at) {
  std::array<uint8_t, 16> a{};
  std::memcpy(a.data(), b.data() + at, 16);
  return Addr::from16(a);
}

// Records start on 8-byte boundaries: 13 becomes 16 and 16 stays 16.
size_t roundUp8(size_t n) { return (n + 7) & ~size_t(7); }

// Fills the endpoints from the version flags and the 16-byte address fields (an IPv4
// address sits in the last 4 bytes of its field). Both flags: a dual-stack socket whose
// local address is ::.
void decodeEndpoints(sockEntry& e, std::span<const uint8_t> b, uint8_t vflag, size_t remoteAt,
                     size_t localAt, uint16_t rport, uint16_t lport) {
  Addr local;
  Addr remote;
  if ((vflag & (kVersion4 | kVersion6)) == (kVersion4 | kVersion6)) {
    e.dual = true;
    local = Addr::ipv6Unspecified();
    remote = addr16(b, remoteAt);
  } else if ((vflag & kVersion4) != 0) {
    // An IPv4 address is the last 4 bytes of its 16-byte field, hence the offset of 12.
    local = addr4(b, localAt + 12);
    remote = addr4(b, remoteAt + 12);
  } else {
    local = addr16(b, localAt);
    remote = addr16(b, remoteAt);
  }
  e.local = normAddrPort(local, lport);
  e.remote = normAddrPort(remote, rport);
}

}  // namespace

uint8_t darwinTcpState(uint32_t kernelState) {
  if (kernelState == 0) return kStateClosed;
  // Kernel states 1..4 are passed through unchanged, so they must match the search's own
  // numbering; 7, for example, becomes kStateClosing.
  if (kernelState <= 4) return static_cast<uint8_t>(kernelState);
  if (kernelState <= 9) return kStateClosing;
  if (kernelState == 10) return kStateTimeWait;
  return kStateUnknown;
}

sockEntry inpcbEntry(std::span<const uint8_t> rec, proto p) {
  sockEntry e;
  e.proto = p;
  // Version flags are at byte 44, remote address at 48, local address at 64, remote port at 16 and
  // local port at 18.
  decodeEndpoints(e, rec, rec[44], 48, 64, be16(rec, 16), be16(rec, 18));
  return e;
}

base::Result<std::vector<sockEntry>> parsePcblistN(std::span<const uint8_t> data, proto p) {
  const size_t n = data.size();
  if (n < kXinpgenMin) {
    return base::fail(fmt::format("procinfo: pcblist_n: {}-byte reply is too short", n));
  }
  const size_t headerLen = le32(data, 0);
  if (headerLen < kXinpgenMin || headerLen > n) {
    return base::fail(fmt::format("procinfo: pcblist_n: bad header length {}", headerLen));
  }
  const size_t count = le32(data, 4);
  std::vector<sockEntry> out;
  // Both bounds cap the reserve, so a huge count cannot force a large allocation: n=4000 with
  // count=1000000 reserves only 21.
  out.reserve(std::min(n / 200 + 1, count + count / 8 + 4));

  sockEntry* current = nullptr;
  // Each record needs at least 8 bytes for its length and kind words.
  for (size_t off = roundUp8(headerLen); off < n && n - off >= 8;) {
    const size_t len = le32(data, off);
    const uint32_t kind = le32(data, off + 4);
    // A length of at least 8 makes the offset advance; the upper bound keeps the record inside the
    // reply.
    if (len < 8 || len > n - off) {
      return base::fail(
          fmt::format("procinfo: pcblist_n: bad record length {} at offset {}", len, off));
    }
    // A record as long as the header that reaches the end of the reply is the trailing xinpgen,
    // not a socket.
    if (len == headerLen && off + roundUp8(len) >= n) break;  // the closing xinpgen
    auto rec = data.subspan(off, len);
    switch (kind) {
      case kXsoInpcb:
        if (len < kInpcbMin) {
          return base::fail(
              fmt::format("procinfo: pcblist_n: {}-byte xinpcb_n at offset {}", len, off));
        }
        out.push_back(inpcbEntry(rec, p));
        // Socket and tcpcb records update the newest entry; any that come before the first
        // xinpcb_n are ignored.
        current = &out.back();
        break;
      case kXsoSocket:
        if (current != nullptr && len >= 72) {
          current->uid = static_cast<int32_t>(le32(rec, 64));
          current->pid = static_cast<int32_t>(le32(rec, 68));
          if (len >= 76) {
            const auto effective = static_cast<int32_t>(le32(rec, 72));
            // When the effective pid differs, the record's pid is kept as altPID.
            if (effective > 0 && effective != current->pid) {
              current->altPID = current->pid;
              current->pid = effective;
            }
          }
        }
        break;
      case kXsoTcpcb:
        if (current != nullptr && len >= 40) current->state = darwinTcpState(le32(rec, 36));
        break;
      default:
        break;
    }
    off += roundUp8(len);
  }
  return out;
}

std::optional<sockEntry> parseSocketFdinfo(std::span<const uint8_t> data, int32_t pid,
                                           int32_t uid) {
  // The last field read is the 4-byte state at offset 344, so 348 bytes are required.
  constexpr size_t kMin = 348;
  constexpr uint32_t kAfInet = 2;
  constexpr uint32_t kAfInet6 = 30;
  constexpr uint32_t kInfoInet = 1;
  constexpr uint32_t kInfoTcp = 2;
  if (data.size() < kMin) return std::nullopt;
  const uint32_t protocol = le32(data, 180);
  const uint32_t family = le32(data, 184);
  const uint32_t kind = le32(data, 256);
  if (protocol != kTCP && protocol != kUDP) return std::nullopt;
  if (family != kAfInet && family != kAfInet6) return std::nullopt;
  if (kind != kInfoInet && kind != kInfoTcp) return std::nullopt;
  sockEntry e;
  e.proto = static_cast<proto>(protocol);
  e.pid = pid;
  e.uid = uid;
  decodeEndpoints(e, data, data[288], 296, 312, be16(data, 264), be16(data, 268));
  // Only a TCP-kind info block carries a state; UDP entries keep the default.
  if (kind == kInfoTcp && protocol == kTCP) e.state = darwinTcpState(le32(data, 344));
  return e;
}

}  // namespace orvo::internal::procinfo
