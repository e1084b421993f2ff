/*
 * Implements the local proxy port: the default options and UDP relay socket, client admission by
 * address, the mapping of dial errors to SOCKS5 codes and HTTP statuses, the handshake reader and
 * the accept loop. Serve accepts on its own executor and spawns serveConn for each client into one
 * TaskGroup. serveConn runs a session's handshake, which peeks the first byte through
 * handshakeReader to choose SOCKS4, SOCKS5 or HTTP. The handshakeReader keeps a window [start_,
 * end_) of buffered bytes and charges every read against a byte budget. Once the handshake yields
 * an upstream, forRelay hands the unread bytes on and the session is destroyed before relaying
 * starts.
 */
#include "proxy/inbound/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>

#include "base/scope_exit.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "base/udp.hpp"
#include "proxy/inbound/session.hpp"
#include "proxy/wire/buf_conn.hpp"

namespace orvo::proxy::inbound {

using base::Error;
using base::fail;
using base::ok;
using base::Result;
using base::Status;
using base::StreamPtr;
using base::Task;

const Error& ErrBlocked() {
  static const Error e = Error::New("blocked by a rule");
  return e;
}
const Error& errIdle() {
  static const Error e = Error::New("connection closed after being idle");
  return e;
}
const Error& errHeaderTooLarge() {
  static const Error e = Error::New("request header too large");
  return e;
}

namespace {

using namespace std::chrono_literals;

const Error errFieldTooLong = Error::New("field too long");

// Accept retry backoff: Serve doubles the delay and clamps it, so starting from zero the first
// retry waits 5 ms (0 * 2 clamped up), then 10 ms, 20 ms and so on, up to 1 s.
constexpr Duration kFirstRetry = 5ms;
constexpr Duration kLastRetry = 1s;

// The one place the server reads the time for its deadlines.
base::TimePoint deadlineIn(Duration d) { return base::Clock::now() + d; }

const base::Prefix& sharedAddressSpace() {
  // Parsed once into a static on the first admission check that reaches it.
  static const base::Prefix p = *base::parsePrefix("100.64.0.0/10");
  return p;
}

}  // namespace

// Zero or negative durations count as unset, so a caller cannot turn these time-outs off.
Options withDefaults(Options o) {
  if (o.HandshakeTimeout <= Duration::zero()) o.HandshakeTimeout = kDefaultHandshakeTimeout;
  if (o.UDPIdleTimeout <= Duration::zero()) o.UDPIdleTimeout = kDefaultUDPIdleTimeout;
  if (o.Realm.empty()) o.Realm = kDefaultRealm;
  if (!o.interfaceNets) o.interfaceNets = cachedInterfaceNets;
  if (!o.ListenPacket) {
    // The default opener captures a copy of Logf as it is now, and listenUDP logs through that
    // copy.
    o.ListenPacket = [log = o.Logf](const base::Call& call, asio::any_io_executor ex,
                                    std::string_view network, std::string_view address) {
      return listenUDP(call, std::move(ex), network, address, log);
    };
  }
  return o;
}

Result<base::PacketConnPtr> listenUDP(const base::Call&, asio::any_io_executor ex,
                                      std::string_view network, std::string_view address,
                                      const base::LineLogger& log) {
  auto ap = base::parseAddrPort(address);
  if (!ap) return fail(base::wrapf(ap.error(), "listen {} {}", network, address));
  bool v4 = ap->addr().is4();
  // The network must agree with the address family: "udp" takes either, "udp4" only an IPv4
  // address and "udp6" only an IPv6 one, so "udp4" with "[::1]:0" is refused.
  if (!(network == "udp" || (network == "udp4" && v4) || (network == "udp6" && !v4))) {
    return fail(base::errorf("listen {} {}: unsupported network", network, address));
  }
  auto pc = base::listenUdp(std::move(ex), ap->toEndpoint<asio::ip::udp>());
  if (!pc) return fail(pc.error());
  // A refused buffer size is only logged; the socket is still returned.
  raiseReceiveBuffer(**pc, kRelayReceiveBuffer, log);
  return base::PacketConnPtr(std::move(*pc));
}

void raiseReceiveBuffer(base::UdpPacketConn& pc, int bytes, const base::LineLogger& log) {
  auto granted = base::setReceiveBuffer(pc.socket(), bytes);
  if (!granted && log) {
    log(fmt::format("UDP relay socket {}: cannot set a receive buffer of {} bytes: {}",
                    pc.localAddress(), bytes, granted.error()));
  }
}

// ---------------------------------------------------------------------------------------
// Admission

bool Options::allowed(std::string_view clientAddress) const {
  auto ap = base::parseAddrPort(clientAddress);
  if (!ap) return true;  // not an IP address: a listener of another kind
  // Unmapped and without its zone, so that an IPv4-mapped client or a zoned link-local one matches
  // plain IPv4 and zone-less prefixes.
  base::Addr ip = ap->addr().unmap().withZone("");
  auto in = [&ip](const base::Prefix& p) { return p.contains(ip); };
  // Loopback and Allow admit even without AllowLAN; only after them does AllowLAN gate the
  // private, link-local, shared-space and interface checks.
  if (ip.isLoopback()) return true;
  if (std::any_of(Allow.begin(), Allow.end(), in)) return true;
  if (!AllowLAN) return false;
  if (ip.isPrivate() || ip.isLinkLocalUnicast()) return true;
  if (sharedAddressSpace().contains(ip)) return true;
  if (!interfaceNets) return false;
  // A null list from interfaceNets refuses the client.
  NetList nets = interfaceNets();
  return nets && std::any_of(nets->begin(), nets->end(), in);
}

std::vector<base::Prefix> interfaceNetworks(const std::vector<base::InterfaceAddress>& addrs) {
  std::vector<base::Prefix> out;
  for (const auto& a : addrs) {
    if (a.mask.empty()) continue;
    int ones = base::maskOnes(a.mask);
    // A mask of no bits, or one that maskOnes gives zero or less for, yields no network.
    if (ones <= 0) continue;
    base::Addr ip = a.addr.unmap().withZone("");
    if (!ip.isValid()) continue;
    // For example, an IPv4 address that came mapped with a /120 mask gives a /32.
    auto p = ip.prefix(std::min(ones, ip.bitLen()));
    if (p) out.push_back(*p);
  }
  return out;
}

NetList interfaceNetCache::nets() {
  // One refill runs at a time; every caller within kRefresh of the last refill shares the same
  // list.
  std::lock_guard lock(mu_);
  auto now = base::Clock::now();
  if (filled_ && now - *filled_ < kRefresh) return nets_;
  // The fill time is set before listing, so a failed listing also holds for kRefresh, and the
  // empty list is handed out until the next refill.
  filled_ = now;
  auto addrs = list_ ? list_() : Result<std::vector<base::InterfaceAddress>>();
  nets_ = std::make_shared<const std::vector<base::Prefix>>(addrs ? interfaceNetworks(*addrs)
                                                                  : std::vector<base::Prefix>());
  return nets_;
}

NetList cachedInterfaceNets() {
  // Allocated once and never deleted, so the cache stays valid for every server up to process
  // exit.
  static auto* cache = new interfaceNetCache(base::interfaceAddresses);
  return cache->nets();
}

// ---------------------------------------------------------------------------------------
// Error mapping

bool retryAccept(const Error& err) {
  return isTimeout(err) || base::isErrno(err, EMFILE) || base::isErrno(err, ENFILE) ||
         base::isErrno(err, ECONNABORTED);
}

bool isTimeout(const Error& err) { return wire::isTimeout(err); }

uint8_t socks5Code(const Error& err) {
  // Blocked is checked first, so a blocked error gives 2 even if it also carries an outbound
  // reason.
  if (base::is(err, ErrBlocked())) return 2;
  if (auto r = wire::ReasonOf(err); r != 0) return r;
  return 1;
}

int httpStatus(const Error& err) {
  // An outbound reason of 2 also maps to 403, the same as a blocked request.
  if (base::is(err, ErrBlocked()) || wire::ReasonOf(err) == 2) return 403;
  if (isTimeout(err)) return 504;
  return 502;
}

// ---------------------------------------------------------------------------------------
// Relay

// Both hand back base::relay's own task (which owns its arguments) rather than awaiting it
// in a frame of their own: a relayed connection holds one coroutine frame less while it
// lives.
Task<base::RelayResult> Relay(StreamPtr a, StreamPtr b, Duration idle) {
  return relay(base::Call(), std::move(a), std::move(b), idle);
}

Task<base::RelayResult> relay(base::Call call, StreamPtr a, StreamPtr b, Duration idle) {
  base::RelayOptions opts;
  // Only a positive limit sets idleError; with no limit the relay ends only when its streams or
  // its call end.
  if (idle > Duration::zero()) {
    opts.idleTimeout = idle;
    opts.idleError = errIdle();
  }
  return base::relay(std::move(call), std::move(a), std::move(b), std::move(opts));
}

// ---------------------------------------------------------------------------------------
// The handshake reader

void handshakeReader::reserve(size_t size) {
  // The unread bytes first slide to the front, so a reserve may free room without growing; with
  // start_ 10 and end_ 30, the 20 bytes move to 0..20.
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (size <= cap_) return;
  // Growth starts from kSize and doubles until the request fits, so a grown capacity is always
  // kSize times a power of two.
  size_t cap = cap_ == 0 ? kSize : cap_;
  while (cap < size) cap *= 2;
  auto grown = std::make_unique_for_overwrite<uint8_t[]>(cap);
  if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
  buf_ = std::move(grown);
  cap_ = cap;
}

void handshakeReader::consume(size_t n) {
  // An n larger than what is buffered is clamped, so consuming too much only empties the buffer.
  start_ += std::min(n, buffered());
  if (start_ < end_) return;
  start_ = end_ = 0;
  if (cap_ > kSize) {  // a large head is gone: back to the small buffer on the next read
    buf_.reset();
    cap_ = 0;
  }
}

Task<Status> handshakeReader::more() {
  // Checked before reading; want below is also capped at the remaining budget, so the bytes read
  // never exceed it.
  if (budget_ <= 0) co_return fail(errHeaderTooLarge());
  if (start_ == end_) start_ = end_ = 0;
  // For a full buffer with consumed bytes at the front, asking for one more than the unread count
  // compacts it and grows only if needed; otherwise capacity C becomes 2C, and a buffer with no
  // storage gets kSize.
  if (end_ == cap_) reserve(start_ > 0 ? end_ - start_ + 1 : std::max(cap_ * 2, kSize));
  size_t want = static_cast<size_t>(std::min<int64_t>(cap_ - end_, budget_));
  auto n = co_await s_->readSome(asio::buffer(buf_.get() + end_, want));
  if (!n) co_return fail(n.error());
  end_ += *n;
  budget_ -= static_cast<int64_t>(*n);
  co_return ok();
}

void handshakeReader::hold(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  // Any buffered bytes are discarded and replaced by `bytes`.
  start_ = end_ = 0;
  reserve(bytes.size());
  std::memcpy(buf_.get(), bytes.data(), bytes.size());
  end_ = bytes.size();
}

Task<Result<uint8_t>> handshakeReader::peek() {
  if (start_ == end_) {
    auto st = co_await more();
    if (!st) co_return fail(st.error());
  }
  co_return buf_[start_];
}

Task<Status> handshakeReader::readFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    if (start_ == end_) {
      auto st = co_await more();
      if (!st) {
        // An end of stream after part of out was filled becomes an unexpected EOF; before the
        // first byte the plain EOF passes through.
        if (got > 0 && base::is(st.error(), base::ErrEOF()))
          co_return fail(base::ErrUnexpectedEOF());
        co_return st;
      }
    }
    size_t n = std::min(out.size() - got, end_ - start_);
    std::memcpy(out.data() + got, buf_.get() + start_, n);
    start_ += n;
    got += n;
  }
  co_return ok();
}

Task<Result<std::string>> handshakeReader::readNulTerminated(size_t most) {
  std::string out;
  for (;;) {
    if (start_ == end_) {
      auto st = co_await more();
      if (!st) co_return fail(st.error());
    }
    const uint8_t* b = buf_.get() + start_;
    size_t n = end_ - start_;
    auto* nul = static_cast<const uint8_t*>(std::memchr(b, 0, n));
    size_t piece = nul != nullptr ? static_cast<size_t>(nul - b) : n;
    // The limit counts the field without its NUL, so a field of exactly `most` bytes is accepted.
    if (out.size() + piece > most) co_return fail(errFieldTooLong);
    out.append(reinterpret_cast<const char*>(b), piece);
    start_ += piece;
    if (nul != nullptr) {
      // Steps past the NUL so that the next read starts after it.
      ++start_;
      co_return out;
    }
  }
}

// Hands over the unread bytes and frees the buffer, leaving the reader empty.
std::vector<uint8_t> handshakeReader::take() {
  std::vector<uint8_t> out;
  if (start_ < end_) out.assign(buf_.get() + start_, buf_.get() + end_);
  buf_.reset();
  cap_ = start_ = end_ = 0;
  return out;
}

// ---------------------------------------------------------------------------------------
// The session

Task<Result<StreamPtr>> session::handshake() {
  // Admission comes before the deadline and before any read: a refused client gets a null stream
  // and no answer.
  if (!o.allowed(c->remoteAddress())) {
    logf(fmt::format("refused {}: not an allowed client network (enable Allow LAN?)",
                     c->remoteAddress()));
    co_return StreamPtr();
  }
  (void)c->setDeadline(deadlineIn(o.HandshakeTimeout));
  // Only peeks, so the chosen handshake reads the first byte again itself.
  auto first = co_await br.peek();
  if (!first) co_return fail(first.error());  // gone, silent or over budget: no answer
  // SOCKS4 and SOCKS5 begin with their version byte; every other first byte is taken as HTTP.
  switch (*first) {
    case 4:
      co_return co_await socks4();
    case 5:
      co_return co_await socks5();
    default:
      co_return co_await http();
  }
}

Task<Result<StreamPtr>> session::dial(std::string target, std::string protocol) {
  Request req{.Network = "tcp",
              .Dst = target,
              .Src = c->remoteAddress(),
              .User = user,
              .Protocol = protocol};
  auto up = co_await sh->h->Dial(ctx, std::move(req));
  // The dial may have used up the handshake's time; the reply must still reach the client.
  (void)c->setDeadline(deadlineIn(o.HandshakeTimeout));
  // The failure is logged here and still returned, so the caller can write its reply.
  if (!up) {
    logf(fmt::format("{} {} \u2192 {}: {}", protocol, c->remoteAddress(), target, up.error()));
  }
  co_return up;
}

StreamPtr session::forRelay() {
  // The budget and the deadline are lifted, then any bytes the client sent past the handshake are
  // put ahead of the connection so that the relay sees them first.
  br.unlimit();
  (void)c->setDeadline(std::nullopt);
  std::vector<uint8_t> ahead = br.take();
  // With nothing read ahead, the connection itself is relayed without a wrapper.
  if (ahead.empty()) return c;
  return std::make_shared<wire::bufConn>(c, std::move(ahead));
}

// ---------------------------------------------------------------------------------------
// Serve

namespace {

// One client connection: the handshake, then (with its frames gone) the relay.
Task<void> serveConn(base::Call ctx, StreamPtr c, std::shared_ptr<const serverShared> sh) {
  // Closes the client whatever way the task leaves.
  base::ScopeExit end([c] { c->close(); });
  // Declared outside the block so that the session, with its reader and parsers, is destroyed at
  // the block's end, before the relay runs.
  StreamPtr client, upstream;
  {
    session s(ctx, c, sh);
    // The end of the server's call ends whatever the handshake waits for.
    auto up = co_await ctx.bound(s.handshake());
    // A failed handshake or a null stream (such as a refused client) ends here; the scope exit
    // closes the client.
    if (!up || !*up) co_return;
    upstream = std::move(*up);
    client = s.forRelay();
  }
  co_await relay(ctx, std::move(client), std::move(upstream), sh->o.IdleTimeout);
}

}  // namespace

Task<Status> Serve(base::Call call, base::ListenerPtr listener, HandlerPtr handler,
                   Options options) {
  // This executor serves as every connection's loop when NextLoop is absent.
  auto ex = co_await asio::this_coro::executor;
  auto sh = std::make_shared<serverShared>();
  sh->o = withDefaults(std::move(options));
  sh->h = std::move(handler);
  const Options& o = sh->o;
  // The connections: their count is checked against MaxConns; closing the server ends
  // them and waits for them.
  base::TaskGroup conns(call);
  // ctx is the group's call: it ends when call ends or cancelAll runs, and it bounds both
  // accepting and every connection.
  const base::Call& ctx = conns.call();

  Status result = ok();
  Duration delay{};
  for (;;) {
    auto loop = o.NextLoop ? o.NextLoop() : ex;
    auto accepted = co_await ctx.bound(listener->accept(loop));
    if (!accepted) {
      // An accept ended by the call is the normal exit and leaves result as success.
      if (ctx.done()) break;
      if (!retryAccept(accepted.error())) {
        result = fail(accepted.error());
        break;
      }
      delay = std::clamp(delay * 2, kFirstRetry, kLastRetry);
      if (o.Logf) {
        o.Logf(
            fmt::format("accept: {}; retrying in {}", accepted.error(), base::durationText(delay)));
      }
      auto slept = co_await base::sleepFor(ctx, delay);
      // A sleep that fails means the call ended; the loop exits with result still success.
      if (!slept) break;
      continue;
    }
    // A successful accept resets the backoff, so the next failure again waits 5 ms.
    delay = Duration::zero();
    StreamPtr c = std::move(*accepted);
    // The check comes after accepting, so a client over the limit is accepted and closed at once;
    // with MaxConns 2 and two running, the third is refused.
    if (o.MaxConns > 0 && conns.running() >= static_cast<size_t>(o.MaxConns)) {
      if (o.Logf) {
        o.Logf(
            fmt::format("refused {}: {} connections already open", c->remoteAddress(), o.MaxConns));
      }
      c->close();
      continue;
    }
    conns.spawn(c->executor(), "local proxy connection", serveConn(ctx, c, sh));
  }
  // Cancel the connections, stop listening, then wait for every connection before returning.
  conns.cancelAll();
  listener->close();
  co_await conns.join();
  co_return result;
}

}  // namespace orvo::proxy::inbound
