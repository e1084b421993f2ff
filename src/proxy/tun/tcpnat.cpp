/*
 * Carries out the reflection NAT's table operations: handing out endpoints from the two family
 * pools, following each flow's state from the flags seen in both directions, binding accepted
 * connections, expiring flows and emptying the tables. fromApp makes a flow on a pure SYN, stores
 * it in rev_ under its reflection endpoint and points fwd_ at it. fromKernel and accepted find
 * flows through rev_ by that endpoint. retireLocked takes a flow out of fwd_ but leaves it in rev_
 * until its hold passes, and then sweep or allocLocked erases it. Each public method takes mu_,
 * and the Locked helpers expect it held.
 */
#include "proxy/tun/tcpnat.hpp"

#include <algorithm>
#include <array>
#include <random>

#include "base/random.hpp"
#include "proxy/tun/packet.hpp"

namespace orvo::proxy::tun {

namespace {

// SYN|ACK fails because ACK is in the mask; SYN|PSH passes because PSH is not.
bool pureSyn(uint8_t flags) { return (flags & (kTCPFin | kTCPSyn | kTCPRst | kTCPAck)) == kTCPSyn; }

natRandom systemRandom() {
  std::array<uint8_t, 8> seed{};
  base::secureRandomBytes(seed);
  uint64_t s = 0;
  // The 8 random bytes are folded big-endian into the 64-bit seed.
  for (uint8_t b : seed) s = s << 8 | b;
  auto gen = std::make_shared<std::mt19937_64>(s);
  // Copies of the returned function share one generator through gen; the range is [0, n-1], so n
  // must be above 0.
  return [gen](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(*gen); };
}

}  // namespace

uint64_t reflPool::candidates() const {
  if (hi < lo) return 0;
  // The count is done in 64 bits, so the full range 0..65535 gives 65536 without overflow.
  // Example: 2 addresses and ports 1024..65535 give 2 * 64512 = 129024 candidates.
  return addrs.size() * (uint64_t{hi} - lo + 1);
}

natEnd reflPool::candidate(uint64_t k) const {
  const uint64_t ports = uint64_t{hi} - lo + 1;
  // Example: lo 1024, hi 1025 (2 ports), k 3 gives addrs[1] with port 1025.
  return natEnd::of({addrs[k / ports], static_cast<uint16_t>(lo + k % ports)});
}

tcpNAT::tcpNAT(std::vector<base::Addr> refl4, std::vector<base::Addr> refl6, uint16_t portLo,
               uint16_t portHi, natRandom rnd) {
  if (!rnd) rnd = systemRandom();
  pools_[0].addrs = std::move(refl4);
  pools_[1].addrs = std::move(refl6);
  for (auto& p : pools_) {
    p.lo = portLo;
    p.hi = portHi;
    // rnd is called only when n > 0; an empty pool keeps next at 0.
    if (const uint64_t n = p.candidates(); n > 0) p.next = rnd(n);
  }
}

bool tcpNAT::allocLocked(bool v4, base::TimePoint now, natEnd& out) {
  reflPool& pool = pools_[v4 ? 0 : 1];
  const uint64_t n = pool.candidates();
  if (n == 0) return false;
  const uint64_t probes = std::min(n, kReflMaxProbes);
  for (uint64_t i = 0; i < probes; ++i) {
    // next moves on even after a success, so the following allocation starts past the endpoint
    // just taken.
    const natEnd c = pool.candidate(pool.next++ % n);
    auto it = rev_.find(c);
    if (it == rev_.end()) {
      out = c;
      return true;
    }
    const tcpFlow& held = it->second;
    // A retired endpoint whose hold has passed is reused at once, without waiting for sweep.
    if (held.state == tcpState::stateRetired && held.until <= now) {
      rev_.erase(it);
      out = c;
      return true;
    }
  }
  return false;
}

void tcpNAT::retireLocked(tcpFlow& f, base::TimePoint now) {
  if (f.state == tcpState::stateRetired) return;
  // The entry is erased only if it points at this flow, so a newer flow under the same key stays.
  if (auto it = fwd_.find(natKey{f.app, f.dst}); it != fwd_.end() && it->second == &f) {
    fwd_.erase(it);
  }
  // A flow that closed without FINs from both sides is held kTCPResetHold (10 s) rather than
  // kTCPHold (150 s).
  const bool reset = f.state == tcpState::stateClosing && !(f.finApp && f.finKern);
  f.state = tcpState::stateRetired;
  f.until = now + (reset ? kTCPResetHold : kTCPHold);
  f.conn.reset();
  --active_;
}

bool tcpNAT::has(const base::AddrPort& app, const base::AddrPort& dst) {
  std::lock_guard lock(mu_);
  auto it = fwd_.find(natKey{natEnd::of(app), natEnd::of(dst)});
  return it != fwd_.end() && it->second->state != tcpState::stateClosing;
}

appRoute tcpNAT::fromApp(const base::AddrPort& app, const base::AddrPort& dst, uint8_t flags,
                         uint32_t ack, base::TimePoint now, const base::AddrPort& lis, bool dns) {
  std::lock_guard lock(mu_);
  const bool syn = pureSyn(flags);
  const natKey key{natEnd::of(app), natEnd::of(dst)};
  tcpFlow* f = nullptr;
  if (auto it = fwd_.find(key); it != fwd_.end()) f = it->second;
  // A fresh SYN on a closing flow retires it, and the connection then gets a new flow and
  // endpoint.
  if (f != nullptr && syn && f->state == tcpState::stateClosing) {
    retireLocked(*f, now);
    f = nullptr;
  }
  if (f == nullptr) {
    if (!syn || !lis.isValid()) return {};
    natEnd refl;
    if (!allocLocked(app.addr().is4(), now, refl)) {
      appRoute none;
      none.exhausted = true;
      return none;
    }
    // The endpoint is free (a retired flow whose hold had passed was erased).
    f = &rev_[refl];
    f->app = key.app;
    f->dst = key.dst;
    f->refl = refl;
    f->lis = natEnd::of(lis);
    f->dns = dns;
    f->created = now;
    fwd_[key] = f;
    ++active_;
    ++total_;
  }
  f->seen = now;
  if (flags & kTCPAck) {
    f->appAck = ack;
    f->hasAck = true;
  }
  const bool closing = f->state == tcpState::stateClosing;
  // A reset takes precedence over a FIN, and a flow already closing keeps its deadline.
  if (flags & kTCPRst) {
    if (!closing) {
      f->state = tcpState::stateClosing;
      f->until = now + kTCPResetLinger;
    }
  } else if (flags & kTCPFin) {
    f->finApp = true;
    if (f->finKern && !closing) {
      f->state = tcpState::stateClosing;
      f->until = now + kTCPFinLinger;
    }
  }
  appRoute r;
  r.ok = true;
  r.refl = f->refl.addrPort();
  r.lis = f->lis.addrPort();
  return r;
}

std::optional<kernelRoute> tcpNAT::fromKernel(const base::AddrPort& refl, base::TimePoint now,
                                              uint8_t flags) {
  std::lock_guard lock(mu_);
  auto it = rev_.find(natEnd::of(refl));
  if (it == rev_.end() || it->second.state == tcpState::stateRetired) return std::nullopt;
  tcpFlow& f = it->second;
  f.seen = now;
  // The first listener packet moves a new flow to open, so it is then judged by idleness, not by
  // the half-open limit.
  if (f.state == tcpState::stateNew) f.state = tcpState::stateOpen;
  const bool closing = f.state == tcpState::stateClosing;
  if (flags & kTCPRst) {
    if (!closing) {
      f.state = tcpState::stateClosing;
      f.until = now + kTCPResetLinger;
    }
  } else if (flags & kTCPFin) {
    f.finKern = true;
    if (f.finApp && !closing) {
      f.state = tcpState::stateClosing;
      f.until = now + kTCPFinLinger;
    }
  }
  return kernelRoute{f.dst.addrPort(), f.app.addrPort()};
}

std::optional<acceptedFlow> tcpNAT::accepted(const base::AddrPort& refl, base::StreamPtr conn) {
  std::lock_guard lock(mu_);
  auto it = rev_.find(natEnd::of(refl));
  if (it == rev_.end() || it->second.state == tcpState::stateRetired) return std::nullopt;
  tcpFlow& f = it->second;
  f.conn = std::move(conn);
  return acceptedFlow{f.app.addrPort(), f.dst.addrPort(), f.dns};
}

std::vector<expiredFlow> tcpNAT::sweep(base::TimePoint now, base::Duration tcpIdle) {
  std::vector<expiredFlow> out;
  std::lock_guard lock(mu_);
  for (auto it = rev_.begin(); it != rev_.end();) {
    tcpFlow& f = it->second;
    bool expired = false;
    switch (f.state) {
      case tcpState::stateNew:
        expired = now - f.created > kTCPHalfOpen;
        break;
      case tcpState::stateOpen:
        expired = now - f.seen > tcpIdle;
        break;
      case tcpState::stateClosing:
        // A closing flow is retired here but stays in rev_ until a later pass finds its hold has
        // passed.
        if (now > f.until) retireLocked(f, now);
        break;
      case tcpState::stateRetired:
        if (now > f.until) {
          it = rev_.erase(it);
          continue;
        }
        break;
    }
    if (expired) {
      // The report copies conn before retireLocked resets the flow's reference.
      out.push_back(expiredFlow{f.app.addrPort(), f.dst.addrPort(), f.appAck, f.hasAck, f.conn});
      retireLocked(f, now);
    }
    ++it;
  }
  return out;
}

void tcpNAT::closeAll() {
  std::unordered_map<natEnd, tcpFlow, natEndHash> gone;
  {
    std::lock_guard lock(mu_);
    fwd_.clear();
    // Swapping lets the flows, and their connections, be destroyed after the lock is released.
    gone.swap(rev_);
    active_ = 0;
  }
  // The flows (and the last references to their connections) go outside the lock.
}

std::pair<uint64_t, uint64_t> tcpNAT::counts() {
  std::lock_guard lock(mu_);
  return {active_, total_};
}

}  // namespace orvo::proxy::tun
