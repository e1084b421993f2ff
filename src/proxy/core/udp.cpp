/*
 * Carries UDP for the engine in two ways. A captured flow goes through HandleUDP, which chains
 * openUDP (admission, rule checks and socket opening in openFlow) into serveUDP. serveUDP then
 * runs relayUDP, whose loop sends the application's datagrams out while a spawned reply task
 * brings answers back; both share one activity clock for the idle limit. PacketRouter instead maps
 * each destination a SOCKS5 client writes to onto its own opened flow under mu_. Each flow's reply
 * loop pushes copies into one queue that readFrom drains, with items_ and room_ counting filled
 * and free places.
 */
#include "proxy/core/udp.hpp"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <exception>
#include <functional>
#include <string_view>
#include <utility>

#include "base/task.hpp"
#include "base/text.hpp"
#include "proxy/core/engine.hpp"
#include "proxy/core/guard.hpp"

namespace orvo::proxy::core {

using base::PacketAddr;
using base::Result;
using base::Status;
using base::Task;

namespace {

// Where a proxy is asked to send a flow's datagrams: an address when the host text is one,
// else the name.
PacketAddr packetDst(const std::string& host, int64_t port) {
  const auto p = static_cast<uint16_t>(port);
  if (auto a = base::parseAddr(host)) return base::AddrPort(*a, p);
  return PacketAddr::named(host, p);
}

// The metadata handed to an outbound's ListenPacket: the process ID and host from the decision's
// input, plus the app name from the tracker row.
DialMeta metaOf(const decision& d, const std::string& app) {
  DialMeta meta;
  meta.PID = d.input.PID;
  meta.Process = app;
  meta.Host = d.input.Host;
  return meta;
}

// The reason a proxied flow is blocked with when its proxy cannot carry UDP.
std::string_view noUDPReason(int64_t port, const model::Options& opts) {
  // The order sets priority: on port 443 with BlockQUIC set, the QUIC reason wins even when
  // KillSwitch is also on.
  if (port == kQUICPort && opts.BlockQUIC) return kNoUDPQUIC;
  if (opts.KillSwitch) return kNoUDPKillSwitch;
  return kNoUDP;
}

}  // namespace

// An empty error is never a time-out.
bool isTimeout(const base::Error& err) { return err && base::is(err, base::ErrTimeout()); }

// The read deadline starts at the full idle limit and is re-armed each round to what remains of
// it.
Task<Result<pooledDatagram>> nextDatagram(base::PacketConn& pc, activity& last) {
  base::Duration wait = kUDPIdle;
  for (;;) {
    (void)pc.setReadDeadline(base::Clock::now() + wait);
    std::optional<Result<base::PacketConn::Datagram>> r;
    std::optional<base::RelayBuffer> buf;
    // Waiting first means no pooled buffer is held while the flow is quiet; a failed wait goes
    // through the same time-out handling as a failed read.
    if (auto ready = co_await pc.waitReadable(); !ready) {
      r.emplace(base::fail(ready.error()));
    } else {
      buf.emplace(base::RelayBuffer::borrowDatagram());
      // An empty optional from tryReadFrom means the read would have to wait.
      r = pc.tryReadFrom(buf->buffer());
      // A layer that cannot read without waiting, or a wake-up for a datagram it dropped.
      if (!r) r = co_await pc.readFrom(buf->buffer());
    }
    if (*r) {
      last.touch();
      pooledDatagram got{std::move(*buf), (*r)->size};
      co_return std::move(got);
    }
    // Any error other than a time-out ends the flow at once.
    if (!isTimeout(r->error())) co_return base::fail(r->error());
    // Example: the deadline fires after 60 s, but the other direction touched `last` 20 s ago.
    // quiet is then 20 s, so the loop waits another 40 s rather than failing.
    const base::Duration quiet = last.since();
    if (quiet >= kUDPIdle) co_return base::fail(r->error());
    wait = kUDPIdle - quiet;
  }
}

// ---- directPacket ----

directPacket::directPacket(base::PacketConnPtr socket, base::AddrPort peer)
    : PacketConnWrapper(std::move(socket)), peer_(peer.addr().unmap(), peer.port()) {}

bool directPacket::wanted(const Datagram& d) const {
  if (!d.from.isValid()) return true;
  const base::AddrPort& from = d.from.addrPort();
  return !d.from.isName() && from.port() == peer_.port() &&
         from.addr().unmap().withZone("") == peer_.addr().withZone("");
}

Task<Result<base::PacketConn::Datagram>> directPacket::readFrom(asio::mutable_buffer buf) {
  for (;;) {
    // Datagrams from other senders are dropped and the read repeats; an error is returned as it
    // came.
    auto r = co_await innerPtr()->readFrom(buf);
    if (!r || wanted(*r)) co_return r;
  }
}

std::optional<Result<base::PacketConn::Datagram>> directPacket::tryReadFrom(
    asio::mutable_buffer buf) {
  for (;;) {
    auto r = innerPtr()->tryReadFrom(buf);
    // The loop ends when the socket has nothing ready (empty optional), on an error, or on a
    // wanted datagram; unwanted ones are dropped and the next is tried.
    if (!r || !*r || wanted(**r)) return r;
  }
}

Task<Status> directPacket::writeTo(asio::const_buffer buf, PacketAddr to) {
  // The socket is aimed at one address, so a host name cannot be sent to.
  if (to.isName()) {
    co_return base::fail(base::errorf("ParseAddrPort({}): not an address", base::quote(to.toString())));
  }
  co_return co_await innerPtr()->writeTo(buf, std::move(to));
}

// ---- Engine: captured flows ----

Task<Result<std::pair<base::PacketConnPtr, PacketAddr>>> Engine::directPacket(
    base::Call call, int64_t port, AddrCheck filter, matchInput input) {
  // A valid IP in the input is used as it is; the host is resolved only when there is none.
  base::Addr addr = input.IP;
  if (!addr.isValid() && !input.Host.empty()) {
    auto addrs = co_await resolve(call, input.Host);
    if (!addrs || addrs->empty()) co_return base::fail(base::errorf("cannot resolve {}", input.Host));
    addr = addrs->front();
    // filter returns true for an address that is forbidden. The first permitted address is picked;
    // if every one is forbidden, the first stays and the check below fails it.
    if (filter) {
      auto allowed = std::find_if(addrs->begin(), addrs->end(),
                                  [&](const base::Addr& a) { return !filter(a); });
      if (allowed != addrs->end()) addr = *allowed;
    }
  }
  // Fails when nothing resolved to a valid address or no base dialer is set.
  if (!addr.isValid() || !deps_.Base) co_return base::fail(base::Error::New("no destination"));
  if (filter && filter(addr)) co_return base::fail(errLANForbidden());
  // ":0" lets the system choose the local port.
  auto pc = co_await deps_.Base->ListenPacket(call, "udp", ":0");
  if (!pc) co_return base::fail(pc.error());
  base::AddrPort peer(addr.unmap(), static_cast<uint16_t>(port));
  base::PacketConnPtr socket = std::make_shared<core::directPacket>(std::move(*pc), peer);
  // The peer doubles as the flow's destination, so writes go exactly where reads are filtered
  // from.
  co_return std::make_pair(std::move(socket), PacketAddr(peer));
}

namespace {

// The reply side of a captured flow: datagrams from pc to conn until the flow has been
// quiet for kUDPIdle or either side fails; then conn is closed.
Task<void> flowReplies(UDPConnPtr conn, base::PacketConnPtr pc, std::shared_ptr<activity> last,
                       std::shared_ptr<tracked> entry) {
  // Every failure ends the loop, including the idle time-out from nextDatagram; entry is null for
  // flows without a handle.
  for (;;) {
    auto got = co_await nextDatagram(*pc, *last);
    if (!got) break;
    if (entry) entry->addDown(got->size);
    auto w = co_await conn->WritePacket(asio::buffer(got->buf.data(), got->size));
    if (!w) break;
  }
  conn->Close();
}

Task<void> flowReplyTask(std::shared_ptr<Engine> e, UDPConnPtr conn, base::PacketConnPtr pc,
                         std::shared_ptr<activity> last, std::shared_ptr<tracked> entry) {
  // Passed to catchFault with the task, it closes both sides so neither direction keeps running
  // after a fault.
  std::function<void()> after = [conn, pc] {
    conn->Close();
    pc->close();
  };
  (void)co_await e->catchFault("UDP", flowReplies(conn, pc, std::move(last), std::move(entry)),
                               std::move(after));
}

}  // namespace

Task<void> Engine::relayUDP(UDPConnPtr conn, base::PacketConnPtr pc, PacketAddr destination,
                            HandlePtr h) {
  // Direct flows have no handle, so no traffic is counted for them.
  const std::shared_ptr<tracked> entry = h ? h->entry() : nullptr;
  // One clock for both directions: traffic either way keeps the reply side's idle wait alive.
  auto last = std::make_shared<activity>();
  auto ex = co_await asio::this_coro::executor;
  base::TaskGroup replies;
  // The reply task starts before the first read, and shared_from_this keeps the engine alive while
  // it runs.
  replies.spawn(ex, "udp replies", flowReplyTask(shared_from_this(), conn, pc, last, entry));
  for (;;) {
    // Waiting before borrowing keeps an idle flow from holding a buffer.
    if (auto ready = co_await conn->WaitReadable(); !ready) break;
    // Held while this one datagram moves, then given back to the loop's pool.
    base::RelayBuffer buf = base::RelayBuffer::borrowDatagram();
    auto n = co_await conn->ReadPacket(buf.buffer());
    if (!n) break;
    auto st = co_await pc->writeTo(asio::buffer(buf.data(), *n), destination);
    if (!st) break;
    // Touched only after a successful write, so the reply side's next deadline counts from
    // outbound traffic too.
    last->touch();
    if (entry) entry->addUp(*n);
  }
  // Closing the socket ends the reply task's read, so the join below need not wait out the idle
  // limit.
  pc->close();
  co_await replies.join();
  // An empty error marks a normal end.
  if (h) h->Done(base::Error());
}

// Not a coroutine: the request goes to openUDP's frame, which ends once the flow is open,
// so what stays for the flow's life (serveUDP's frame) holds none of it.
Task<void> Engine::HandleUDP(base::Call call, UDPConnPtr conn, Request request) {
  Task<std::optional<openedFlow>> opening = openUDP(std::move(call), conn, std::move(request));
  return serveUDP(std::move(conn), std::move(opening));
}

Task<std::optional<Engine::openedFlow>> Engine::openUDP(base::Call call, UDPConnPtr conn,
                                                        Request request) {
  // `after` captures by reference, which holds because it is only used while this frame is
  // suspended in catchFault.
  HandlePtr h;
  std::optional<openedFlow> opened;
  std::function<void()> after = [&conn, &h] {
    conn->Close();
    if (h) h->Done(errInternal());
  };
  Task<void> opening = openFlow(std::move(call), conn, std::move(request), h, opened);
  // On a fault the flow is dropped, so serveUDP never relays a half-built flow.
  if (co_await catchFault("UDP", std::move(opening), std::move(after))) opened.reset();
  co_return opened;
}

Task<void> Engine::serveUDP(UDPConnPtr conn, Task<std::optional<openedFlow>> opening) {
  // An empty result covers refusal, blocking, a failed dial and a fault; conn is closed below in
  // every case.
  std::optional<openedFlow> f = co_await std::move(opening);
  if (f) {
    // Copied before f->h is moved into relayUDP, so the fault clean-up can still finish the
    // handle.
    HandlePtr h = f->h;
    std::function<void()> after = [&conn, &h] {
      conn->Close();
      if (h) h->Done(errInternal());
    };
    Task<void> relaying = relayUDP(conn, std::move(f->socket), std::move(f->dst), std::move(f->h));
    (void)co_await catchFault("UDP", std::move(relaying), std::move(after));
  }
  conn->Close();
}

Task<void> Engine::openFlow(base::Call call, UDPConnPtr conn, Request request, HandlePtr& h,
                            std::optional<openedFlow>& opened) {
  // The admission is always decided as UDP, whatever the request carried.
  request.Network = "udp";
  Result<admission> admitted = co_await admit(call, request);
  // A refused admission leaves `opened` empty, so serveUDP only closes conn.
  if (!admitted) co_return;
  const decision& d = admitted->d;
  const AddrCheck& filter = admitted->filter;
  const std::string app = admitted->row.App;
  const std::string target = targetString(d.input);
  const std::shared_ptr<const model::Profile> profile = d.profile;
  const base::Call dialCall = dialCtx(call, d);

  // Direct flows get no tracker entry and no handle; opened->h stays null, so relayUDP does no
  // accounting.
  if (admitted->direct) {
    auto s = co_await directPacket(dialCall, request.Port, filter, d.input);
    if (!s) co_return;
    opened.emplace();
    opened->socket = std::move(s->first);
    opened->dst = std::move(s->second);
    co_return;
  }

  std::shared_ptr<tracked> entry = tracker_.Open(admitted->row);
  h = std::make_shared<Handle>(shared_from_this(), entry, app, target);
  auto ex = co_await asio::this_coro::executor;
  // Registers with the handle a closer that closes conn on this coroutine's executor.
  h->Watch([conn, ex] { base::closeOn(ex, [conn] { conn->Close(); }); });

  // A block marks the tracker row blocked with its reason, finishes the row and logs at verbose
  // level.
  auto block = [&](std::string_view reason) {
    entry->update([&](ConnInfo& r) {
      r.Status = "blocked";
      r.Error = std::string(reason);
    });
    (void)tracker_.Finish(entry, "blocked", "");
    if (log_.Enabled("verbose")) {
      log_.Add("verbose", app, target + " UDP blocked (" + std::string(reason) + ")");
    }
  };
  // Every non-direct decision is taken to carry a rule.
  const model::Rule& rule = *d.rule;
  if (rule.Action.Type == "block") {
    block("rule " + rule.Name);
    co_return;
  }
  // The QUIC rule applies only on port 443.
  if (request.Port == kQUICPort && rule.QUIC == "block") {
    block(kQUICRuleBlocked);
    co_return;
  }

  base::PacketConnPtr socket;
  PacketAddr dst;
  if (rule.Action.Type == "proxy") {
    OutboundsPtr outs = Outbounds();
    // A missing outbound set and an outbound without UDP both block the flow, with the reason
    // picked by noUDPReason.
    if (!outs || !outs->SupportsUDP(rule.Action.Ref)) {
      block(noUDPReason(request.Port, profile->Options));
      co_return;
    }
    auto [host, addr] = co_await proxyDst(call, d);
    // The LAN check applies only when proxyDst produced a valid address; a bare name goes through
    // unchecked here.
    if (filter && addr.isValid() && filter(addr)) {
      (void)h->fail(errLANForbidden());
      co_return;
    }
    auto pc = co_await outs->ListenPacket(dialCall, rule.Action.Ref, metaOf(d, app));
    if (!pc) {
      (void)h->fail(base::wrapf(pc.error(), "UDP through {}", d.via));
      co_return;
    }
    socket = std::move(*pc);
    dst = packetDst(host, request.Port);
  } else {
    auto s = co_await directPacket(dialCall, request.Port, filter, d.input);
    if (!s) {
      (void)h->fail(s.error());
      co_return;
    }
    socket = std::move(s->first);
    dst = std::move(s->second);
  }

  // The handle can now close the socket too, which ends both relay directions.
  h->Watch(closerOf(socket));
  entry->update([](ConnInfo& r) { r.Status = "open"; });
  opened.emplace();
  opened->socket = std::move(socket);
  opened->dst = std::move(dst);
  opened->h = h;
}

// ---- the packet router ----

PacketRouterPtr Engine::NewPacketRouter(base::Call call, asio::any_io_executor ex,
                                        Request request) {
  return std::make_shared<PacketRouter>(shared_from_this(), std::move(call), std::move(ex),
                                        std::move(request));
}

PacketRouter::PacketRouter(std::shared_ptr<Engine> e, base::Call call, asio::any_io_executor ex,
                           Request request)
    : e_(std::move(e)), call_(std::move(call)), ex_(std::move(ex)), req_(std::move(request)) {
  // done_ is a cancellable child of the background call, not of call_, so only close or
  // destruction ends it.
  std::tie(done_, raise_) = base::Call::background().withCancel();
}

// Raising on destruction ends any wait still bound to done_.
PacketRouter::~PacketRouter() { raise_(); }

size_t PacketRouter::flows() const {
  std::lock_guard lock(mu_);
  return flows_.size();
}

size_t PacketRouter::denials() const {
  std::lock_guard lock(mu_);
  return denied_.size();
}

Status PacketRouter::setReadDeadline(std::optional<base::TimePoint> t) {
  std::lock_guard lock(dlMu_);
  dl_ = t;
  return base::ok();
}

void PacketRouter::close() {
  // The exchange makes every call after the first return at once.
  if (once_.exchange(true)) return;
  std::vector<flowPtr> open;
  {
    std::lock_guard lock(mu_);
    // With closed_ set under the lock, add refuses any flow opened from now on; the open flows are
    // copied and closed outside the lock.
    closed_ = true;
    open.reserve(flows_.size());
    for (const auto& [dst, flow] : flows_) open.push_back(flow);
  }
  // Raising done_ wakes readers and any reply task waiting for room.
  raise_();
  // Each reply task then ends and finishes its flow.
  for (const auto& flow : open) closerOf(flow->pc)();
}

Task<Result<base::PacketConn::Datagram>> PacketRouter::readFrom(asio::mutable_buffer buf) {
  // The deadline is read once under its own lock, so a concurrent setReadDeadline affects only
  // later reads.
  std::optional<base::TimePoint> dl;
  {
    std::lock_guard lock(dlMu_);
    dl = dl_;
  }
  if (done_.done()) co_return base::fail(base::ErrClosed());
  // Past the deadline a read fails even with a reply waiting, which stays queued.
  if (dl && *dl <= base::Clock::now()) co_return base::fail(base::ErrTimeout());
  // A queued reply is taken without waiting when one is there.
  base::AsyncSemaphore::Permit item = items_.tryAcquire();
  if (!item) {
    base::Call wait = done_;
    base::Call::CancelFn stop;
    // The deadline runs as a child of done_, and stop cancels it once the wait is over.
    if (dl) std::tie(wait, stop) = done_.withDeadline(*dl);
    auto got = co_await wait.bound(items_.acquire());
    if (stop) stop();
    if (!got) {
      // Closing takes priority over the deadline when both ended the wait.
      if (done_.done()) co_return base::fail(base::ErrClosed());
      if (base::is(got.error(), base::ErrDeadlineExceeded())) co_return base::fail(base::ErrTimeout());
      co_return base::fail(got.error());
    }
    item = std::move(*got);
  }
  item.consume();
  packet p;
  {
    std::lock_guard lock(qmu_);
    // Holding an items_ permit guarantees in_ is not empty.
    p = std::move(in_.front());
    in_.pop_front();
  }
  // One place is freed for the reply tasks.
  room_.release();
  // Example: a 1500-byte reply read into a 512-byte buffer gives 512 bytes and size 512; the rest
  // is lost.
  const size_t n = std::min(buf.size(), p.b.size());
  if (n > 0) std::memcpy(buf.data(), p.b.data(), n);
  Datagram out;
  out.size = n;
  out.from = std::move(p.src);
  co_return out;
}

Task<Status> PacketRouter::writeTo(asio::const_buffer buf, PacketAddr to) {
  // The exception is only captured in the handler; logging and the error result happen after the
  // try block.
  std::exception_ptr fault;
  try {
    co_return co_await write(buf, std::move(to));
  } catch (...) {
    fault = std::current_exception();
  }
  e_->logPanic("UDP", fault);
  co_return base::fail(errInternal());
}

Task<Status> PacketRouter::write(asio::const_buffer buf, PacketAddr to) {
  flowPtr flow;
  base::Error refused;
  bool closed = false;
  {
    // Checked in order: a closed router, an open flow, then a denial. An expired denial is erased
    // so the destination is opened again.
    std::lock_guard lock(mu_);
    if (closed_) {
      closed = true;
    } else if (auto f = flows_.find(to); f != flows_.end()) {
      flow = f->second;
    } else if (auto d = denied_.find(to); d != denied_.end()) {
      if (base::Clock::now() < d->second.until) {
        refused = d->second.err;
      } else {
        denied_.erase(d);
      }
    }
  }
  if (closed) co_return base::fail(base::ErrClosed());
  if (refused) co_return base::fail(refused);
  if (!flow) {
    // Opened outside the lock, so two writers may both open; add keeps the first stored flow.
    auto opened = co_await open(to);
    if (!opened) {
      // The failure is remembered so writes to this destination fail at once for kDenialLife.
      deny(to, opened.error());
      co_return base::fail(opened.error());
    }
    flow = std::move(*opened);
  }
  // The socket is used on its own loop, whichever loop writes.
  auto st = co_await base::runOn(flow->pc->executor(), flow->pc->writeTo(buf, flow->dst));
  // An empty datagram neither refreshes the idle clock nor counts as traffic.
  if (st && buf.size() > 0) {
    flow->last.touch();
    if (flow->tc) flow->tc->addUp(buf.size());
  }
  co_return st;
}

Task<Result<PacketRouter::flowPtr>> PacketRouter::open(PacketAddr destination) {
  if (done_.done()) co_return base::fail(base::ErrClosed());
  Request r = req_;
  r.Network = "udp";
  // The request is rebuilt for each destination: an address gives IP, a name that parses as an
  // address also gives IP, and any other name becomes a lowercased Host, so "Example.COM" becomes
  // "example.com".
  r.Port = destination.port();
  r.Host.clear();
  r.IP = base::Addr();
  if (!destination.isName()) {
    r.IP = destination.addrPort().addr();
  } else if (auto a = base::parseAddr(destination.host())) {
    r.IP = *a;
  } else {
    r.Host = base::toLowerUnicode(destination.host());
  }

  Result<Engine::admission> admitted = co_await e_->admit(call_, r);
  if (!admitted) co_return base::fail(admitted.error());
  const decision& d = admitted->d;
  const ConnInfo& row = admitted->row;
  const Engine::AddrCheck& filter = admitted->filter;
  const std::string app = row.App;
  const std::string target = targetString(d.input);
  const base::Call dialCall = dialCtx(call_, d);
  const model::Rule& rule = *d.rule;

  // Direct flows skip the block rule and the tracker.
  const bool untracked = admitted->direct;
  if (!untracked && rule.Action.Type == "block") {
    e_->refuse("rule " + rule.Name, "verbose", row);
    co_return base::fail(ErrBlocked());
  }
  if (!d.untracked && r.Port == kQUICPort && rule.QUIC == "block") {
    e_->refuse(kQUICRuleBlocked, "verbose", row);
    co_return base::fail(ErrBlocked());
  }
  if (untracked) {
    auto s = co_await e_->directPacket(dialCall, r.Port, filter, d.input);
    if (!s) co_return base::fail(s.error());
    auto flow = std::make_shared<routedFlow>();
    flow->pc = std::move(s->first);
    flow->dst = std::move(s->second);
    // A handle with no entry lets discard and replies finish the flow the same way as a tracked
    // one.
    flow->h = std::make_shared<Handle>(e_, nullptr, app, target);
    co_return add(destination, std::move(flow));
  }

  std::shared_ptr<tracked> entry = e_->tracker().Open(row);
  auto h = std::make_shared<Handle>(e_, entry, app, target);
  auto flow = std::make_shared<routedFlow>();
  flow->tc = entry;
  flow->h = h;
  if (rule.Action.Type == "proxy") {
    OutboundsPtr outs = e_->Outbounds();
    if (!outs || !outs->SupportsUDP(rule.Action.Ref)) {
      // h->fail records the error on the handle and returns it as the result.
      co_return base::fail(h->fail(base::Error::New(std::string(kNoUDP))));
    }
    auto [host, addr] = co_await e_->proxyDst(call_, d);
    if (filter && addr.isValid() && filter(addr)) co_return base::fail(h->fail(errLANForbidden()));
    auto pc = co_await outs->ListenPacket(dialCall, rule.Action.Ref, metaOf(d, app));
    if (!pc) co_return base::fail(h->fail(pc.error()));
    flow->pc = std::move(*pc);
    flow->dst = packetDst(host, r.Port);
  } else {
    auto s = co_await e_->directPacket(dialCall, r.Port, filter, d.input);
    if (!s) co_return base::fail(h->fail(s.error()));
    flow->pc = std::move(s->first);
    flow->dst = std::move(s->second);
  }
  entry->update([](ConnInfo& c) { c.Status = "open"; });
  h->Watch(closerOf(flow->pc));
  co_return add(destination, std::move(flow));
}

void PacketRouter::deny(const PacketAddr& destination, const base::Error& err) {
  // Closing is not a refusal, so it is never cached.
  if (base::is(err, base::ErrClosed())) return;
  const base::TimePoint now = base::Clock::now();
  std::lock_guard lock(mu_);
  // Example: at 1024 entries, the expired ones are pruned first; if all 1024 are still live, the
  // whole table is cleared.
  if (denied_.size() >= kMaxDenials) {
    std::erase_if(denied_, [&](const auto& kv) { return kv.second.until <= now; });
    if (denied_.size() >= kMaxDenials) denied_.clear();
  }
  // A newer failure replaces any older one for the same destination.
  denied_[destination] = denial{now + kDenialLife, err};
}

void PacketRouter::discard(const flowPtr& flow) {
  closerOf(flow->pc)();
  flow->h->Done(base::Error());
}

Result<PacketRouter::flowPtr> PacketRouter::add(const PacketAddr& destination, flowPtr flow) {
  flowPtr stored;
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      closed = true;
    } else if (auto [it, inserted] = flows_.try_emplace(destination, flow); !inserted) {
      stored = it->second;
    }
  }
  if (closed) {
    discard(flow);
    return base::fail(base::ErrClosed());
  }
  if (stored) {
    discard(flow);
    return stored;
  }
  // The reply task runs on the socket's own executor and keeps the router alive until the flow
  // ends.
  tasks_.spawn(flow->pc->executor(), "udp router replies",
               replies(shared_from_this(), destination, flow));
  return flow;
}

Task<void> PacketRouter::replies(std::shared_ptr<PacketRouter> r, PacketAddr destination,
                                 flowPtr flow) {
  (void)co_await r->e_->catchFault("UDP", r->replyLoop(destination, flow));
  {
    std::lock_guard lock(r->mu_);
    // The entry is erased only if it still points at this flow, leaving any other flow stored
    // under the key untouched.
    if (auto it = r->flows_.find(destination); it != r->flows_.end() && it->second == flow) {
      r->flows_.erase(it);
    }
  }
  flow->pc->close();
  flow->h->Done(base::Error());
}

Task<void> PacketRouter::replyLoop(PacketAddr destination, flowPtr flow) {
  for (;;) {
    // The idle limit or a socket failure ends the flow; writes through write() refresh flow->last
    // as well.
    auto got = co_await nextDatagram(*flow->pc, flow->last);
    if (!got) co_return;
    if (flow->tc) flow->tc->addDown(got->size);
    // A full queue makes this task wait for room, and raising done_ ends that wait.
    base::AsyncSemaphore::Permit room = room_.tryAcquire();
    if (!room) {
      auto waited = co_await done_.bound(room_.acquire());
      if (!waited) co_return;
      room = std::move(*waited);
    }
    {
      const auto* data = reinterpret_cast<const uint8_t*>(got->buf.data());
      std::lock_guard lock(qmu_);
      // The bytes are copied so the pooled buffer goes back to the pool; the sender is the
      // destination as the client wrote it.
      in_.push_back(packet{std::vector<uint8_t>(data, data + got->size), destination});
    }
    room.consume();
    // Releasing items_ only after the push means a woken reader always finds the packet.
    items_.release();
  }
}

}  // namespace orvo::proxy::core
