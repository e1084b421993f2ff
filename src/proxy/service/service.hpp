// The service: everything behind the control channel, built by Setup when the process
// starts and torn down when serving ends. One Service record per process holds the
// routing engine, its socket layer, the system-settings journal, the owner account and the
// capture status; every task of the service runs under its context.
//
// Locks, in this order: the engine's profile-change lock, then capMu_ (held across every
// capture change), then mu_ (the capture status only, never across a journal operation,
// a listener or capture start or stop, or a call into the engine).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/call.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/socket_stream.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"
#include "internal/engine/app.hpp"
#include "internal/rpc/rpc.hpp"
#include "internal/svc/svc.hpp"
#include "internal/sysnet/host.hpp"
#include "internal/sysnet/journal.hpp"
#include "internal/sysnet/network.hpp"
#include "proxy/core/engine.hpp"
#include "proxy/inbound/server.hpp"
#include "proxy/service/base_dialer.hpp"
#include "proxy/service/cleanup.hpp"
#include "proxy/service/outs.hpp"
#include "proxy/service/refresh.hpp"
#include "proxy/service/resolver.hpp"
#include "proxy/service/tun_glue.hpp"

namespace orvo::proxy::service {

namespace asio = boost::asio;
namespace rpc = internal::rpc;
namespace svc = internal::svc;
namespace sysnet = internal::sysnet;

// Where the service finds itself: the program's service description, the root its fixed
// paths hang off ("" for the real root) and the host of the system settings (null: this
// computer). Tests move each.
struct Place {
  svc::Spec Spec;
  std::string Root;
  std::shared_ptr<const sysnet::Host> System;

  const sysnet::Host& system() const { return System ? *System : sysnet::Local(); }
};

// The data folder of a run mode. Service mode: the service's own folder for the system
// host's OS (svc::PathsOf: "<root>/var/lib/<label>" on Linux, under "<root>/Library/
// Application Support" on macOS). Child mode: PROXY_DATA as it is when set; else
// "Orvo Proxy Manager/engine" in the user's configuration folder (macOS: "Library/
// Application Support" in HOME; Linux: XDG_CONFIG_HOME when absolute, else ".config" in
// HOME; none without HOME), else in TMPDIR, else in "/tmp". Creates nothing.
std::string DataDir(Mode mode, const Place& place);

// One reading of the network the computer is on (Wi-Fi name, default route's interface and
// gateway, kind, VPN).
using Network = sysnet::Network;

// Watches the network: reports the first reading at once, then each reading that differs
// from the last one reported (checked every interval), until the call ends. The next
// report waits until report has returned.
using NetworkWatch = std::function<base::Task<void>(
    base::Call call, base::Duration interval, std::function<base::Task<void>(Network)> report)>;

// The watch of the place's system host (sysnet::WatchNetwork): its readings reported in
// turn until the call ends.
NetworkWatch systemNetworkWatch(const Place& place);

// The capture modes: "" and "off" capture nothing, "system" opens the local proxy port and
// points the system proxy at it, "tun" runs the TUN capture with the port beside it
// (service mode only).

// Whether two profiles differ in what the running capture reads: every option (mode, port,
// LAN access, inbound sign-in, connection limit, system proxy bypass, kill switch,
// exclusions, other users, direct handling) and DNS setting (leak protection, placeholder
// ranges, IPv6 mode) but those the engine alone reads: loop detection, QUIC blocking,
// connect time-out, log level, traffic dump, and the DNS mode, lists, servers and
// non-address blocking.
bool captureChanged(const model::Profile& a, const model::Profile& b);

// The system proxy's bypass list of a profile's systemProxyBypass: its items in order, or
// when it has none "localhost", "127.0.0.1", "*.local", "169.254/16".
std::vector<std::string> bypassList(std::string_view text);

// "capturing every app needs the background service: install it from the app"
const base::Error& errTUNNeedsService();
// "changing the system proxy on macOS needs the background service"
inline constexpr std::string_view kSystemProxyNeedsService =
    "changing the system proxy on macOS needs the background service";

// The capture status: what runs and the last failures. Service::status() reads a copy.
struct captureStatus {
  std::string capture;     // the capture that runs: "", "system" or "tun"
  std::string captureErr;  // the last capture failure, "" for none
  base::ListenerPtr ln;    // the local proxy port while it is open
  std::string listenAddr;  // its address, "" when none
  std::string listenErr;   // the port's last failure
  bool sysProxy = false;   // the system proxy points at the port
  std::string sysErr;      // the last system proxy failure
  std::shared_ptr<const rpc::Value> tunState;  // reported as "tun"; replaced, never changed
};

// What Setup takes besides the frame's arguments.
struct Options {
  Place place;
  // Builds the outbound set of each profile; absent: the outbound clients over the
  // engine's base dialer (outboundsFactory).
  std::function<base::Result<core::OutboundsPtr>(const model::Profile&,
                                                 const outbound::BasePtr&)>
      outbounds;
  // Absent: systemNetworkWatch(place).
  NetworkWatch watchNetwork;
  // Opens the local proxy port ("ip:port"); absent: a TCP listener on the service's loop.
  std::function<base::Result<base::ListenerPtr>(const std::string& address)> listen;
  // The loops the local proxy port's connections are spread over, in turn; absent: the
  // service's loop carries them all. setupHook gives the frame's loops.
  std::function<asio::any_io_executor()> nextLoop;
  // Replaces the download of rule sets and subscriptions; absent: fetch.
  FetchFn fetcher;
  // The trusted roots of those downloads over HTTPS; absent: the system's.
  std::shared_ptr<const base::CertPool> roots;
  // The TUN capture's neighbours; absent members are this computer's.
  TUNSeams tunSeams;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  static constexpr std::chrono::seconds kWatchInterval{5};

  Service(Mode mode, std::string dir, std::shared_ptr<rpc::Server> server, base::Call parent,
          asio::any_io_executor ex);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The service log: "[level] text" through the server's line logger.
  void logf(std::string_view level, std::string_view text) const;

  // Switches the capture to mode with the active profile's settings, under capMu_; the
  // failure is recorded in captureErr and logged, and returned. A "system" capture whose
  // system proxy cannot be set stays with its port open.
  base::Task<base::Status> setMode(std::string mode);
  // After a profile change (the engine's profile-change lock held): restarts the capture
  // when the capture settings changed, falling back to the old profile's capture when the
  // new one fails (the error is returned). When nothing ran because the old profile's
  // capture had already failed, a new failure is only recorded.
  base::Task<base::Status> apply(model::Profile old, model::Profile next);
  // The capture status report that "status.get" merges into its result.
  std::map<std::string, rpc::Value> state();
  // Stops whatever capture runs and clears the capture status (the failure texts stay);
  // capMu_ must be held. The port's serving call is cancelled before its listener closes,
  // so only a port that ends on its own reaches listenerDied.
  base::Task<void> stopCapture();

  // The local proxy port's log: lines about failed dials (with "\u2192") go to the
  // engine's log at "verbose", the others to the service log at "info".
  void inboundLogf(std::string_view line);
  // The local proxy port's serving ended with err while it was meant to run: under capMu_,
  // when ln is still the port, the port's status is cleared, a "system" capture ends with
  // its failure recorded and the system proxy is restored.
  base::Task<void> listenerDied(base::ListenerPtr listener, base::Error err);

  // Starts a task of the service: it runs under the service context on the service's loop,
  // and the teardown waits for it to end before the engine closes.
  void spawn(std::string name, base::Task<void> task);
  // Stops the capture, cancels the service context, waits for the service's tasks and
  // closes the engine. Runs once.
  base::Task<void> teardown();
  // Ends the service context (a Setup that fails after making it).
  void cancel() { tasks_.cancelAll(); }

  // A capture that failed and is not running is started again after a network change.
  base::Task<void> retryCapture();
  base::Task<void> watchNetwork(NetworkWatch watch);
  // One interface reported by the running tunnel's watch (call is the watch's): the base
  // dialer's sockets, the tunnel and the resolver's servers follow it and tunState is
  // renewed. Nothing is changed under mu_ once tunStop_ is cleared or call has ended, so a
  // stop is never undone by a late report.
  base::Task<void> tunChanged(base::Call call, runningTunnelPtr t, addrFilter ours,
                              tun::Iface iface);

  // ---- set once by Setup ----
  const Mode mode;
  const std::string dir;
  const std::shared_ptr<rpc::Server> rpc;
  std::shared_ptr<core::Engine> eng;
  outbound::BasePtr base;
  core::ResolverPtr res;  // the engine's resolver, over the base dialer
  std::shared_ptr<sysnet::Journal> journal;
  std::shared_ptr<owner> own;
  std::shared_ptr<baseDialer> dialer;  // base, as the capture changes it
  std::shared_ptr<resolver> dns;       // res, as the capture changes it
  // Closes the outbound sets the engine lets go; the teardown waits for it.
  std::shared_ptr<setCloser> closer;
  const asio::any_io_executor ex;  // the loop of the service's tasks
  // Opens the local proxy port ("ip:port"); absent: a TCP listener on ex.
  std::function<base::Result<base::ListenerPtr>(const std::string& address)> listen;
  // The loops of the port's connections; absent: ex.
  std::function<asio::any_io_executor()> nextLoop;
  // The download of rule sets and subscriptions (absent: fetch) and fetch's trusted roots
  // (absent: the system's).
  FetchFn fetcher;
  std::shared_ptr<const base::CertPool> roots;
  // The TUN capture's neighbours (Options::tunSeams); Setup fills the absent ones.
  TUNSeams tunSeams;

  // Downloads url with fetcher when set, else with fetch over base and res.
  base::Task<base::Result<downloaded>> download(base::Call call, std::string url, std::string etag);

  // ---- the capture status ----
  // A copy of the capture status, read under mu_.
  captureStatus status() const;
  // The writers of the status that the capture's steps share (tests put the service into
  // a state with them); each holds mu_ alone.
  // The capture that runs is name ("", "system" or "tun"); the engine learns it after.
  void setCapture(const std::string& name);
  // The local proxy port is open: listener at address, its serving ended by cancel.
  void portOpened(base::ListenerPtr listener, std::string address, std::function<void()> cancel);
  // The system proxy points at the port.
  void systemProxySet();
  // The TUN capture runs: stop ends it (its watch first, then the tunnel; the close's
  // result), report is its "tun" report.
  void tunStarted(std::function<base::Task<base::Status>()> stop,
                  std::shared_ptr<const rpc::Value> report);

  // The service context: every task of the service runs under it.
  const base::Call& ctx() const { return tasks_.call(); }

 private:
  // Under capMu_: the resolver takes the profile's servers, the capture stops, the capture
  // of mode starts; the failure is recorded in captureErr, logged and returned.
  base::Task<base::Status> switchCapture(std::string mode, model::Profile profile);
  base::Task<base::Status> startCapture(std::string mode, model::Profile profile);
  // The TUN capture of the profile (capMu_ held): the physical interface, the base dialer's
  // sockets bound to it, the resolver on its network's servers, the tunnel started with a
  // tunHandler, then tunStarted and the interface watch started. A failure leaves no
  // socket binding and the resolver's capture off.
  base::Task<base::Status> startTUN(model::Profile profile);
  // Opens the local proxy port of the profile and starts serving it: inbound::Serve in a
  // service task under a child call of the service context (portOpened's cancel ends it),
  // with an inboundHandler for the port.
  base::Status startListener(const model::Profile& profile);
  // Points the system proxy at the port (service mode) through Journal::SetSystemProxy on
  // the blocking pool, with bypassList of the profile's bypass; child mode only notes why
  // not.
  base::Task<base::Status> applySystemProxy(model::Profile profile);
  // Restores the system proxy from the journal under a 60 s limit of its own; a failure
  // is logged.
  base::Task<void> restoreSystemProxy();
  // The TUN capture's report when it could not start: err's text.
  void setTUNFailed(const base::Error& err);

  base::AsyncMutex capMu_;  // held across every capture change
  mutable std::mutex mu_;   // guards the three below
  captureStatus status_;
  std::function<void()> lnCancel_;                     // ends the port's serving
  std::function<base::Task<base::Status>()> tunStop_;  // stops the running TUN capture

  base::TaskGroup tasks_;
  bool tornDown_ = false;
};

// Builds the service (see the file's comment): the data folder (DataDir), the journal
// (replayed in service mode), the base dialer and the resolver over it (given the profile's
// DNS servers once the engine is built), the owner, the engine and its control methods,
// "capture.restart", the engine's housekeeping, the network watch and the active profile's
// capture. A failure before the engine exists leaves no task behind.
base::Task<base::Result<std::shared_ptr<Service>>> Setup(base::Call call,
                                                         std::shared_ptr<rpc::Server> server,
                                                         Mode mode, Options options);

// The frame's setup hook over Setup; its teardown is the service's.
internal::engine::SetupFn setupHook(Options options);

}  // namespace orvo::proxy::service
