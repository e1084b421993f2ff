// The packet stack over a fake device: a device and a listener the test feeds, a recording
// handler, packets built byte by byte, and the fixture that makes a stack over them.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>

#include "base/memory_pipe.hpp"
#include "base/sync.hpp"
#include "proxy/tun/packet.hpp"
#include "proxy/tun/stack.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"

namespace orvo::proxy::tun {
namespace {

using namespace std::chrono_literals;
using testing::failedWith;
using testing::runTask;
using Pkt = std::vector<uint8_t>;

// A device fed by the test, packets with their offload headers; what the stack writes is
// kept with its headers.
class FakeDevice final : public device {
 public:
  // Holds a packet the stack wrote together with the offload header it was written with, so a test
  // can check the bytes and the header apart.
  struct Written {
    Pkt pkt;
    vnetHeader off;
  };
  explicit FakeDevice(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  using device::write;
  boost::asio::any_io_executor executor() const override { return ex_; }
  // Each pass takes the lock and checks, in this order, the closed flag, the queued read errors
  // and then the queued packets. When all are empty it waits on items_ outside the lock and checks
  // again. Each push, failRead and close releases a permit, so a waiting read wakes for each
  // change.
  base::Task<base::Result<size_t>> read(std::span<uint8_t> buf, vnetHeader& off) override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        // Closed comes before everything else, so errors or packets still queued after close are
        // never read.
        if (closed_) co_return base::fail(base::ErrClosed());
        // Errors queued by failRead come out before any queued packet, whatever order the test
        // used to queue them.
        if (!readErrors_.empty()) {
          auto e = readErrors_.front();
          readErrors_.pop_front();
          co_return base::fail(e);
        }
        if (!in_.empty()) {
          Pkt p = std::move(in_.front().pkt);
          off = in_.front().off;
          in_.pop_front();
          // A packet longer than buf is cut to fit and the rest is lost. For example, 3000 bytes
          // read into a 2048-byte buffer returns 2048 and drops the last 952.
          const size_t n = std::min(p.size(), buf.size());
          std::copy_n(p.begin(), n, buf.begin());
          co_return n;
        }
      }
      // The wait happens without the mutex held, so push and close can take it. A read that finds
      // its packet without waiting leaves its permit behind, so a later read may wake, find
      // nothing and wait again.
      auto permit = co_await items_.acquire();
      if (!permit) co_return base::fail(permit.error());
      permit->consume();
    }
  }
  // Copies the packet under the lock and returns its whole length. With failWrites set it returns
  // the text error and records nothing.
  base::Result<size_t> write(std::span<const uint8_t> packet, const vnetHeader& off) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::fail(base::ErrClosed());
    // failWrites is read under the lock but set without it; that is why it is set before the stack
    // runs.
    if (failWrites) return base::fail("no buffer space available");
    out_.push_back({Pkt(packet.begin(), packet.end()), off});
    return packet.size();
  }
  const std::string& name() const override { return name_; }
  // Releases one permit so that a read already waiting on items_ wakes and sees the closed flag.
  base::Status close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    items_.release();
    return base::ok();
  }
  // The header defaults to {}, so a packet pushed without one carries no offload information.
  void push(Pkt p, vnetHeader off = {}) {
    std::lock_guard lock(mu_);
    in_.push_back({std::move(p), off});
    items_.release();
  }
  void failRead(base::Error e) {
    std::lock_guard lock(mu_);
    readErrors_.push_back(std::move(e));
    items_.release();
  }
  bool failWrites = false;  // set before the stack runs
  // Drops the offload headers; use takeWritten when they matter.
  std::vector<Pkt> take() {
    std::vector<Pkt> pkts;
    for (auto& w : takeWritten()) pkts.push_back(std::move(w.pkt));
    return pkts;
  }
  // The exchange empties out_, so each call returns only what was written since the last call.
  std::vector<Written> takeWritten() {
    std::lock_guard lock(mu_);
    return std::exchange(out_, {});
  }

 private:
  boost::asio::any_io_executor ex_;
  std::string name_ = "tunfake0";
  std::mutex mu_;
  std::deque<Written> in_;
  std::deque<base::Error> readErrors_;
  std::vector<Written> out_;
  bool closed_ = false;
  // Starts at 0. It counts permits released but not yet consumed, which can run ahead of what is
  // actually queued.
  base::AsyncSemaphore items_{0};
};

// A listener standing in for the kernel's: it hands out the streams the test gives it.
class FakeListener final : public base::Listener {
 public:
  FakeListener(boost::asio::any_io_executor ex, std::string address)
      : ex_(std::move(ex)), address_(std::move(address)) {}
  boost::asio::any_io_executor executor() const override { return ex_; }
  // accepts is counted on every call, failed ones included. Closed comes first, then pending
  // failures, then queued streams. Unlike FakeDevice, this state has no mutex.
  base::Task<base::Result<base::StreamPtr>> accept(boost::asio::any_io_executor) override {
    ++accepts;
    for (;;) {
      if (closed_) co_return base::fail(base::ErrClosed());
      if (failures_ > 0) {
        --failures_;
        co_return base::fail("accept: too many open files");
      }
      if (!queue_.empty()) {
        auto s = std::move(queue_.front());
        queue_.pop_front();
        co_return s;
      }
      auto permit = co_await items_.acquire();
      if (!permit) co_return base::fail(permit.error());
      permit->consume();
    }
  }
  // The release wakes an accept that is already waiting, so it returns ErrClosed.
  void close() override {
    closed_ = true;
    items_.release();
  }
  // Returns an empty address once the listener is closed.
  std::string address() const override { return closed_ ? "" : address_; }
  void give(base::StreamPtr s) {
    queue_.push_back(std::move(s));
    items_.release();
  }
  // The next n accepts fail.
  void failNext(int n) {
    // Sets the count rather than adding to it. For example, failNext(2) makes the next two accepts
    // fail with the "too many open files" text, and the third waits for a stream. The release
    // wakes an accept that is already waiting.
    failures_ = n;
    items_.release();
  }
  int accepts = 0;

 private:
  boost::asio::any_io_executor ex_;
  std::string address_;
  bool closed_ = false;
  int failures_ = 0;
  std::deque<base::StreamPtr> queue_;
  base::AsyncSemaphore items_{0};
};

// The kernel side of an accepted connection: a pipe end that reports the reflection
// endpoint as its remote address.
class AcceptedStream final : public base::StreamWrapper {
 public:
  AcceptedStream(base::StreamPtr inner, std::string remote)
      : StreamWrapper(std::move(inner)), remote_(std::move(remote)) {}
  std::string localAddress() const override { return "198.18.0.1:4000"; }
  std::string remoteAddress() const override { return remote_; }

 private:
  std::string remote_;
};

// Keeps every stream and session with its Meta, which keeps them alive. HandleDNS always fails.
class RecordingHandler : public Handler {
 public:
  std::vector<std::pair<base::StreamPtr, Meta>> tcp;
  std::vector<std::pair<UDPSessionPtr, Meta>> udp;
  base::Task<base::Result<std::vector<uint8_t>>> HandleDNS(base::Call, std::vector<uint8_t>,
                                                           Meta) override {
    co_return base::fail("no DNS here");
  }
  base::Task<void> HandleTCP(base::StreamPtr conn, Meta meta) override {
    tcp.emplace_back(std::move(conn), std::move(meta));
    co_return;
  }
  base::Task<void> HandleUDP(UDPSessionPtr s, Meta meta) override {
    udp.emplace_back(std::move(s), std::move(meta));
    co_return;
  }
};

class RefusingHandler final : public RecordingHandler, public ConnFilter {
 public:
  // Admits TCP to every destination port except 25.
  bool AllowTCP(const Meta& m) override { return m.Dst.port() != 25; }
};

// Packets built byte by byte.

inline void put16At(Pkt& b, size_t at, uint32_t v) {
  // Big-endian, high byte first. For put16At only the low 16 bits of v are written.
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void put32At(Pkt& b, size_t at, uint32_t v) {
  // Writes the value as two big-endian halves, so 0x01020304 becomes 01 02 03 04.
  put16At(b, at, v >> 16);
  put16At(b, at + 2, v & 0xffff);
}
// Gives 4 bytes for an IPv4 literal and 16 for IPv6. ipPkt picks the header family from the
// source's size.
inline std::vector<uint8_t> addrBytes(const char* a) { return base::parseAddr(a)->asSlice(); }

// IPv4 gets 0x45 (version 4, a 5-word header), a total length that includes the 20-byte header,
// the id, fragWord, TTL 64 and a header checksum left at 0. IPv6 gets 0x60, a payload length that
// excludes the 40-byte header, then the next header and hop limit 64. The destination bytes are
// copied at the same family's offsets.
inline Pkt ipPkt(const char* src, const char* dst, uint8_t proto, const Pkt& l4, uint16_t id = 1,
                 uint16_t fragWord = 0) {
  const auto s = addrBytes(src);
  const auto d = addrBytes(dst);
  Pkt b;
  if (s.size() == 4) {
    b.assign(20, 0);
    b[0] = 0x45;
    put16At(b, 2, static_cast<uint32_t>(20 + l4.size()));
    put16At(b, 4, id);
    // fragWord is written as given (flags and fragment offset), so tests can build fragments.
    put16At(b, 6, fragWord);
    b[8] = 64;
    b[9] = proto;
    std::copy(s.begin(), s.end(), b.begin() + 12);
    std::copy(d.begin(), d.end(), b.begin() + 16);
  } else {
    b.assign(40, 0);
    b[0] = 0x60;
    put16At(b, 4, static_cast<uint32_t>(l4.size()));
    b[6] = proto;
    b[7] = 64;
    std::copy(s.begin(), s.end(), b.begin() + 8);
    std::copy(d.begin(), d.end(), b.begin() + 24);
  }
  const size_t hl = b.size();
  b.insert(b.end(), l4.begin(), l4.end());
  // Only TCP with at least a full 20-byte header gets a checksum. It is computed while bytes 16–17
  // are still the zeros from tcpSeg. UDP and ICMP checksums stay 0.
  if (proto == kProtoTCP && l4.size() >= 20) {  // a sound checksum, for the rewrite to keep
    const uint16_t sum = l4Checksum(*base::parseAddr(src), *base::parseAddr(dst), proto,
                                    std::span<const uint8_t>(b).subspan(hl));
    put16At(b, hl + 16, sum);
  }
  return b;
}

inline Pkt tcpSeg(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags,
                  size_t payload = 0) {
  // The payload bytes are all 0xab.
  Pkt b(20 + payload, 0xab);
  put16At(b, 0, sport);
  put16At(b, 2, dport);
  put32At(b, 4, seq);
  put32At(b, 8, ack);
  // 0x50 is a data offset of 5 words, which means a 20-byte header with no options.
  b[12] = 0x50;
  b[13] = flags;
  put16At(b, 14, 65535);
  put16At(b, 16, 0);
  put16At(b, 18, 0);
  return b;
}

// The length field counts the 8-byte header plus the payload. The checksum stays 0 from the
// zero-initialised vector.
inline Pkt udpSeg(uint16_t sport, uint16_t dport, const Pkt& payload) {
  Pkt b(8 + payload.size());
  put16At(b, 0, sport);
  put16At(b, 2, dport);
  put16At(b, 4, static_cast<uint32_t>(b.size()));
  std::copy(payload.begin(), payload.end(), b.begin() + 8);
  return b;
}

inline Pkt tcp4(const char* dst, uint16_t dport, uint8_t flags, uint32_t seq = 1000,
                uint32_t ack = 0, size_t payload = 0, uint16_t sport = 5000) {
  return ipPkt("198.18.0.1", dst, kProtoTCP, tcpSeg(sport, dport, seq, ack, flags, payload));
}
inline Pkt tcp6(const char* dst, uint16_t dport, uint8_t flags) {
  return ipPkt("fdfe:dcba:9876::1", dst, kProtoTCP, tcpSeg(5000, dport, 1000, 0, flags));
}
inline Pkt udp4(const char* dst, uint16_t dport, const Pkt& payload, uint16_t sport = 6000) {
  return ipPkt("198.18.0.1", dst, kProtoUDP, udpSeg(sport, dport, payload));
}
inline Pkt udp6(const char* dst, uint16_t dport, const Pkt& payload) {
  return ipPkt("fdfe:dcba:9876::1", dst, kProtoUDP, udpSeg(6000, dport, payload));
}

inline Pkt icmpMsg(uint8_t type, uint8_t code, uint16_t id, uint16_t seq, const Pkt& data) {
  // The ICMP checksum at bytes 2–3 is left 0. The type is 8 for an IPv4 echo request and 128 for
  // IPv6.
  Pkt b(8 + data.size(), 0);
  b[0] = type;
  b[1] = code;
  put16At(b, 4, id);
  put16At(b, 6, seq);
  std::copy(data.begin(), data.end(), b.begin() + 8);
  return b;
}
inline Pkt echo4(const char* dst, const Pkt& data = {1, 2, 3, 4, 5}, uint8_t code = 0) {
  return ipPkt("198.18.0.1", dst, kProtoICMP, icmpMsg(8, code, 0x1234, 7, data));
}
inline Pkt echo6(const char* dst, const Pkt& data = {1, 2, 3, 4, 5}) {
  return ipPkt("fdfe:dcba:9876::1", dst, kProtoICMPv6, icmpMsg(128, 0, 0x1234, 7, data));
}

// A packet the stack wrote, parsed.
struct Out {
  ipPacket ip;
  tcpHeader tcp;
  Pkt bytes;
};
inline Out parseOut(const Pkt& p) {
  Out o;
  o.bytes = p;
  o.ip = parseIP(p).value();
  // The TCP header is parsed only for unfragmented TCP; otherwise o.tcp stays default.
  if (o.ip.protocol == kProtoTCP && !o.ip.fragment) {
    o.tcp = parseTCP(std::span<const uint8_t>(p).subspan(o.ip.headerLen)).value();
  }
  return o;
}

// Whether the TCP or UDP checksum of a written packet holds.
inline bool l4ChecksumHolds(const Out& o) {
  // With a correct checksum, the segment's sum (stored checksum included) plus the pseudo-header
  // sum folds to 0xffff in one's-complement arithmetic.
  auto seg = std::span<const uint8_t>(o.bytes).subspan(o.ip.headerLen);
  return foldSum(sumBytes(seg) + pseudoSum(o.ip.src, o.ip.dst, o.ip.protocol, seg.size())) ==
         0xffff;
}

struct StackFixture : ::testing::Test {
  testing::ManualClock clock;
  boost::asio::io_context io;
  std::shared_ptr<FakeDevice> dev = std::make_shared<FakeDevice>(io.get_executor());
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::shared_ptr<FakeListener> lis4 =
      std::make_shared<FakeListener>(io.get_executor(), "198.18.0.1:4000");
  std::vector<std::string> logged;
  std::shared_ptr<stack> st;

  // portLo and portHi are copied over the defaults even when 0. refl4 replaces the default only
  // when it is non-empty. handler replaces the fixture's handler when set.
  struct Options {
    bool v6 = false;
    bool blockIPv6 = false;
    bool hijack = false;
    bool v6Listener = false;
    uint16_t portLo = 0, portHi = 0;
    std::vector<base::Addr> refl4;
    std::shared_ptr<RecordingHandler> handler;
    pingerPtr ping;
    std::function<boost::asio::any_io_executor()> workLoops;
  };

  void make(const Options& o) {
    Config c;
    c.BlockIPv6 = o.blockIPv6;
    c.DNSHijack = o.hijack;
    // The defaults and the stack config come from a "linux" Config, with v6 deciding stackConfig's
    // argument.
    ASSERT_TRUE(setDefaults(c, "linux"));
    auto cfg = c.stackConfig(o.v6);
    // Collects every log line into logged, in order.
    cfg.logf = [this](std::string_view l) { logged.emplace_back(l); };
    cfg.portLo = o.portLo;
    cfg.portHi = o.portHi;
    if (!o.refl4.empty()) cfg.refl4 = o.refl4;
    if (o.handler) handler = o.handler;
    cfg.workLoops = o.workLoops;
    // The last argument maps every value to 0.
    st = stack::newStack(dev, handler, o.ping, cfg, [](uint64_t) { return uint64_t{0}; });
    ASSERT_TRUE(st->addListener(lis4));
    if (o.v6Listener) {
      // This IPv6 listener is held only by the stack, not by the fixture.
      ASSERT_TRUE(st->addListener(
          std::make_shared<FakeListener>(io.get_executor(), "[fdfe:dcba:9876::1]:4000")));
    }
  }
  void make() { make(Options{}); }
  // A new stack over a new device and listener, for one case of a table.
  void remake(const Options& o) {
    if (st) (void)runTask(io, st->shutdown());
    dev = std::make_shared<FakeDevice>(io.get_executor());
    lis4 = std::make_shared<FakeListener>(io.get_executor(), "198.18.0.1:4000");
    logged.clear();
    make(o);
  }
  // Shutdown first, then turn() lets the stack's tasks finish, then the handler's vectors are
  // cleared so the streams and sessions they hold are released.
  ~StackFixture() override {
    if (st) (void)runTask(io, st->shutdown());  // the result is looked at where it matters
    turn();
    // What the handler kept holds the stack, as a handler's running task would.
    handler->udp.clear();
    handler->tcp.clear();
  }
  // Hands the packet to the stack directly; turn() runs the loop afterwards.
  void feed(Pkt p) { st->handle(p); }
  // Runs io until testing::settle(20) completes.
  void turn() { runTask(io, testing::settle(20)); }
  TunnelStats stats() { return st->stats(); }
};

}  // namespace
}  // namespace orvo::proxy::tun
