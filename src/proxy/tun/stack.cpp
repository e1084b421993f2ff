/*
 * A user-space packet stack between a TUN device and a proxy handler. readLoop reads packets from
 * the device; handle and dispatch parse them, reassemble fragments and route them by protocol. TCP
 * is rewritten through nat_ toward the stack's own listeners, and acceptLoop wraps their accepted
 * connections as tcpConn for the handler. UDP goes to per-flow sessions in udp_ or to DNS. Replies
 * are built with spare room in front for an IP header and go out through sendIP and write. run
 * starts the tasks once; shutdown cancels them, closes everything tracked and joins. The counters
 * in st_ feed stats().
 */
#include "proxy/tun/stack.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>

#include "base/handoff.hpp"
#include "proxy/tun/packet.hpp"

namespace orvo::proxy::tun {

namespace {

// Used when the config gives a sweep interval that is zero or negative.
constexpr base::Duration kDefaultSweep = std::chrono::seconds(2);
// Pause after a failed device read, so that a persistent error does not spin the loop.
constexpr base::Duration kReadErrorPause = std::chrono::milliseconds(10);
// The accept pause doubles from 5 ms up to 1 s and drops back to 5 ms after a success.
constexpr base::Duration kAcceptPauseFirst = std::chrono::milliseconds(5);
constexpr base::Duration kAcceptPauseMax = std::chrono::seconds(1);
// Exhaustion is logged on its 1st, 1001st, 2001st… occurrence.
constexpr uint64_t kExhaustLogEvery = 1000;
constexpr size_t kUDPHeader = 8;
// 65535 minus the 20-byte IPv4 header and the 8-byte UDP header.
constexpr size_t kMaxUDP4 = 65507;
// 65535 minus the 8-byte UDP header, since the IPv6 payload length excludes the 40-byte IPv6
// header.
constexpr size_t kMaxUDP6 = 65527;

}  // namespace

// tcpConn

tcpConn::tcpConn(base::StreamPtr inner, std::weak_ptr<stack> s)
    : StreamWrapper(std::move(inner)), s_(std::move(s)) {}

void tcpConn::setEnds(base::AddrPort local, base::AddrPort remote) {
  local_ = std::move(local);
  remote_ = std::move(remote);
}

void tcpConn::close() {
  // once_ lets only the first close untrack the connection. The weak pointer means the connection
  // never keeps the stack alive. The inner close runs on every call.
  if (!once_.exchange(true)) {
    if (auto s = s_.lock()) s->untrack(this);
  }
  StreamWrapper::close();
}

std::optional<base::AddrPort> addrPortOf(std::string_view address) {
  auto ap = base::parseAddrPort(address);
  if (!ap || !ap->isValid()) return std::nullopt;
  // Unmapping and dropping the zone make an IPv4-mapped listener or peer address compare equal to
  // the plain addresses taken from packets.
  return base::AddrPort(ap->addr().unmap().withZone(""), ap->port());
}

// stack

stack::stack(devicePtr dev, HandlerPtr h, pingerPtr ping, stackConfig cfg, natRandom rnd)
    : cfg_(std::move(cfg)),
      dev_(std::move(dev)),
      h_(std::move(h)),
      filter_(dynamic_cast<ConnFilter*>(h_.get())),
      ping_(std::move(ping)),
      nat_(cfg_.refl4, cfg_.refl6, cfg_.portLo, cfg_.portHi, std::move(rnd)),
      bcast4_(broadcastOf(cfg_.addr4)) {}

std::shared_ptr<stack> stack::newStack(devicePtr dev, HandlerPtr h, stackConfig cfg,
                                       natRandom rnd) {
  return newStack(std::move(dev), std::move(h), nullptr, std::move(cfg), std::move(rnd));
}

std::shared_ptr<stack> stack::newStack(devicePtr dev, HandlerPtr h, pingerPtr ping, stackConfig cfg,
                                       natRandom rnd) {
  // Fills defaults: a no-op logger and the sweep interval. When portLo is 0, the port range
  // becomes 1024–65535, overwriting any portHi.
  if (!cfg.logf) cfg.logf = [](std::string_view) {};
  if (cfg.sweepEvery <= base::Duration::zero()) cfg.sweepEvery = kDefaultSweep;
  if (cfg.portLo == 0) {
    cfg.portLo = 1024;
    cfg.portHi = 65535;
  }
  return std::shared_ptr<stack>(
      new stack(std::move(dev), std::move(h), std::move(ping), std::move(cfg), std::move(rnd)));
}

stack::~stack() = default;

base::Status stack::addListener(base::ListenerPtr l) {
  auto ap = addrPortOf(l->address());
  if (!ap) return base::fail("tun: listener has no TCP address");
  // Slot 0 holds the IPv4 listener and slot 1 the IPv6 one. A second listener of the same family
  // replaces the slot, but both stay in lns_ and both get accept loops.
  lis_[ap->addr().is6() ? 1 : 0] = *ap;
  lns_.push_back(std::move(l));
  return base::ok();
}

void stack::run() {
  // Only the first call starts tasks. Listeners added after it get no accept loop.
  if (running_.exchange(true)) return;
  auto self = shared_from_this();
  own_.spawn(dev_->executor(), "tun read", readLoop(self));
  own_.spawn(dev_->executor(), "tun janitor", janitor(self));
  for (const auto& l : lns_) own_.spawn(l->executor(), "tun accept", acceptLoop(self, l));
}

base::Task<base::Status> stack::closeDevice(devicePtr dev) { co_return dev->close(); }

base::Task<base::Status> stack::shutdown() {
  // Later calls return ok at once, without waiting for the first shutdown to finish.
  if (closing_.exchange(true)) co_return base::ok();
  auto self = shared_from_this();
  own_.cancelAll();
  for (const auto& l : lns_) base::closeOn(l);
  // The device is closed on its own executor, the one readLoop runs on.
  base::Status closed = co_await base::runOn(dev_->executor(), closeDevice(dev_));
  udp_.closeAll();
  nat_.closeAll();
  // Once closing_ is set, track refuses new connections under connMu_, so nothing joins conns_
  // after this swap.
  std::unordered_map<tcpConn*, tcpConnPtr> conns;
  {
    std::lock_guard lock(connMu_);
    conns.swap(conns_);
  }
  // Closing happens outside the lock because tcpConn::close calls untrack, which takes connMu_.
  for (auto& [p, c] : conns) base::closeOn(c);
  co_await own_.join();
  co_return closed;
}

TunnelStats stack::stats() {
  TunnelStats t;
  auto v = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  t.DeviceName = dev_->name();
  t.PacketsIn = v(st_.packetsIn);
  t.PacketsOut = v(st_.packetsOut);
  t.BytesIn = v(st_.bytesIn);
  t.BytesOut = v(st_.bytesOut);
  std::tie(t.TCPActive, t.TCPTotal) = nat_.counts();
  std::tie(t.UDPActive, t.UDPTotal) = udp_.counts();
  t.DNSQueries = v(st_.dnsQueries);
  t.ICMPEchoes = v(st_.icmpEchoes);
  t.Reassembled = v(st_.reassembled);
  t.Refused = v(st_.refused);
  t.Dropped = v(st_.dropped);
  t.NATExhausted = v(st_.natExhausted);
  t.QueueDrops = v(st_.queueDrops);
  t.ReadErrors = v(st_.readErrors);
  t.WriteErrors = v(st_.writeErrors);
  return t;
}

// The tasks.

base::Task<void> stack::readLoop([[maybe_unused]] std::shared_ptr<stack> self) {
  std::vector<uint8_t> buf(kReadBufSize);
  const base::Call call = own_.call();
  vnetHeader off;
  for (;;) {
    auto n = co_await dev_->read(buf, off);
    if (!n) {
      const base::Error& e = n.error();
      // Shutdown, a closed device or EOF end the loop. Any other error is counted, and only the
      // first kLoggedIOErrors errors are logged.
      if (closing_ || base::is(e, base::ErrClosed()) || base::is(e, base::ErrEOF())) co_return;
      if (st_.readErrors.fetch_add(1, std::memory_order_relaxed) + 1 <= kLoggedIOErrors) {
        logf("tun: read {}: {}", dev_->name(), e.message());
      }
      auto slept = co_await base::sleepFor(call, kReadErrorPause);
      // The sleep fails once the call is cancelled, which ends the task.
      if (!slept) co_return;
      continue;
    }
    // Zero-length reads are skipped.
    if (*n == 0) continue;
    handle(std::span<uint8_t>(buf.data(), *n), off);
  }
}

base::Task<void> stack::janitor([[maybe_unused]] std::shared_ptr<stack> self) {
  const base::Call call = own_.call();
  for (;;) {
    auto slept = co_await base::sleepFor(call, cfg_.sweepEvery);
    if (!slept) co_return;
    // Counted before this pass ends any: what the last passes ended has been freed since.
    const bool burstOver = burst_.ended(nat_.counts().first + udp_.counts().first);
    sweep(base::Clock::now());
    if (burstOver) (void)co_await base::blocking(call, [] { base::releaseFreeMemory(); });
  }
}

void stack::sweep(base::TimePoint now) {
  for (auto& f : nat_.sweep(now, cfg_.tcpIdle)) {
    // A flow that saw an ACK gets a reset toward the app, with sequence number appAck. Its proxied
    // connection, if any, is closed too.
    if (f.hasAck) sendReset(f.dst, f.app, f.appAck, 0, false);
    if (f.conn) base::closeOn(f.conn);
  }
  udp_.sweep(now, cfg_.udpTimeout);
  frag_.expire(now);
}

base::Task<void> stack::acceptLoop([[maybe_unused]] std::shared_ptr<stack> self,
                                   base::ListenerPtr l) {
  const base::Call call = own_.call();
  base::Duration pause = kAcceptPauseFirst;
  for (;;) {
    auto c = co_await call.bound(l->accept(l->executor()));
    if (!c) {
      // Errors during shutdown, after cancellation or on a closed listener end the loop. Other
      // errors are logged and retried after the growing pause.
      if (closing_ || call.done() || base::is(c.error(), base::ErrClosed())) co_return;
      logf("tun: accept: {}", c.error().message());
      auto slept = co_await base::sleepFor(call, pause);
      if (!slept) co_return;
      pause = std::min(pause * 2, kAcceptPauseMax);
      continue;
    }
    pause = kAcceptPauseFirst;
    accept(std::move(*c));
  }
}

void stack::accept(base::StreamPtr c) {
  // The accepted peer is the reflected address; nat_.accepted maps it back to its flow. An unknown
  // peer, or tracking refused during shutdown, closes the stream.
  auto remote = addrPortOf(c->remoteAddress());
  if (!remote) {
    c->close();
    return;
  }
  auto conn = std::make_shared<tcpConn>(c, weak_from_this());
  auto f = nat_.accepted(*remote, conn);
  if (!f || !track(conn)) {
    c->close();
    return;
  }
  // The local end is the app's original destination and the remote end is the app, so the handler
  // sees the app's view.
  conn->setEnds(f->dst, f->app);
  // DNS flows are served by the stack itself, not by the handler.
  if (f->dns) {
    handlers_.spawn(c->executor(), "tun dns tcp",
                    serveDNSTCP(shared_from_this(), conn, f->app, f->dst));
    return;
  }
  Meta meta{"tcp", f->app, f->dst};
  handlers_.spawn(c->executor(), "tun tcp", runTCP(shared_from_this(), conn, std::move(meta)));
}

boost::asio::any_io_executor stack::workLoop() const {
  boost::asio::any_io_executor own = dev_->executor();
  if (!cfg_.workLoops) return own;
  boost::asio::any_io_executor ex = cfg_.workLoops();
  // With a single loop, both calls return the device loop, and that loop is used.
  if (ex == own) ex = cfg_.workLoops();  // the loops come in turn: the next is another one
  return ex;
}

void stack::handOff(boost::asio::any_io_executor ex, const char* name, base::Task<void> task) {
  // Posted even to another loop, where spawning would start it at once if this thread ran
  // that loop too.
  boost::asio::post(ex, [self = shared_from_this(), ex, name, t = std::move(task)]() mutable {
    // The spawn runs on ex itself, after the post, rather than on the caller's thread.
    self->handlers_.spawn(ex, name, std::move(t));
  });
}

base::Task<void> stack::runTCP(std::shared_ptr<stack> self, tcpConnPtr conn, Meta meta) {
  co_await self->h_->HandleTCP(std::move(conn), std::move(meta));
}

base::Task<void> stack::runUDP(std::shared_ptr<stack> self, udpSessionPtr s, Meta meta) {
  co_await self->h_->HandleUDP(std::move(s), std::move(meta));
}

bool stack::track(const tcpConnPtr& c) {
  std::lock_guard lock(connMu_);
  if (closing_) return false;
  conns_.emplace(c.get(), c);
  return true;
}

void stack::untrack(tcpConn* c) {
  // Declared before the lock_guard, so it is destroyed after the lock is released. The
  // connection's last reference is therefore never dropped while connMu_ is held.
  tcpConnPtr gone;  // dropped outside the lock
  std::lock_guard lock(connMu_);
  if (auto it = conns_.find(c); it != conns_.end()) {
    gone = std::move(it->second);
    conns_.erase(it);
  }
}

// Packets in.

bool stack::deliverable(const base::Addr& a) const {
  // Unroutable destinations and the IPv4 broadcast address of addr4 are not delivered.
  return !unroutable(a) && !(bcast4_.isValid() && a == bcast4_);
}

bool stack::isDNS(const base::Addr& dst, uint16_t port) const {
  // Port 53 counts as DNS for any destination when hijackDNS is set, otherwise only for the
  // configured DNS addresses.
  return port == 53 &&
         (cfg_.hijackDNS || dst == cfg_.dns4 || (cfg_.dns6.isValid() && dst == cfg_.dns6));
}

void stack::handle(std::span<uint8_t> pkt) { handle(pkt, vnetHeader{}); }

void stack::handle(std::span<uint8_t> pkt, const vnetHeader& off) {
  // Counted before parsing, so the input totals include packets dropped below.
  count(st_.packetsIn);
  count(st_.bytesIn, pkt.size());
  auto ip = parseIP(pkt);
  if (!ip || (ip->version == 6 && !cfg_.addr6.isValid())) {
    count(st_.dropped);
    return;
  }
  // Offloaded packets skip fragment reassembly and go straight to the offload path.
  if (off.gsoType != kGSONone || (off.flags & kVnetNeedsCsum) != 0) {
    handleOffloaded(pkt.first(static_cast<size_t>(ip->totalLen)), *ip, off);
    return;
  }
  std::vector<uint8_t> whole;
  if (ip->fragment) {
    // Fragments are held until the datagram is complete. The reassembled packet is parsed again,
    // and one still marked as a fragment is dropped.
    auto done = frag_.add(pkt, *ip, base::Clock::now());
    if (!done) return;
    count(st_.reassembled);
    whole = std::move(*done);
    pkt = whole;
    ip = parseIP(pkt);
    if (!ip || ip->fragment) {
      count(st_.dropped);
      return;
    }
  }
  // Trims any trailing bytes beyond the IP total length.
  dispatch(pkt.first(static_cast<size_t>(ip->totalLen)), *ip);
}

void stack::dispatch(std::span<uint8_t> pkt, const ipPacket& ip) {
  switch (ip.protocol) {
    case kProtoTCP:
      handleTCP(pkt, ip, {});
      return;
    case kProtoUDP:
      handleUDP(pkt, ip);
      return;
    case kProtoICMP:
      // ICMP counts only under IPv4 and ICMPv6 only under IPv6. A mismatch falls through to the
      // drop counter.
      if (ip.version == 4) return handleICMP(pkt, ip);
      break;
    case kProtoICMPv6:
      if (ip.version == 6) return handleICMP(pkt, ip);
      break;
    default:
      break;
  }
  count(st_.dropped);
}

void stack::handleOffloaded(std::span<uint8_t> pkt, const ipPacket& ip, const vnetHeader& off) {
  if (!offloadFits(off, pkt, ip)) {
    count(st_.dropped);
    return;
  }
  if (ip.protocol == kProtoTCP) {
    handleTCP(pkt, ip, off);
    return;
  }
  // UDP segmentation offload, with the ECN bit ignored, is split into datagrams of gsoSize, each
  // handled as plain UDP.
  if ((off.gsoType & ~kGSOECN) == kGSOUDP) {
    segmentUDP(pkt, ip, off.gsoSize, [this](std::span<uint8_t> d) {
      if (auto dip = parseIP(d)) handleUDP(d, *dip);
    });
    return;
  }
  // Other packets with an unfinished checksum get it completed, then take the normal path.
  completeChecksum(pkt, off);
  dispatch(pkt, ip);
}

void stack::handleTCP(std::span<uint8_t> pkt, const ipPacket& ip, const vnetHeader& off) {
  auto th = parseTCP(pkt.subspan(static_cast<size_t>(ip.headerLen)));
  if (!th) {
    count(st_.dropped);
    return;
  }
  // Tells rewriteTCP that the device left the checksum for completion.
  const bool partial = (off.flags & kVnetNeedsCsum) != 0;
  const base::TimePoint now = base::Clock::now();
  const base::AddrPort src(ip.src, th->srcPort);
  const base::AddrPort dst(ip.dst, th->dstPort);
  const base::AddrPort& lis = lis_[ip.version == 6 ? 1 : 0];
  // Packets from the stack's own listener are return traffic. fromKernel maps the flow back, and
  // the packet is rewritten to come from the original destination and go to the app.
  if (lis.isValid() && src == lis) {
    auto k = nat_.fromKernel(dst, now, th->flags);
    if (!k) {
      count(st_.dropped);
      return;
    }
    rewriteTCP(pkt, ip, k->dst.addr(), k->dst.port(), k->app.addr(), k->app.port(), partial);
    write(pkt, off);
    return;
  }
  if (!deliverable(ip.dst) || th->dstPort == 0) {
    count(st_.dropped);
    return;
  }
  const bool dns = isDNS(ip.dst, th->dstPort);
  // Only a SYN without FIN, RST or ACK opens a new flow. A SYN|ACK, for example, is not filtered
  // here.
  const bool pureSyn = (th->flags & (kTCPFin | kTCPSyn | kTCPRst | kTCPAck)) == kTCPSyn;
  if (pureSyn && !nat_.has(src, dst)) {
    bool refuse = false;
    // With blockIPv6, IPv6 connections other than DNS are refused. The filter is consulted only
    // for non-DNS flows.
    if (ip.version == 6 && cfg_.blockIPv6 && !dns) {
      refuse = true;
    } else if (!dns && filter_ != nullptr) {
      refuse = !filter_->AllowTCP(Meta{"tcp", src, dst});
    }
    if (refuse) {
      count(st_.refused);
      replyRST(ip, *th);
      return;
    }
  }
  auto r = nat_.fromApp(src, dst, th->flags, th->ack, now, lis, dns);
  if (r.ok) {
    // Rewrites app → destination into reflected address → listener, so the kernel delivers the
    // packet to the stack's listener.
    rewriteTCP(pkt, ip, r.refl.addr(), r.refl.port(), r.lis.addr(), r.lis.port(), partial);
    write(pkt, off);
    return;
  }
  if (r.exhausted) {
    const uint64_t n = st_.natExhausted.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % kExhaustLogEvery == 1)
      logf("tun: no free reflected TCP port; refusing new connections");
  } else {
    count(st_.dropped);
  }
  // A reset is never answered with a reset.
  if (th->flags & kTCPRst) return;
  replyRST(ip, *th);
}

void stack::replyRST(const ipPacket& ip, const tcpHeader& th) {
  const base::AddrPort from(ip.dst, th.dstPort);
  const base::AddrPort to(ip.src, th.srcPort);
  // A segment carrying an ACK is answered with a RST whose sequence number is that ACK. Otherwise
  // the answer is a RST|ACK acknowledging all of the segment. For example, a SYN with seq 1000 and
  // no payload gets ack 1001.
  if (th.flags & kTCPAck) {
    sendReset(from, to, th.ack, 0, false);
    return;
  }
  const uint32_t ack = th.seq + static_cast<uint32_t>(th.payloadLen) +
                       ((th.flags & kTCPSyn) ? 1u : 0u) + ((th.flags & kTCPFin) ? 1u : 0u);
  sendReset(from, to, 0, ack, true);
}

void stack::sendReset(const base::AddrPort& from, const base::AddrPort& to, uint32_t seq,
                      uint32_t ack, bool withAck) {
  // kIPRoom bytes in front for the IP header, then the 20-byte TCP reset.
  std::array<uint8_t, kIPRoom + 20> b{};
  putTCPReset(std::span<uint8_t>(b).subspan(kIPRoom), from.addr(), from.port(), seq, ack, to.addr(),
              to.port(), withAck);
  sendIP(b, from.addr(), to.addr(), kProtoTCP);
}

void stack::handleUDP(std::span<uint8_t> pkt, const ipPacket& ip) {
  auto seg = pkt.subspan(static_cast<size_t>(ip.headerLen));
  if (seg.size() < kUDPHeader) {
    count(st_.dropped);
    return;
  }
  const size_t len = be16(seg.data() + 4);
  if (len < kUDPHeader || len > seg.size()) {
    count(st_.dropped);
    return;
  }
  const uint16_t sport = be16(seg.data());
  const uint16_t dport = be16(seg.data() + 2);
  if (!deliverable(ip.dst) || sport == 0 || dport == 0) {
    count(st_.dropped);
    return;
  }
  const auto payload = seg.subspan(kUDPHeader, len - kUDPHeader);
  const base::AddrPort src(ip.src, sport);
  const base::AddrPort dst(ip.dst, dport);
  if (isDNS(ip.dst, dport)) {
    dnsUDP(src, dst, payload);
    return;
  }
  if (ip.version == 6 && cfg_.blockIPv6) {
    count(st_.refused);
    sendICMPError(pkt, ip);
    return;
  }
  const base::TimePoint now = base::Clock::now();
  const std::shared_ptr<udpOwner> self = shared_from_this();
  auto f = udp_.get(self, src, dst, now);
  if (!f.session) {
    count(st_.queueDrops);
    return;
  }
  bool queued = f.session->deliver(payload, now);
  if (!queued && !f.made && f.session->ended()) {
    f = udp_.get(self, src, dst, now);
    if (!f.session) {
      count(st_.queueDrops);
      return;
    }
    queued = f.session->deliver(payload, now);
  }
  if (!queued) count(st_.queueDrops);
  if (f.made) {
    Meta meta = f.session->meta();
    handOff(workLoop(), "tun udp", runUDP(shared_from_this(), f.session, std::move(meta)));
  }
}

// Packets out.

void stack::sendIP(std::span<uint8_t> buf, const base::Addr& src, const base::Addr& dst,
                   uint8_t protocol) {
  auto payload = buf.subspan(kIPRoom);
  const size_t len = payload.size();
  // A non-positive MTU makes both fast paths fail, so every packet goes to fragmentPayload.
  const size_t mtu = cfg_.mtu > 0 ? static_cast<size_t>(cfg_.mtu) : 0;
  // The IPv4 header goes in the 20 bytes just before the payload. With an MTU of 1500, a 1480-byte
  // payload fits, while 1481 bytes get fragmented.
  if (src.is4() && mtu >= len + 20) {
    const uint32_t id = ipID_.fetch_add(1, std::memory_order_relaxed) + 1;
    auto pkt = buf.subspan(kIPRoom - 20);
    putIPv4Header(pkt.first(20), src, dst, protocol, static_cast<uint16_t>(len + 20),
                  static_cast<uint16_t>(id), 0);
    write(pkt);
    return;
  }
  if (!src.is4() && mtu >= len + 40) {
    // The header fills the first 40 bytes and the whole buffer is written, so header and payload
    // are contiguous only when kIPRoom is 40.
    putIPv6Header(buf.first(40), src, dst, protocol, static_cast<uint16_t>(len));
    write(buf);
    return;
  }
  const uint32_t id = ipID_.fetch_add(1, std::memory_order_relaxed) + 1;
  fragmentPayload(src, dst, protocol, cfg_.mtu, id, payload,
                  [this](std::vector<uint8_t> p) { write(p); });
}

base::Status stack::sendUDP(const base::AddrPort& src, const base::AddrPort& dst,
                            std::span<const uint8_t> payload) {
  // Oversized datagrams fail with ErrDatagramTooLarge and sends after shutdown fail with
  // ErrClosed; neither writes a packet.
  if (payload.size() > (src.addr().is6() ? kMaxUDP6 : kMaxUDP4)) {
    return base::fail(ErrDatagramTooLarge());
  }
  if (closing_) return base::fail(base::ErrClosed());
  withOutBuf(payload.size() + kIPRoom + kUDPHeader, [&](std::span<uint8_t> b) {
    if (!payload.empty())
      std::memcpy(b.data() + kIPRoom + kUDPHeader, payload.data(), payload.size());
    putUDP(b.subspan(kIPRoom), src.addr(), src.port(), dst.addr(), dst.port());
    sendIP(b, src.addr(), dst.addr(), kProtoUDP);
  });
  return base::ok();
}

void stack::write(std::span<const uint8_t> pkt, const vnetHeader& off) {
  auto r = dev_->write(pkt, off);
  if (r) {
    count(st_.packetsOut);
    count(st_.bytesOut, pkt.size());
    return;
  }
  // Failed writes are counted. Only the first kLoggedIOErrors are logged, and none while closing.
  const uint64_t n = st_.writeErrors.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n <= kLoggedIOErrors && !closing_)
    logf("tun: write {}: {}", dev_->name(), r.error().message());
}

}  // namespace orvo::proxy::tun
