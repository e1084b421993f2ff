// Stand-ins for the engine's outside world, shared by the engine's tests: a recorder of
// events and service log lines, an outbound set and its factory, a local resolver.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/control/rpc.hpp"
#include "proxy/core/engine.hpp"
#include "support/model_builders.hpp"

namespace orvo::proxy::core {

using base::Result;
using base::Status;
using base::Task;

// The engine's own steps, for the tests that drive them one by one (a friend of Engine):
// steps(e).loopCheck(d) calls the engine's loopCheck.
struct EngineProbe {
  Engine& e;
#define ORVO_ENGINE_STEP(step)               \
  template <class... A>                      \
  decltype(auto) step(A&&... args) {         \
    return e.step(std::forward<A>(args)...); \
  }
  ORVO_ENGINE_STEP(answer)
  ORVO_ENGINE_STEP(decide)
  ORVO_ENGINE_STEP(dialDirect)
  ORVO_ENGINE_STEP(hostOnly)
  ORVO_ENGINE_STEP(isLocalAddr)
  ORVO_ENGINE_STEP(lanForbidden)
  ORVO_ENGINE_STEP(logPanic)
  ORVO_ENGINE_STEP(loopCheck)
  ORVO_ENGINE_STEP(loopHeld)
  ORVO_ENGINE_STEP(loops)
  ORVO_ENGINE_STEP(passive)
  ORVO_ENGINE_STEP(probeLocalDNS)
  ORVO_ENGINE_STEP(proxyDst)
  ORVO_ENGINE_STEP(pruneLoops)
  ORVO_ENGINE_STEP(refuse)
  ORVO_ENGINE_STEP(resolve)
  ORVO_ENGINE_STEP(restoreLocked)
#undef ORVO_ENGINE_STEP
};
inline EngineProbe steps(const std::shared_ptr<Engine>& e) { return EngineProbe{*e}; }

// What the engine sent out: events with their JSON data, and service log lines.
struct Recorder {
  mutable std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::pair<std::string, std::string>> logs;

  std::vector<std::string> dataOf(std::string_view event) const {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [name, data] : events) {
      if (name == event) out.push_back(data);
    }
    return out;
  }
  std::vector<std::pair<std::string, std::string>> logLines() const {
    std::lock_guard lock(mu);
    return logs;
  }
};

// An outbound set that only records whether it was closed; nothing is dialled through it in
// these tests.
class FakeSet : public Outbounds {
 public:
  std::atomic<int> closes{0};

  Task<Result<CheckReport>> Check(base::Call, model::Proxy, std::string, bool) override {
    co_return CheckReport();
  }
  void Close() override { ++closes; }
  Task<Result<Dialed>> Dial(base::Call, std::string, std::string, std::string,
                            DialMeta) override {
    co_return base::fail("not dialled in these tests");
  }
  HealthRows Health() override { return HealthRows(); }
  Task<Result<base::PacketConnPtr>> ListenPacket(base::Call, std::string, DialMeta) override {
    co_return base::fail("not dialled in these tests");
  }
  Status Select(std::string_view, std::string_view) override { return base::ok(); }
  bool SupportsUDP(std::string_view) override { return false; }
  Task<Result<std::chrono::nanoseconds>> TestLatency(base::Call, std::string,
                                                     std::string) override {
    co_return base::fail("not measured in these tests");
  }
};

// The outbound-set factory: one FakeSet per call, or the failure it is told to give.
struct Factory {
  std::mutex mu;
  std::vector<std::shared_ptr<FakeSet>> built;
  outbound::BasePtr base;  // what the last call was given
  base::Error failWith;

  Result<OutboundsPtr> operator()(const model::Profile&, const outbound::BasePtr& b) {
    std::lock_guard lock(mu);
    base = b;
    if (failWith) return base::fail(failWith);
    built.push_back(std::make_shared<FakeSet>());
    return OutboundsPtr(built.back());
  }
  size_t count() {
    std::lock_guard lock(mu);
    return built.size();
  }
  std::shared_ptr<FakeSet> last() {
    std::lock_guard lock(mu);
    return built.back();
  }
};

// A local resolver that answers, fails, waits for its call to end or faults, as told.
class FakeResolver : public Resolver {
 public:
  enum Mode { answer, failing, hanging, faulting };
  std::atomic<Mode> mode{answer};
  std::atomic<int> lookups{0};
  std::mutex mu;
  std::string host;  // the last name looked up
  // The answers by name; any other name gets the fallback, or fails without one.
  std::map<std::string, std::vector<base::Addr>> answers;
  base::Addr fallback = base::parseAddr("17.253.144.10").value();

  // The queries Exchange was given.
  std::vector<base::dns::Message> exchanged;
  // Exchange's answer to a query; absent: the query as a response under another id, with
  // AA set and one A record of fallback for the question's name (TTL 300).
  std::function<base::dns::Message(const base::dns::Message&)> reply;

  Task<Result<base::dns::Message>> Exchange(base::Call call, base::dns::Message query) override {
    {
      std::lock_guard lock(mu);
      exchanged.push_back(query);
    }
    const Mode m = mode.load();
    if (m == hanging || m == faulting) {
      base::Error err = co_await unanswered(call, m);
      co_return base::fail(err);
    }
    if (m == failing) co_return base::fail("read udp 127.0.0.1:53: connection refused");
    if (reply) co_return reply(query);
    base::dns::Message r = query;
    r.header.id = static_cast<uint16_t>(query.header.id ^ 0xffff);
    r.header.response = true;
    r.header.authoritative = true;
    r.additionals.clear();
    if (!query.questions.empty()) {
      r.answers.push_back(base::dns::addressRecord(query.questions.front().name, 300, fallback));
    }
    co_return r;
  }
  Task<Result<std::vector<base::Addr>>> LookupIP(base::Call call, std::string name) override {
    {
      std::lock_guard lock(mu);
      host = name;
    }
    ++lookups;
    const Mode m = mode.load();
    if (m == hanging || m == faulting) {
      base::Error err = co_await unanswered(call, m);
      co_return base::fail(err);
    }
    if (m == failing) co_return base::fail("lookup " + name + ": no such host");
    std::lock_guard lock(mu);
    if (auto it = answers.find(name); it != answers.end()) co_return it->second;
    if (!fallback.isValid()) co_return base::fail("lookup " + name + ": no such host");
    co_return std::vector<base::Addr>{fallback};
  }

 private:
  // A request that gets no answer: the fault, or the end of its call.
  static Task<base::Error> unanswered(base::Call call, Mode m) {
    if (m == faulting) throw std::logic_error("resolver fault");
    co_return co_await call.wait();
  }
};

// Lets the loop run until pred holds (work finishing on the blocking pool or on the
// deadline thread comes back to the loop).
template <class Pred>
Task<void> until(Pred pred) {
  auto ex = co_await boost::asio::this_coro::executor;
  while (!pred()) co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

inline base::Addr ip(std::string_view text) { return base::parseAddr(text).value(); }

// The process lookup: processes by the port of the connection's source, and what it was
// asked.
struct FakeLookup {
  std::mutex mu;
  std::map<uint16_t, AppInfo> byPort;
  std::vector<std::string> asked;  // "network src local"

  Result<AppInfo> operator()(std::string_view network, const base::AddrPort& src,
                             const base::AddrPort& local) {
    std::lock_guard lock(mu);
    asked.push_back(fmt::format("{} {} {}", network, src.toString(), local.toString()));
    auto it = byPort.find(src.port());
    if (it == byPort.end()) return base::fail("no process owns the socket");
    return it->second;
  }
};

inline AppInfo process(int64_t pid, std::string name, std::string user) {
  AppInfo a;
  a.PID = pid;
  a.Name = name;
  a.Path = "/usr/bin/" + name;
  a.User = std::move(user);
  return a;
}

// Points the engine's events and service log lines at the recorder.
inline void recordInto(Deps& d, const std::shared_ptr<Recorder>& rec) {
  d.Emit = [rec](std::string_view event, const rpc::Value& data) {
    std::lock_guard lock(rec->mu);
    rec->events.emplace_back(event, data.raw().text);
  };
  d.Logf = [rec](std::string_view level, std::string_view text) {
    std::lock_guard lock(rec->mu);
    rec->logs.emplace_back(level, text);
  };
}

// An enabled rule for the hosts given, with its action (a proxy's or group's id in ref).
inline model::Rule hostRule(std::string id, std::string name, std::string type,
                            std::string hosts, std::string ref = "") {
  model::Rule r =
      testing::ruleRecord(std::move(id), std::move(name), std::move(type), std::move(ref));
  r.Hosts = std::move(hosts);
  return r;
}

// The default profile with remote DNS and one proxy, "Tokyo" (id "p1", SOCKS5 at
// 10.0.0.1:1080), to which the given rules come first.
inline model::Profile tokyoProfile(std::vector<model::Rule> rules) {
  model::Profile p = model::Defaults("Default");
  p.DNS.Mode = "remote";
  model::Proxy tokyo = testing::proxyRecord("p1", "socks5", "10.0.0.1", 1080);
  tokyo.Label = "Tokyo";
  p.Proxies = std::vector<model::Proxy>{tokyo};
  p.Rules->insert(p.Rules->begin(), rules.begin(), rules.end());
  return p;
}

// A request as a capture or the local port hands it to the engine.
inline Request request(std::string inbound, uint16_t srcPort, std::string host, base::Addr dst,
                       int64_t port) {
  Request r;
  r.Inbound = std::move(inbound);
  r.Src = base::AddrPort(base::parseAddr("127.0.0.1").value(), srcPort);
  r.Local = base::AddrPort(base::parseAddr("127.0.0.1").value(), 7890);
  r.Host = std::move(host);
  r.IP = std::move(dst);
  r.Port = port;
  return r;
}

// A request to host or, without one, to dst, from 127.0.0.1:srcPort.
inline Request requestTo(std::string inbound, std::string host, base::Addr dst = base::Addr(),
                         int64_t port = 443, uint16_t srcPort = 50000) {
  return request(std::move(inbound), srcPort, std::move(host), std::move(dst), port);
}

// The profile of the TCP and UDP path tests: tokyoProfile with the rules "Ads" (+.ads.test
// blocked), "Far" (+.far.test through "p1"), "NoQuic" (+.noquic.test directly) and
// "FarNoQuic" (+.farnoquic.test through "p1"), the last two blocking QUIC; rule ids are
// "id-" and the name.
inline model::Profile pathProfile() {
  auto blockingQuic = [](model::Rule r) {
    r.QUIC = "block";
    return r;
  };
  return tokyoProfile(
      {hostRule("id-Ads", "Ads", "block", "+.ads.test"),
       hostRule("id-Far", "Far", "proxy", "+.far.test", "p1"),
       blockingQuic(hostRule("id-NoQuic", "NoQuic", "direct", "+.noquic.test")),
       blockingQuic(hostRule("id-FarNoQuic", "FarNoQuic", "proxy", "+.farnoquic.test", "p1"))});
}

// The engine's log as "level text" lines.
inline std::vector<std::string> logTexts(Engine& e) {
  std::vector<std::string> out;
  for (const auto& l : e.log().Query(0, "", "", 0)) out.push_back(l.Level + " " + l.Text);
  return out;
}

// The first row the tracker lists (closed ones included), or an empty one.
inline ConnInfo lastRow(Engine& e) {
  auto rows = e.tracker().List(true);
  return rows.empty() ? ConnInfo{} : rows.front();
}

// The outbound-set factory that gives the one set it holds for every profile.
inline decltype(Deps::Outbounds) fixedOutbounds(OutboundsPtr set) {
  return [set](const model::Profile&, const outbound::BasePtr&) -> Result<OutboundsPtr> {
    return set;
  };
}

// An engine on the folder with the profile in force.
inline std::shared_ptr<Engine> engineWith(const std::string& dir, Deps d,
                                          const model::Profile& profile) {
  auto e = Engine::New(dir, std::move(d)).value();
  if (Status st = e->apply(profile); !st) throw std::runtime_error(st.error().message());
  return e;
}

}  // namespace orvo::proxy::core
