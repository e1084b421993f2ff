/*
 * Rebuilds fragmented IP datagrams and also splits outgoing payloads into fragments. add checks
 * that a fragment describes its packet, then, under mu_, finds or creates the datagram's entry and
 * refuses any fragment whose 8-byte blocks are already marked. It copies the payload into the
 * entry's growing buffer. Once the bytes received equal the length fixed by the last fragment, it
 * removes the entry and puts a fresh IP header in front. bytes_ follows every entry's buffer
 * length, so each removal path subtracts the entry's size before erasing it. fragmentPayload
 * shares no state with the reassembler.
 */
#include "proxy/tun/frag.hpp"

#include <algorithm>
#include <cstring>

namespace orvo::proxy::tun {

namespace {

using blockMap = std::array<uint64_t, 128>;

// The mask of bits lo to hi (inclusive) that fall into word w.
uint64_t blockMask(int w, int lo, int hi) {
  // Words inside the range keep all 64 bits; the word holding lo loses the bits below it, and the
  // word holding hi loses the bits above it. For example, lo 3 and hi 70 give word 0 bits 3 to 63
  // and word 1 bits 0 to 6.
  uint64_t mask = ~uint64_t{0};
  if (w == lo >> 6) mask &= ~uint64_t{0} << (lo & 63);
  if (w == hi >> 6) mask &= ~uint64_t{0} >> (63 - (hi & 63));
  return mask;
}

// Whether any of the blocks lo to hi has arrived.
bool anyBlock(const blockMap& have, int lo, int hi) {
  for (int w = lo >> 6; w <= hi >> 6; ++w) {
    if (have[w] & blockMask(w, lo, hi)) return true;
  }
  return false;
}

void markBlocks(blockMap& have, int lo, int hi) {
  for (int w = lo >> 6; w <= hi >> 6; ++w) have[w] |= blockMask(w, lo, hi);
}

}  // namespace

// Mixes the four fields by multiplying by 31, so fragments of one datagram share a bucket;
// equality still compares every field.
size_t fragKeyHash::operator()(const fragKey& k) const noexcept {
  size_t h = k.src.hash();
  h = h * 31 + k.dst.hash();
  h = h * 31 + k.id;
  h = h * 31 + k.proto;
  return h;
}

std::optional<std::vector<uint8_t>> reassembler::add(std::span<const uint8_t> pkt,
                                                     const ipPacket& ip, base::TimePoint now) {
  // A record that does not describe pkt carries no payload to take.
  if (ip.headerLen < 0 || ip.totalLen < ip.headerLen ||
      static_cast<size_t>(ip.totalLen) > pkt.size()) {
    return std::nullopt;
  }
  // For example, 1480 payload bytes at offset 1480 give end 2960.
  const int plen = ip.totalLen - ip.headerLen;
  const int off = ip.fragOffset;
  const int end = off + plen;
  // These are refused before any entry is touched. A non-final fragment must be a multiple of 8
  // long, because the next fragment's offset is a multiple of 8 and could not follow it exactly.
  if (plen == 0 || off < 0 || end > kFragMaxEnd || (ip.moreFragments && plen % 8 != 0)) {
    return std::nullopt;
  }

  fragKey key{ip.src, ip.dst, ip.id, ip.protocol};
  std::unique_lock lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) {
    // When the table is at its count or byte limit, stale entries are dropped first, and the
    // fragment is refused only if the table is still full. The deadline comes from the first
    // fragment alone.
    auto full = [&] {
      return m_.size() >= kFragMaxDatagrams || bytes_ + static_cast<size_t>(plen) > kFragMaxBytes;
    };
    if (full()) {
      expireLocked(now);
      if (full()) return std::nullopt;
    }
    it = m_.try_emplace(std::move(key)).first;
    it->second.deadline = now + kFragTimeout;
  }
  fragEntry& e = it->second;

  // Offset 1480 and end 2960 give blocks 185 to 369. The map's 8192 bits cover every end up to
  // kFragMaxEnd.
  const int lo = off / 8;
  const int hi = (end - 1) / 8;
  if (anyBlock(e.have, lo, hi)) {
    eraseLocked(it);
    return std::nullopt;
  }
  // The last fragment fixes total; a different total, or data already past it, drops the datagram.
  if (!ip.moreFragments) {
    if (e.total != -1 && e.total != end) {
      eraseLocked(it);
      return std::nullopt;
    }
    e.total = end;
    if (e.data.size() > static_cast<size_t>(end)) {
      eraseLocked(it);
      return std::nullopt;
    }
  }
  if (e.total != -1 && end > e.total) {
    eraseLocked(it);
    return std::nullopt;
  }

  const auto uend = static_cast<size_t>(end);
  if (e.data.size() < uend) {
    const size_t old = e.data.size();
    // Capacity at least doubles, so fragments arriving in order do not reallocate each time.
    // bytes_ counts only the size.
    if (e.data.capacity() < uend) e.data.reserve(std::max(uend, 2 * e.data.capacity()));
    e.data.resize(uend);
    bytes_ += uend - old;
  }
  std::memcpy(e.data.data() + off, pkt.data() + ip.headerLen, static_cast<size_t>(plen));
  markBlocks(e.have, lo, hi);
  e.got += plen;
  // Overlaps are refused, so once got reaches total every byte has arrived.
  if (e.total == -1 || e.got != e.total) return std::nullopt;

  // The size is subtracted before the data is moved out, because afterwards it would read 0. The
  // lock is released before the header is built.
  bytes_ -= e.data.size();
  std::vector<uint8_t> data = std::move(e.data);
  m_.erase(it);
  lock.unlock();

  // The header goes in front of the data in the same buffer, which usually has the room.
  const size_t hdr = ip.version == 4 ? 20 : 40;
  const size_t total = data.size();
  data.insert(data.begin(), hdr, 0);
  std::span<uint8_t> h(data.data(), hdr);
  if (ip.version == 4) {
    // The IPv4 total length includes the header (at most 65495 + 20). Flag word 0 clears MF and
    // the offset. The IPv6 payload length counts only the data.
    putIPv4Header(h, ip.src, ip.dst, ip.protocol, static_cast<uint16_t>(data.size()),
                  static_cast<uint16_t>(ip.id), 0);
    h[8] = ip.hopLimit;  // the TTL of the fragment that completed the datagram
    putIPv4Checksum(h);
  } else {
    putIPv6Header(h, ip.src, ip.dst, ip.protocol, static_cast<uint16_t>(total));
    h[7] = ip.hopLimit;
  }
  return data;
}

void reassembler::expire(base::TimePoint now) {
  std::lock_guard lock(mu_);
  expireLocked(now);
}

void reassembler::expireLocked(base::TimePoint now) {
  // next is taken before erasing, since erasing invalidates it.
  for (auto it = m_.begin(); it != m_.end();) {
    auto next = std::next(it);
    if (it->second.deadline < now) eraseLocked(it);
    it = next;
  }
}

void reassembler::eraseLocked(Map::iterator it) {
  bytes_ -= it->second.data.size();
  m_.erase(it);
}

void fragmentPayload(const base::Addr& src, const base::Addr& dst, uint8_t protocol, int mtu,
                     uint32_t id, std::span<const uint8_t> payload,
                     const std::function<void(std::vector<uint8_t>)>& emit) {
  const bool v4 = src.is4();
  const int hdr = v4 ? 20 : 40;
  // IPv6 subtracts 48: the 40-byte header plus the 8-byte Fragment header. With MTU 1500, IPv4
  // gives step 1480 and IPv6 gives room 1452, rounded down to 1448.
  const int room = mtu - (v4 ? 20 : 48);
  if (room < 8) return;
  const size_t step = static_cast<size_t>(room) / 8 * 8;
  const size_t len = payload.size();
  // An empty payload emits nothing.
  for (size_t off = 0; off < len; off += step) {
    const size_t end = std::min(len, off + step);
    const bool more = end < len;
    const size_t n = end - off;
    std::vector<uint8_t> f(static_cast<size_t>(hdr) + (v4 ? 0 : 8) + n);
    std::span<uint8_t> h(f.data(), static_cast<size_t>(hdr));
    if (v4) {
      // The offset is in 8-byte units in the low 13 bits, and 0x2000 is MF.
      const auto word = static_cast<uint16_t>(off / 8 | (more ? 0x2000 : 0));
      putIPv4Header(h, src, dst, protocol, static_cast<uint16_t>(f.size()),
                    static_cast<uint16_t>(id), word);
    } else {
      // Next header 44 is the Fragment header; the payload length counts it plus the data.
      putIPv6Header(h, src, dst, 44, static_cast<uint16_t>(n + 8));
      uint8_t* fh = f.data() + 40;
      // The offset sits in the upper 13 bits and the M flag in bit 0; bytes 4 to 7 carry the full
      // 32-bit id.
      const auto word = static_cast<uint16_t>((off / 8) << 3 | (more ? 1 : 0));
      fh[0] = protocol;
      fh[1] = 0;
      fh[2] = static_cast<uint8_t>(word >> 8);
      fh[3] = static_cast<uint8_t>(word);
      fh[4] = static_cast<uint8_t>(id >> 24);
      fh[5] = static_cast<uint8_t>(id >> 16);
      fh[6] = static_cast<uint8_t>(id >> 8);
      fh[7] = static_cast<uint8_t>(id);
    }
    // The data goes at the end, after whichever headers came first.
    std::memcpy(f.data() + (f.size() - n), payload.data() + off, n);
    emit(std::move(f));
  }
}

}  // namespace orvo::proxy::tun
