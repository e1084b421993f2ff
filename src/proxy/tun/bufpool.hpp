// Process-wide pools of fixed-size byte buffers for what the packet stack builds and queues
// per datagram: taking and giving back allocate nothing once the pool has warmed up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace orvo::proxy::tun {

class bufPool {
 public:
  using Buf = std::unique_ptr<uint8_t[]>;
  // Buffers of size bytes; at most keep of them wait for reuse, the rest are freed.
  bufPool(size_t size, size_t keep) : size_(size), keep_(keep) {}
  size_t size() const { return size_; }
  Buf get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        Buf b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return Buf(new uint8_t[size_]);
  }
  void put(Buf b) {
    if (!b) return;
    std::lock_guard lock(mu_);
    if (free_.size() < keep_) free_.push_back(std::move(b));
  }

 private:
  const size_t size_;
  const size_t keep_;
  std::mutex mu_;
  std::vector<Buf> free_;
};

// Queued UDP payloads (the UDP sessions) and outgoing UDP packets (the stack's sendUDP).
inline constexpr size_t kPayloadBufSize = 2048;
inline constexpr size_t kPacketBufSize = 2088;  // 40 bytes of room, 8 of UDP header, 2040 of data
bufPool& payloadPool();
bufPool& packetPool();

}  // namespace orvo::proxy::tun
