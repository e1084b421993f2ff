/*
 * Resolves host names through bootstrap servers and caches the answers. Each server is either a
 * dnsResolver, which sends A and AAAA queries at once through a plain upstream, or a
 * systemResolver, which runs the system lookup on the lookup pool. bootstrap::state tries the
 * servers in order and splits what is left of the caller's deadline between them.
 * bootstrap::lookup keeps one entry per host: fresh addresses return at once, a recent failure is
 * repeated, and otherwise a single background refresh runs while callers get stale addresses or
 * wait for it. The refresh updates the entry under the mutex and then fires the shared signal that
 * the waiters watch.
 */
#include "dnsproxy/bootstrap.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <limits>

#include "base/lookup.hpp"
#include "base/scope_exit.hpp"
#include "base/text.hpp"
#include "dnsproxy/upstream_plain.hpp"

namespace orvo::dnsproxy {

using namespace std::chrono_literals;
using base::Call;
using base::Error;
using base::fail;
using base::Result;
using base::Task;
namespace asio = boost::asio;
namespace dns = base::dns;

namespace {

// The EDNS UDP payload size advertised with every bootstrap query.
constexpr uint16_t kQueryPayload = 1232;
// The system lookup reports no TTL, so its answers count as 300 seconds.
constexpr uint32_t kSystemTTL = 300;
// Means that no record has set a TTL yet; each record's TTL can only lower it.
constexpr uint32_t kNoTTL = std::numeric_limits<uint32_t>::max();

// What one of the two queries of a DNS server gave.
struct queryResult {
  std::vector<base::Addr> addrs;
  uint32_t ttl = kNoTTL;
  Error err;
};

Task<void> askType(UpstreamPtr u, Call call, std::string host, uint16_t type,
                   std::shared_ptr<queryResult> out) {
  auto q = dns::newQuery(host, type);
  if (!q) {
    out->err = q.error();
    co_return;
  }
  // An OPT record is appended to every query.
  q->additionals.push_back(dns::optRecord(dns::Edns{.udpSize = kQueryPayload}));
  auto answer = co_await u->Exchange(call, std::move(*q));
  if (!answer) {
    out->err = answer.error();
    co_return;
  }
  // A non-success rcode becomes err; a successful answer without matching records leaves addrs
  // empty and err unset.
  auto got = addressesOf(*answer, type);
  if (!got) {
    out->err = got.error();
    co_return;
  }
  out->addrs = std::move(got->addrs);
  out->ttl = got->ttl;
}

// The hash of the entries' map, so that a lookup finds a name without making a string.
struct nameHash {
  using is_transparent = void;
  // Together with is_transparent and std::equal_to<>, this lets entries.find take a string_view
  // without building a string.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

const Error& ErrNoAddresses() {
  static const Error e = Error::New("no addresses");
  return e;
}

// ---- the servers ----

Result<resolved> addressesOf(const dns::Message& answer, uint16_t type) {
  if (unsigned code = rcodeOf(answer); code != dns::kRcodeSuccess) {
    return fail(base::errorf("answer {}", dns::rcodeName(code)));
  }
  resolved out;
  out.ttl = kNoTTL;
  for (const auto& r : answer.answers) {
    // Records of other types in the answer section, such as CNAMEs, are skipped. A records with
    // TTLs 300 and 60 give ttl 60; with no kept record ttl stays kNoTTL.
    if (r.type != type) continue;
    base::Addr a;
    if (const auto* v4 = std::get_if<dns::AData>(&r.data)) a = base::Addr::from4(v4->addr);
    if (const auto* v6 = std::get_if<dns::AAAAData>(&r.data)) a = base::Addr::from16(v6->addr);
    // A record whose data is neither A nor AAAA data leaves a invalid and is skipped.
    if (!a.isValid()) continue;
    out.addrs.push_back(a);
    out.ttl = std::min(out.ttl, r.ttl);
  }
  return out;
}

Task<Result<resolved>> dnsResolver::resolve(Call call, std::string host) {
  auto ex = co_await asio::this_coro::executor;
  // Held by shared_ptr because each spawned query writes its own result; they are read only after
  // join.
  auto a = std::make_shared<queryResult>();
  auto aaaa = std::make_shared<queryResult>();
  {
    base::TaskGroup queries(call);
    queries.spawn(ex, "bootstrap A query", askType(u_, queries.call(), host, dns::kTypeA, a));
    queries.spawn(ex, "bootstrap AAAA query",
                  askType(u_, queries.call(), host, dns::kTypeAAAA, aaaa));
    // Both queries have ended after this; the group's scope closes before the results are read.
    co_await queries.join();
  }
  // An error is returned only when neither query gave addresses, the A query's error taking
  // precedence; if A gave addresses and AAAA failed, the A addresses are returned.
  if (a->addrs.empty() && aaaa->addrs.empty()) {
    if (a->err) co_return fail(a->err);
    if (aaaa->err) co_return fail(aaaa->err);
    co_return fail(ErrNoAddresses());
  }
  resolved out;
  out.ttl = kNoTTL;
  for (const auto* q : {a.get(), aaaa.get()}) {
    // With A at ttl 60 and a failed AAAA query, the ttl is 60 rather than kNoTTL.
    if (q->addrs.empty()) continue;  // a failed or empty query does not bound the TTL
    out.addrs.insert(out.addrs.end(), q->addrs.begin(), q->addrs.end());
    out.ttl = std::min(out.ttl, q->ttl);
  }
  co_return out;
}

Task<Result<resolved>> systemResolver::resolve(Call call, std::string host) {
  // Named first: g++ 12 mis-copies a closure built inside a co_await expression.
  auto lookup = [host] { return base::systemLookupHost(host); };
  auto got = co_await base::blocking(call, base::lookupPool(), std::move(lookup));
  if (!got) co_return fail(ctxErr(call, got.error()));
  if (got->code != 0)
    co_return fail(base::errorf("lookup {}: {}", host, base::lookupText(got->code)));
  resolved out;
  out.ttl = kSystemTTL;
  // IPv4-mapped IPv6 addresses are turned into IPv4, and the stable partition then puts every IPv4
  // address first while keeping the order within each family.
  for (const auto& a : got->addrs) out.addrs.push_back(a.unmap());
  std::stable_partition(out.addrs.begin(), out.addrs.end(),
                        [](const base::Addr& a) { return a.is4(); });
  if (out.addrs.empty()) co_return fail(ErrNoAddresses());
  co_return out;
}

// ---- the cache ----

struct bootstrap::entry {
  addrList addrs;             // empty or null until a refresh succeeds
  base::TimePoint expires{};  // addrs fresh until then
  Error err;                  // of the last failed refresh
  base::TimePoint failUntil{};
  std::optional<Call> pending;  // ends when the refresh that runs ends
};

struct bootstrap::state {
  std::vector<bootResolverPtr> servers;
  base::Duration timeout;
  std::function<base::TimePoint()> now;
  std::mutex mu;  // entries and every entry's fields; never held while a server is asked
  std::unordered_map<std::string, std::shared_ptr<entry>, nameHash, std::equal_to<>> entries;

  Task<Result<resolved>> resolve(Call call, std::string host) const;
};

bootstrap::bootstrap(std::vector<bootResolverPtr> servers, base::Duration timeout,
                     std::function<base::TimePoint()> now)
    : st_(std::make_shared<state>()) {
  st_->servers = std::move(servers);
  st_->timeout = timeout;
  st_->now = std::move(now);
}

bootstrap::~bootstrap() = default;

void bootstrap::close() {
  // Closes every server; the cache entries stay.
  for (const auto& s : st_->servers) s->close();
}

Task<Result<resolved>> bootstrap::resolve(Call call, std::string host) {
  return st_->resolve(std::move(call), std::move(host));
}

Task<Result<resolved>> bootstrap::state::resolve(Call call, std::string host) const {
  std::vector<Error> errs;
  for (size_t i = 0; i < servers.size(); ++i) {
    const auto& server = servers[i];
    // left counts this server and every one after it.
    size_t left = servers.size() - i;
    Result<resolved> r;
    // With a deadline and more than one server left, this server gets an equal share of the
    // remaining time: 9 s left for 3 servers gives it 3 s, and the last server gets all that
    // remains. Without a deadline each server gets the whole call.
    if (auto d = call.deadline(); d && left > 1) {
      auto [share, cancel] =
          call.withTimeout((*d - base::Clock::now()) / static_cast<int64_t>(left));
      r = co_await server->resolve(share, host);
      // Releases the share's timer as soon as the server has answered.
      cancel();
    } else {
      r = co_await server->resolve(call, host);
    }
    if (r) co_return r;
    // Each failure is prefixed with the server's name; all of them are joined when no server
    // answers.
    errs.push_back(base::wrapf(r.error(), "{}", server->name()));
    // Once the caller's call has ended, the remaining servers are not asked.
    if (call.done()) break;
  }
  co_return fail(base::join(errs));
}

Task<Result<addrList>> bootstrap::lookup(Call call, std::string_view host) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<entry> e;
  Call signal;
  Call::CancelFn raise;
  addrList stale;
  {
    std::lock_guard lock(st_->mu);
    auto it = st_->entries.find(host);
    if (it == st_->entries.end()) {
      // An entry is created on a host's first lookup; nothing here removes entries.
      it = st_->entries.emplace(std::string(host), std::make_shared<entry>()).first;
    }
    e = it->second;
    base::TimePoint t = st_->now();
    bool known = e->addrs && !e->addrs->empty();
    if (known && t < e->expires) co_return e->addrs;
    // A failure is repeated without asking again until failUntil, but only while no addresses are
    // known.
    if (!known && t < e->failUntil) co_return fail(e->err);
    // Only the caller that finds no pending refresh gets raise and starts one; every later caller
    // shares the same signal.
    if (!e->pending) {
      std::tie(signal, raise) = Call().withCancel();
      e->pending = signal;
    }
    signal = *e->pending;
    // Known but expired addresses are copied so they can be returned while the refresh runs.
    if (known) stale = e->addrs;
  }
  if (raise) {
    // Started outside the lock, which the refresh takes when it ends (perhaps at once). A
    // call of its own, so that no caller's end stops it.
    auto [limited, release] = tasks_.call().withTimeout(st_->timeout);
    tasks_.spawn(ex, "bootstrap refresh",
                 refresh(st_, std::string(host), e, std::move(raise), limited, release));
  }
  // Stale addresses are returned at once; only a caller with nothing known waits.
  if (stale) co_return stale;
  // Wait for the refresh or the caller's end, whichever comes first.
  auto [either, stop] = call.withCancel();
  auto hook = signal.onCancel(ex, stop);
  (void)co_await either.wait();
  hook.reset();
  stop();
  // The signal not having fired means the caller ended first; its own error is reported, or
  // cancellation when it has none.
  if (!signal.done()) co_return fail(ctxErr(call, call.err() ? call.err() : base::ErrCanceled()));
  std::lock_guard lock(st_->mu);
  // After the refresh the entry is read under the lock, so the waiter sees what the refresh
  // stored.
  if (e->addrs && !e->addrs->empty()) co_return e->addrs;
  co_return fail(e->err);
}

Task<void> bootstrap::refresh(std::shared_ptr<state> st, std::string host, std::shared_ptr<entry> e,
                              Call::CancelFn raise, Call call, Call::CancelFn release) {
  bool answered = false;
  // However the refresh ends, a fault or its loop's end included, its waiters wake.
  base::ScopeExit wake([&] {
    {
      std::lock_guard lock(st->mu);
      e->pending.reset();
      // Makes sure waiters have an error to fail with when the refresh ends without storing an
      // answer and no earlier error exists.
      if (!answered && !e->err) e->err = Error::New("bootstrap refresh ended without an answer");
    }
    // Fired after the lock is released and after pending is cleared, so a woken waiter can take
    // the lock and a new lookup starts a fresh refresh.
    raise();
    release();
  });
  auto r = co_await st->resolve(call, host);
  std::lock_guard lock(st->mu);
  answered = true;
  // Taken after the answer, so expiry and hold times count from when the answer arrived.
  base::TimePoint t = st->now();  // after the answer
  if (!r) {
    e->err = r.error();
    e->failUntil = t + kFailureHold;
    // On failure, known addresses are kept and treated as fresh for kFailureHold more, so callers
    // keep getting them and no refresh is tried until then.
    if (e->addrs && !e->addrs->empty()) e->expires = t + kFailureHold;
  } else {
    // The TTL is clamped to the range kMinTTL to kMaxTTL before the expiry is set.
    uint32_t ttl = std::clamp(r->ttl, kMinTTL, kMaxTTL);
    e->addrs = std::make_shared<const std::vector<base::Addr>>(std::move(r->addrs));
    e->err = Error();
    e->failUntil = base::TimePoint{};
    e->expires = t + std::chrono::seconds(ttl);
  }
}

Result<bootstrapPtr> newBootstrap(const std::vector<std::string>& servers, DialFunc dial,
                                  base::Duration timeout, std::function<base::TimePoint()> now) {
  // An empty server list is refused.
  if (servers.empty()) return fail("no bootstrap servers");
  // One dialer is shared by every upstream built below.
  auto d = std::make_shared<dialer>();
  d->dial = std::move(dial);
  std::vector<bootResolverPtr> out;
  for (const auto& text : servers) {
    auto s = parseBootstrapServer(text);
    // The error names the server text that failed to parse.
    if (!s) return fail(base::wrapf(s.error(), "bootstrap {}", base::quote(text)));
    if (s->system) {
      out.push_back(std::make_shared<systemResolver>());
      continue;
    }
    auto spec = std::make_shared<const upstreamSpec>(std::move(s->spec));
    UpstreamPtr u;
    // parseBootstrapServer admits only udp and tcp, so every other server here is a tcp stream
    // upstream.
    if (spec->proto == proto::udp) {
      u = std::make_shared<plainUpstream>(spec, d, timeout);
    } else {
      u = std::make_shared<streamUpstream>(spec, d, nullptr, timeout);
    }
    out.push_back(std::make_shared<dnsResolver>(std::move(u)));
  }
  return std::make_shared<bootstrap>(std::move(out), timeout, std::move(now));
}

}  // namespace orvo::dnsproxy
