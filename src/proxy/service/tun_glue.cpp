// The TUN capture of the service: startTUN, its stop, the interface watch and the pieces
// they are made of (tun_glue.hpp).
#include "proxy/service/tun_glue.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/file.hpp"
#include "base/platform.hpp"
#include "proxy/service/service.hpp"
#include "proxy/tun/bind.hpp"
#include "proxy/tun/watch.hpp"

namespace orvo::proxy::service {

using base::Call;
using base::Result;
using base::Status;
using base::Task;

namespace {

// The tunnel's fixed own ranges besides the profile's placeholder ranges.
const base::Prefix& tunnelRange4() {
  // Parsed once on first use and kept for the life of the process; a function-local static makes
  // that first initialisation thread-safe.
  static const base::Prefix p = *base::parsePrefix("198.18.0.0/15");
  return p;
}
const base::Prefix& tunnelRange6() {
  static const base::Prefix p = *base::parsePrefix("fdfe:dcba:9876::/64");
  return p;
}

// The single-address prefix of a, unmapped and without its zone.
base::Prefix singleAddress(const base::Addr& a) {
  const base::Addr plain = a.withZone("").unmap();
  return base::Prefix(plain, plain.bitLen());
}

// tunInfo never sets running, so every report it builds says true.
struct tunReport {
  bool running = true;
  std::string interface;
  std::string physical;
  std::string gateway;
  std::string error;
  std::vector<std::string> warnings;
};

// A field visitor: f first gets the type's name, then each member under its report key. The same
// function serves any F that offers name() and a call operator.
template <class F>
void jsonFields(F& f, tunReport& r) {
  f.name("service.tunReport");
  f("running", r.running);
  f("interface", r.interface);
  f("physical", r.physical);
  f("gateway", r.gateway);
  f("error", r.error);
  f("warnings", r.warnings);
}

// Takes the watch down, then the tunnel.
Task<Status> stopTunnel(std::function<void()> stopWatch, runningTunnelPtr t) {
  // The watch's call is cancelled first, so a tunChanged still in flight sees call.done() and
  // applies no dialer or DNS update while the tunnel closes.
  stopWatch();
  Status closed = co_await t->Close();
  co_return closed;
}

// The interface watch of a running tunnel: every interface reported goes to tunChanged
// while the service lives, until call ends.
Task<void> watchTunnel(std::weak_ptr<Service> weak, Call call, runningTunnelPtr t, addrFilter ours,
                       tun::ifaceLookup lookup) {
  auto ex = co_await asio::this_coro::executor;
  // The group is bound to call. The poller started in it is cancelled and joined below, so it
  // never outlives this coroutine.
  base::TaskGroup group(call);
  std::shared_ptr<base::Channel<tun::Iface>> reports =
      tun::watchInterfaces(group, ex, kTUNWatchInterval, std::move(lookup));
  for (;;) {
    // Receiving fails once call is cancelled or the channel ends, and that ends the watch.
    Result<tun::Iface> next = co_await reports->receive(call);
    if (!next) break;
    // Only a weak pointer is held, so the watch does not keep the Service alive; each report locks
    // it just for one tunChanged.
    std::shared_ptr<Service> self = weak.lock();
    if (!self) break;
    // Started before the await: an Iface is an aggregate (see docs/ARCHITECTURE.md).
    Task<void> following = self->tunChanged(call, t, ours, std::move(*next));
    // Reports are handled one at a time: the next one is not received until this tunChanged
    // finishes, so rebinds never overlap.
    co_await std::move(following);
  }
  group.cancelAll();
  co_await group.join();
}

}  // namespace

// ---- the pieces ----

addrFilter ownResolvers(const base::Prefix& fake4, const base::Prefix& fake6) {
  return [fake4, fake6](const base::Addr& a) {
    const base::Addr u = a.withZone("").unmap();
    return fake4.contains(u) || fake6.contains(u) || tunnelRange4().contains(u) ||
           tunnelRange6().contains(u);
  };
}

Task<std::vector<base::Prefix>> exclusions(Call call, core::ResolverPtr res,
                                           model::Profile profile) {
  std::vector<base::Prefix> out;
  // An absent proxy list yields no exclusions.
  for (const model::Proxy& proxy : profile.Proxies.value_or(std::vector<model::Proxy>{})) {
    // A literal IP host needs no lookup.
    if (auto a = base::parseAddr(proxy.Host)) {
      out.push_back(singleAddress(*a));
      continue;
    }
    // Without a resolver, host names are skipped and add nothing.
    if (!res) continue;
    // Each name gets its own limit derived from call. Lookups run one after another, so three
    // names can take up to three times kExclusionLookupLimit. cancel releases the timer as soon as
    // the lookup returns.
    auto [limited, cancel] = call.withTimeout(kExclusionLookupLimit);
    Result<std::vector<base::Addr>> found = co_await res->LookupIP(limited, proxy.Host);
    cancel();
    // A failed or timed-out lookup drops this proxy. A successful one excludes every address it
    // returned.
    if (!found) continue;
    for (const base::Addr& a : *found) out.push_back(singleAddress(a));
  }
  co_return out;
}

tun::Config tunConfig(const model::Profile& profile, const base::Prefix& fake4,
                      const base::Prefix& fake6, const tun::Iface& phys,
                      std::vector<base::Prefix> exclude, std::string journalPath,
                      base::LineLogger logf) {
  tun::Config c;
  const base::Prefix range4 = fake4.masked();
  c.Addr4 = base::Prefix(range4.addr().next(), range4.bits());
  c.Exclude = std::move(exclude);
  c.DNSHijack = profile.DNS.LeakProtection;
  c.SetSystemDNS = true;
  c.StrictRoute = profile.Options.KillSwitch;
  // Without a valid IPv6 gateway there is no IPv6 way out, so IPv6 is blocked even when the
  // profile allows it.
  c.BlockIPv6 = profile.DNS.IPv6 == "block" || !phys.Gateway6.isValid();
  c.FakeIPv4 = range4;
  c.FakeIPv6 = fake6.masked();
  c.JournalPath = std::move(journalPath);
  c.Logf = std::move(logf);
  return c;
}

// iface is taken from the caller rather than t.Physical(), so tunChanged can report the interface
// it has just rebound to.
rpc::Value tunInfo(const runningTunnel& t, const std::string& errorText, const tun::Iface& iface) {
  tunReport r;
  r.interface = t.Name();
  r.physical = iface.Name;
  r.gateway = iface.Gateway4.toString();
  r.error = errorText;
  r.warnings = t.Stats().Warnings;
  return rpc::Value(r);
}

// ---- the handler ----

void udpSession::Close() { (void)s_->Close(); }

Task<Result<size_t>> udpSession::ReadPacket(asio::mutable_buffer buf) {
  // The span views the caller's buffer directly; the session's Read result is passed back
  // unchanged.
  std::span<uint8_t> into(static_cast<uint8_t*>(buf.data()), buf.size());
  co_return co_await s_->Read(into);
}

Task<Result<size_t>> udpSession::WritePacket(asio::const_buffer buf) {
  std::span<const uint8_t> from(static_cast<const uint8_t*>(buf.data()), buf.size());
  // The session's Write is not awaited; its result is returned at once.
  co_return s_->Write(from);
}

core::Request tunHandler::request(std::string network, const tun::Meta& meta) {
  core::Request r;
  r.Network = std::move(network);
  r.Inbound = "tun";
  // The captured destination is both the local endpoint and the target the engine routes to.
  r.Src = meta.Src;
  r.Local = meta.Dst;
  r.IP = meta.Dst.addr();
  r.Port = meta.Dst.port();
  return r;
}

Task<Result<std::vector<uint8_t>>> tunHandler::HandleDNS(Call call, std::vector<uint8_t> query,
                                                         tun::Meta) {
  // The query runs under the tunnel's per-query call, not call_; meta is not used.
  co_return co_await eng_->HandleDNS(std::move(call), std::move(query));
}

// Not coroutines: the engine's task is the whole of the connection's or flow's, with no frame
// of this handler's kept for its life.
Task<void> tunHandler::HandleTCP(base::StreamPtr conn, tun::Meta meta) {
  // call_ is the service's call given at construction, so every connection is bounded by the
  // service rather than by the tunnel's start.
  return eng_->ServeTCP(call_, std::move(conn), request("tcp", meta));
}

Task<void> tunHandler::HandleUDP(tun::UDPSessionPtr session, tun::Meta meta) {
  // The flow owns the session, and the engine sees it only as a UDPConn.
  core::UDPConnPtr flow = std::make_shared<udpSession>(std::move(session));
  return eng_->HandleUDP(call_, std::move(flow), request("udp", meta));
}

// ---- the capture ----

Task<Status> Service::startTUN(model::Profile profile) {
  const Call call = ctx();
  // The physical-interface lookup blocks, so base::blocking runs it off the event loop. The seam
  // and call are captured by value.
  auto lookup = [find = tunSeams.physical, call] { return find(call); };
  Result<tun::Iface> phys = co_await base::blocking(call, std::move(lookup));
  if (!phys)
    co_return base::fail(base::errorf("no network connection to capture: {}", phys.error()));

  Result<base::Prefix> fake4 = base::parsePrefix(profile.DNS.FakeIPv4);
  // fake6 is parsed only when fake4 succeeded; otherwise it carries fake4's error. The message
  // then names whichever range failed first.
  Result<base::Prefix> fake6 = fake4 ? base::parsePrefix(profile.DNS.FakeIPv6) : fake4;
  if (!fake4 || !fake6) {
    co_return base::fail(base::errorf("placeholder range: {}", (fake4 ? fake6 : fake4).error()));
  }
  const addrFilter ours = ownResolvers(*fake4, *fake6);

  auto readDNS = [read = tunSeams.dns.systemDNS, call] { return read(call); };
  Result<sysnet::SystemDNS> sysDNS = co_await base::blocking(call, std::move(readDNS));
  std::vector<std::string> servers;
  // A failed read of the system DNS is not fatal: servers just stays empty.
  if (sysDNS) servers = filterServers(sysDNS->Defaults, ours);

  // This is set before the tunnel takes the routes, so the engine's own sockets already leave by
  // phys when capture begins.
  dialer->setControl(tun::Control(*phys));
  dns->capture(true, std::move(servers));

  Task<std::vector<base::Prefix>> excluding = exclusions(call, res, profile);
  std::vector<base::Prefix> exclude = co_await std::move(excluding);
  std::weak_ptr<Service> weak = weak_from_this();
  // The logger holds only a weak pointer, so the tunnel does not keep the service alive; lines
  // after the service is gone are dropped.
  base::LineLogger tunLog = [weak](std::string_view line) {
    if (auto self = weak.lock()) self->logf("info", line);
  };
  tun::Config cfg = tunConfig(profile, *fake4, *fake6, *phys, std::move(exclude),
                              base::joinPath({dir, std::string(kTUNJournal)}), std::move(tunLog));
  auto handler = std::make_shared<tunHandler>(eng, call);
  Task<Result<runningTunnelPtr>> starting =
      tunSeams.start(call, std::move(handler), std::move(cfg));
  Result<runningTunnelPtr> started = co_await std::move(starting);
  if (!started) {
    // Undoes the dialer binding and DNS capture set above, so a failed start leaves neither in
    // place.
    dialer->setControl(nullptr);
    dns->capture(false, {});
    co_return base::fail(base::errorf("could not start capturing: {}", started.error()));
  }
  runningTunnelPtr t = *started;

  // A child of call: stopWatch cancels only the watch, while call stays live for the handler's
  // connections.
  std::pair<Call, std::function<void()>> watch = call.withCancel();
  const Call watching = watch.first;
  // stop is what later ends this capture, watch first, then the tunnel.
  std::function<Task<Status>()> stop = [stopWatch = watch.second, t] {
    return stopTunnel(stopWatch, t);
  };
  // The first report has no error text.
  auto report = std::make_shared<const rpc::Value>(tunInfo(*t, "", *phys));
  tunStarted(std::move(stop), std::move(report));
  // The watch gets the weak pointer and the physical-interface seam it polls through.
  spawn("tun interface watch", watchTunnel(weak, watching, t, ours, tunSeams.physical));
  co_return base::ok();
}

Task<void> Service::tunChanged(Call call, runningTunnelPtr t, addrFilter ours, tun::Iface iface) {
  {
    std::lock_guard lock(mu_);
    // The dialer moves to the new interface only while tunStop_ is set and the watch's call is
    // live, checked under mu_.
    if (tunStop_ && !call.done()) dialer->setControl(tun::Control(iface));
  }
  std::string errorText;
  Task<Status> rebinding = t->Rebind(call, iface);
  Status rebound = co_await std::move(rebinding);
  // A failed rebind is logged and reported but not fatal; the watch goes on with the next report.
  if (!rebound) {
    errorText = rebound.error().message();
    logf("warn", "network change: " + errorText);
  }
  auto find = [call, ours, iface, env = tunSeams.dns] {
    return physicalDNS(call, ours, iface, env);
  };
  // A failed DNS read leads to an empty server list below.
  Result<std::vector<std::string>> servers = co_await base::blocking(call, std::move(find));
  // The report is built before the lock is taken.
  auto report = std::make_shared<const rpc::Value>(tunInfo(*t, errorText, iface));
  std::lock_guard lock(mu_);
  // Checked again after the awaits, since a stop may have come meanwhile; then neither DNS nor
  // status is changed.
  if (!tunStop_ || call.done()) co_return;
  dns->capture(true, servers ? std::move(*servers) : std::vector<std::string>{});
  status_.tunState = std::move(report);
}

}  // namespace orvo::proxy::service
