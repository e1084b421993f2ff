/*
 * Runs the SOCKS5 UDP relay behind a granted UDP ASSOCIATE. session::socks5UDP opens a relay
 * socket and replies with its address. It then builds an association, drains the client's TCP
 * connection until it ends, and calls finish. The serving task reads datagrams on the relay socket
 * and keeps only those that accept takes as the client's. It strips each header and sends the
 * payload through a per-destination upstream opened by the Handler's ListenPacket. Each upstream's
 * answering task puts a header back in front of answers and sends them to the client, taking turns
 * through sending_; a sweeping task removes idle upstreams.
 */
#include "proxy/inbound/socks_udp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "proxy/inbound/session.hpp"
#include "proxy/inbound/socks.hpp"
#include "proxy/wire/socks_addr.hpp"

namespace orvo::proxy::inbound {

using base::Error;
using base::fail;
using base::ok;
using base::PacketAddr;
using base::Result;
using base::Status;
using base::Task;

namespace {

using namespace std::chrono_literals;

// The sweeping task's least interval.
constexpr Duration kMinSweep = 100ms;

}  // namespace

// ---------------------------------------------------------------------------------------
// The datagram header

Result<udpRequest> parseUDPRequest(std::span<const uint8_t> d) {
  // Static, so every failure returns the same Error. The three leading bytes are RSV, RSV and
  // FRAG; any non-zero FRAG is rejected, so fragments are never reassembled.
  static const Error malformed = Error::New("malformed datagram header");
  if (d.size() < 4 || d[0] != 0 || d[1] != 0 || d[2] != 0) return fail(malformed);
  auto addr = decodeAddr(d.subspan(3));
  if (!addr) return fail(addr.error());
  // The payload starts after the three leading bytes and the address. An IPv4 destination takes
  // 1+4+2 bytes, so its payload starts at offset 10.
  return udpRequest{std::move(addr->first), 3 + addr->second};
}

uint8_t* putUDPHeader(uint8_t* payload, const PacketAddr& from) {
  // For a PacketAddr holding a name, addrPort() is invalid, so the name branch is taken unless the
  // name parses as an IP literal.
  base::Addr ip = from.addrPort().addr();  // invalid for a name
  uint16_t port = from.port();
  if (from.isName()) {
    if (auto literal = base::parseAddr(from.host())) ip = *literal;
  } else if (!ip.isValid()) {
    ip = base::Addr::ipv4Unspecified();
    port = 0;
  }
  uint8_t* p = payload;
  // The header is built backwards from payload: the address first, then FRAG and the two RSV
  // bytes. An IPv4 sender therefore fills the 10 bytes just before payload, and the returned
  // pointer is payload - 10.
  if (!ip.isValid()) {
    p -= wire::socksNameSize(from.host());
    wire::putSocksName(p, from.host(), port);
  } else {
    p -= wire::socksIPSize(ip);
    wire::putSocksIP(p, ip, port);
  }
  *--p = 0;  // FRAG
  *--p = 0;  // RSV
  *--p = 0;
  return p;
}

// ---------------------------------------------------------------------------------------
// The association

association::association(asio::any_io_executor ex, base::Call call,
                         std::shared_ptr<const serverShared> sh, base::PacketConnPtr pc,
                         std::optional<base::AddrPort> expect, std::optional<base::Addr> clientIP,
                         std::string src, std::string user)
    : ex_(std::move(ex)),
      sh_(std::move(sh)),
      pc_(std::move(pc)),
      expect_(std::move(expect)),
      clientIP_(std::move(clientIP)),
      src_(std::move(src)),
      user_(std::move(user)),
      tasks_(call) {}

void association::start() {
  // shared_from_this requires the association to be owned by a std::shared_ptr already. Each task
  // holds one, so the association outlives its tasks.
  tasks_.spawn(ex_, "UDP association", serve(shared_from_this()));
}

Task<void> association::finish() {
  // close runs first so that upstreamFor refuses new destinations before the tasks are cancelled
  // and joined.
  close();
  pc_->close();  // ends the serving task
  tasks_.cancelAll();  // and a Handler it waits for
  // A cancelled caller's join gives up at once; the tasks end within a few turns.
  while (tasks_.running() > 0) co_await tasks_.join();
}

bool association::accept(const PacketAddr& source) {
  // Once a client is fixed, only that exact source is accepted.
  if (client_) return source == *client_;
  if (source.addrPort().isValid()) {
    base::Addr ip = source.addrPort().addr().unmap();
    if (clientIP_ && *clientIP_ != ip) return false;
    if (expect_ && expect_->port() != 0 && expect_->port() != source.port()) return false;
    if (expect_ && !expect_->addr().isUnspecified() && expect_->addr() != ip) return false;
  }
  // The first source to pass becomes the client for the rest of the association.
  client_ = source;
  return true;
}

Task<Result<association::upstreamPtr>> association::upstreamFor(PacketAddr dst) {
  if (auto it = ups_.find(dst); it != ups_.end()) co_return it->second;
  // closed_ is checked both before and after the Handler's await, because finish may run while
  // ListenPacket is pending. A relay opened in the meantime is closed at once.
  if (closed_) co_return fail(base::ErrClosed());
  Request req{.Network = "udp",
              .Dst = dst.toString(),
              .Src = src_,
              .User = user_,
              .Protocol = "socks5"};
  auto pc = co_await sh_->h->ListenPacket(tasks_.call(), std::move(req));
  if (!pc) co_return fail(pc.error());
  if (closed_) {
    (*pc)->close();
    co_return fail(base::ErrClosed());
  }
  // At the limit, the upstream with the oldest last is closed and dropped. Its answering task then
  // ends, and its remove call finds the entry already gone.
  if (ups_.size() >= kMaxUDPDestinations) {
    auto quietest = std::min_element(ups_.begin(), ups_.end(), [](const auto& a, const auto& b) {
      return a.second->last < b.second->last;
    });
    upstreamPtr evicted = std::move(quietest->second);
    ups_.erase(quietest);
    evicted->pc->close();
  }
  auto up = std::make_shared<upstream>(upstream{dst, std::move(*pc), base::Clock::now()});
  ups_[dst] = up;
  // Each new upstream gets its own answering task, which keeps both the association and the
  // upstream alive.
  tasks_.spawn(ex_, "UDP association answers", answers(shared_from_this(), up));
  co_return up;
}

void association::remove(const upstreamPtr& up) {
  // The identity check stops a finished answering task of an evicted upstream from erasing a newer
  // upstream stored under the same destination.
  if (auto it = ups_.find(up->dst); it != ups_.end() && it->second == up) ups_.erase(it);
  up->pc->close();
}

void association::close() {
  closed_ = true;
  // ups_ is emptied before the closes, so remove calls from ending answering tasks find nothing to
  // erase.
  auto old = std::exchange(ups_, {});
  for (auto& [dst, up] : old) up->pc->close();
}

Task<void> association::serve(std::shared_ptr<association> a) {
  // The sweeper gets its own cancellable call, so this task can stop it once the relay socket
  // closes.
  auto [sweeping, stopSweeping] = a->tasks_.call().withCancel();
  a->tasks_.spawn(a->ex_, "UDP association sweeper", janitor(a, sweeping));
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kMaxDatagram);
  for (;;) {
    auto d = co_await a->pc_->readFrom(asio::buffer(buf.get(), kMaxDatagram));
    if (!d) break;  // the relay socket was closed
    // Datagrams from other sources, malformed headers and fragments are dropped without a reply.
    if (!a->accept(d->from)) continue;
    auto req = parseUDPRequest(std::span<const uint8_t>(buf.get(), d->size));
    if (!req) continue;
    auto up = co_await a->upstreamFor(req->dst);
    // A failed upstream is logged and its datagram dropped; the next datagram for that destination
    // asks the Handler again.
    if (!up) {
      a->logf(fmt::format("UDP {} \u2192 {}: {}", d->from, req->dst, up.error()));
      continue;
    }
    (*up)->last = base::Clock::now();
    // The payload is sent in place from the receive buffer, starting past the header that
    // parseUDPRequest measured.
    auto payload = asio::buffer(buf.get() + req->payload, d->size - req->payload);
    (void)co_await (*up)->pc->writeTo(payload, req->dst);  // lost like any datagram
  }
  // Stops the sweeper once serving ends.
  stopSweeping();
}

Task<void> association::answers(std::shared_ptr<association> a, upstreamPtr up) {
  // Answers are read kUDPHeadRoom bytes into the buffer, so putUDPHeader can write any header in
  // front without moving the payload.
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kUDPHeadRoom + kMaxDatagram);
  uint8_t* payload = buf.get() + kUDPHeadRoom;
  for (;;) {
    auto d = co_await up->pc->readFrom(asio::buffer(payload, kMaxDatagram));
    if (!d) break;
    up->last = base::Clock::now();
    // An answer without a valid sender is labelled with the destination as the client wrote it.
    uint8_t* head = putUDPHeader(payload, d->from.isValid() ? d->from : up->dst);
    // Until the client has sent a datagram there is no client address, so the answer is dropped.
    if (!a->client_) continue;
    PacketAddr to = *a->client_;
    // tryLock avoids a suspension when no other answering task is sending. A failed wait for the
    // lock ends this task.
    base::AsyncMutex::Guard turn = a->sending_.tryLock();
    if (!turn.owns()) {
      auto waited = co_await a->sending_.lock();
      if (!waited) break;
      turn = std::move(*waited);
    }
    // The datagram runs from the header's start to the payload's end, so its length is the header
    // size plus d->size.
    auto datagram = asio::buffer(head, static_cast<size_t>(payload + d->size - head));
    (void)co_await a->pc_->writeTo(datagram, to);  // lost like any datagram
  }
  // Reached once the upstream's socket fails or is closed, whether by eviction, sweeping or close.
  a->remove(up);
}

Task<void> association::janitor(std::shared_ptr<association> a, base::Call done) {
  const Duration idle = a->sh_->o.UDPIdleTimeout;
  // The sweep runs at half the idle timeout but never more often than every 100ms. An idle timeout
  // of 60s sweeps every 30s; one of 100ms sweeps every 100ms.
  const Duration every = std::max<Duration>(idle / 2, kMinSweep);
  for (;;) {
    auto slept = co_await base::sleepFor(done, every);
    // sleepFor fails once serve cancels done, which ends the sweeper.
    if (!slept) co_return;
    const base::TimePoint cutoff = base::Clock::now() - idle;
    // Stale upstreams are collected first because remove erases from ups_, which would break the
    // loop over it.
    std::vector<upstreamPtr> stale;
    for (const auto& [dst, up] : a->ups_) {
      if (up->last < cutoff) stale.push_back(up);
    }
    for (const auto& up : stale) a->remove(up);
  }
}

// ---------------------------------------------------------------------------------------
// The session's side

Task<Status> session::socks5UDP(std::string announced) {
  // The relay socket goes on the address the client reached us on.
  base::Addr relayIP = base::Addr::from4({127, 0, 0, 1});
  // The TCP connection's local IP is used unless that address is not an ip:port or is unspecified;
  // in those cases the loopback default stays.
  if (auto local = addrPort(c->localAddress()); local && !local->addr().isUnspecified()) {
    relayIP = local->addr();
  }
  // Port 0 leaves the choice of port to the system; the bound port is read back below.
  auto pc = o.ListenPacket(ctx, c->executor(), "udp", base::AddrPort(relayIP, 0).toString());
  if (!pc) {
    logf(fmt::format("UDP ASSOCIATE from {}: cannot open a relay socket: {}", c->remoteAddress(),
                     pc.error()));
    co_return co_await socks5Reply(kRepGeneralFailure, "");
  }
  base::PacketConnPtr relay = std::move(*pc);
  std::string bound = relay->localAddress();
  // A socket that reports an unspecified IP is announced with relayIP instead, so the reply names
  // an address the client can send to.
  if (auto ap = addrPort(bound); ap && ap->addr().isUnspecified()) {
    bound = base::AddrPort(relayIP, ap->port()).toString();
  }
  auto sent = co_await socks5Reply(kRepSucceeded, bound);
  if (!sent) {
    // When the success reply cannot be written, the relay socket is closed and no association
    // starts.
    relay->close();
    co_return sent;
  }
  // From here the TCP connection stays open for the association's whole life, so the handshake
  // budget and deadline no longer apply.
  br.unlimit();
  (void)c->setDeadline(std::nullopt);

  std::optional<base::Addr> clientIP;
  // The TCP peer's IP, when it is an ip:port, limits which sources accept takes as the client.
  if (auto peer = addrPort(c->remoteAddress())) clientIP = peer->addr();
  auto a = std::make_shared<association>(c->executor(), ctx, sh, relay, addrPort(announced),
                                         clientIP, c->remoteAddress(), user);
  a->start();

  // The association lasts as long as the client's connection: whatever the client sends
  // there is read and dropped until it ends (or the server's end cuts the read).
  bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  // Cancellation turns into failed reads instead of being thrown, so the loop ends and finish
  // still runs. The previous setting is restored afterwards.
  co_await asio::this_coro::throw_if_cancelled(false);
  (void)br.take();
  // Bytes already buffered are discarded first; later bytes are read into a 512-byte sink and
  // dropped.
  std::array<uint8_t, 512> sink{};
  for (;;) {
    auto n = co_await c->readSome(asio::buffer(sink));
    if (!n) break;
  }
  // finish closes every upstream and the relay socket, and waits for all tasks before returning.
  co_await a->finish();
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
  co_return ok();
}

}  // namespace orvo::proxy::inbound
