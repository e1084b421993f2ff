// The routing engine as the rest of the program sees it: the profile in force with
// everything compiled from it, the outbound set built for it, the placeholder pool, the
// tracker and the log; the ways a profile is applied, switched and restored; and the
// once-a-second housekeeping.
//
// Locks, always taken in this order: the profile-change lock (held for a whole change), then,
// briefly and never together, the state lock or the profile store's lock. Readers take the
// state lock shared only to copy one pointer to the state in force; no call leaves the engine
// while it is held, except that apply saves a replaced placeholder pool and loads the new
// one's file under it.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/call.hpp"
#include "base/clock.hpp"
#include "base/dns.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/netaddr.hpp"
#include "base/stream.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "proxy/core/decide.hpp"
#include "proxy/core/dns.hpp"
#include "proxy/core/fakeip.hpp"
#include "proxy/core/guard.hpp"
#include "proxy/core/match.hpp"
#include "proxy/core/profiles.hpp"
#include "proxy/core/sniff.hpp"
#include "proxy/core/tcp.hpp"
#include "proxy/core/tracker.hpp"
#include "proxy/core/udp.hpp"
#include "proxy/model/profile.hpp"
#include "proxy/outbound/dialer.hpp"

namespace orvo::proxy::core {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------
// The outside world

// A stream through a proxy, chain or group, and the hops it took, outermost first.
struct Dialed {
  base::StreamPtr conn;
  std::vector<std::string> route;
};

// The report of a proxy diagnostic (Outbounds::Check) and the health rows of a set's groups
// and proxies (Outbounds::Health), as JSON documents the set writes; the control methods
// answer them as they are.
using CheckReport = base::json::RawJSON;
using HealthRows = base::json::RawJSON;

// The engine's view of one outbound set, built for one profile by the factory of Deps.
// Shared: a caller that took the set just before a profile change may still use it after the
// change closed it (its dials then fail).
class Outbounds {
 public:
  virtual ~Outbounds() = default;

  // The step-by-step diagnostic of one proxy against a target; its report, or an error when
  // the diagnostic cannot run at all.
  virtual base::Task<base::Result<CheckReport>> Check(base::Call call, model::Proxy proxy,
                                                      std::string target, bool udp) = 0;
  // Releases the set (its health checks stop). Called once, when the set is replaced or the
  // engine closes.
  virtual void Close() = 0;
  // A stream to address ("host:port") through the proxy, chain or group with the id ref; an
  // id the set does not hold fails.
  virtual base::Task<base::Result<Dialed>> Dial(base::Call call, std::string ref,
                                                std::string network, std::string address,
                                                DialMeta meta) = 0;
  // The health rows of the set's groups and proxies (a JSON list).
  virtual HealthRows Health() = 0;
  // A datagram socket through the proxy or group ref.
  virtual base::Task<base::Result<base::PacketConnPtr>> ListenPacket(base::Call call,
                                                                     std::string ref,
                                                                     DialMeta meta) = 0;
  // Chooses the member of a "select" group by hand.
  virtual base::Status Select(std::string_view group, std::string_view member) = 0;
  // Whether ref can carry UDP; false for an id the set does not hold.
  virtual bool SupportsUDP(std::string_view ref) = 0;
  // One latency measurement through ref.
  virtual base::Task<base::Result<std::chrono::nanoseconds>> TestLatency(base::Call call,
                                                                         std::string ref,
                                                                         std::string url) = 0;
};
using OutboundsPtr = std::shared_ptr<Outbounds>;

// The engine's local DNS resolver.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Sends one query and returns the answer.
  virtual base::Task<base::Result<base::dns::Message>> Exchange(base::Call call,
                                                                base::dns::Message query) = 0;
  // The host's IPv4 and IPv6 addresses; an error when none can be found.
  virtual base::Task<base::Result<std::vector<base::Addr>>> LookupIP(base::Call call,
                                                                     std::string host) = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The dependencies of New. Absent functions and pointers are allowed where said.
struct Deps {
  // Builds the outbound set of a profile over the given socket layer; its error aborts the
  // apply. Absent: the engine has no outbound set.
  std::function<base::Result<OutboundsPtr>(const model::Profile& profile,
                                           const outbound::BasePtr& base)>
      Outbounds;
  // The process that owns a connection; it may block (decide runs it on the blocking pool).
  // May be absent.
  std::function<base::Result<AppInfo>(std::string_view network, const base::AddrPort& src,
                                      const base::AddrPort& local)>
      Lookup;
  // Lookup's answer when it is known at once, without blocking (decide calls it on the
  // connection's loop first, and Lookup on the blocking pool only when it gives nullopt).
  // May be absent.
  std::function<std::optional<base::Result<AppInfo>>(
      std::string_view network, const base::AddrPort& src, const base::AddrPort& local)>
      LookupAtOnce;
  // Direct sockets (its LookupHost is not used by the engine); also handed to the factory.
  outbound::BasePtr Base;
  // The local resolver. May be absent.
  ResolverPtr Resolver;
  // Sends an event (its data a JSON document) to every client of the control channel.
  // Absent: events go nowhere.
  std::function<void(std::string_view event, const base::json::RawJSON& data)> Emit;
  // Writes a line to the service log at "info", "warn" or "error". Absent: nowhere.
  std::function<void(std::string_view level, std::string_view text)> Logf;
  // The engine's own process id; 0: asked of the operating system.
  int64_t SelfPID = 0;
  // Whether a process belongs to the account the engine routes for. May be absent.
  std::function<bool(const AppInfo&)> IsOwner;
  // Checks a profile's proxies and groups before it is applied. May be absent.
  std::function<base::Status(const model::Profile&)> Validate;
};

// What an import gives the control methods.
struct Imported {
  model::Profile Profile;
  std::vector<std::string> Warnings;
  std::string Format;  // the format label
};

// What an export gives.
struct Exported {
  std::string Data;
  std::vector<std::string> Warnings;
};

// The payload of followCapture's failure: the capture could not use a changed profile, so
// the previous one is back in force. The error's text is the capture's.
struct CaptureFailed : base::ErrorPayload {};

// The service's callbacks that the control methods use; any may be absent.
struct Hooks {
  // Switches capture to "off", "tun" or "system" with the current profile.
  std::function<base::Task<base::Status>(std::string mode)> SetMode;
  // Adapts capture after a profile change; an error means the new settings cannot be used.
  std::function<base::Task<base::Status>(model::Profile previous, model::Profile current)> Apply;
  std::function<base::Result<Imported>(std::string_view data, std::string_view fileName)> Import;
  // Merges an import into the current profile: the merged profile and its warnings.
  std::function<std::pair<model::Profile, std::vector<std::string>>(model::Profile current,
                                                                    model::Profile imported)>
      Merge;
  std::function<base::Result<Exported>(model::Profile profile, std::string_view format,
                                       std::string_view platform)>
      Export;
  // Parses a list of proxies or share links: the proxies and the warnings.
  std::function<std::pair<std::vector<model::Proxy>, std::vector<std::string>>(
      std::string_view text)>
      ParseList;
  // The running applications; blocks (run it on the blocking pool).
  std::function<base::Result<std::vector<AppInfo>>()> Processes;
};

// ---------------------------------------------------------------------------------------
// Fixed tables

// Names that never get placeholder addresses: local suffixes, simple host names, reverse
// lookups, and the connectivity checks, time servers, push service and STUN server that
// must reach the real network.
const HostList& alwaysLocalNames();
// Names of public DNS-over-HTTPS services.
const HostList& encryptedDNSNames();
// The public name a browser asks for to learn whether the network lets it turn on its own
// encrypted DNS; leak protection answers it, and every name below it, "no such name".
inline constexpr std::string_view kCanaryName = "use-application-dns.net";
// Addresses of public resolver services.
bool isPublicResolver(const base::Addr& addr);
size_t publicResolverCount();

// The name under which an application is shown: its app bundle's name without ".app", else
// its process name, else its executable's file name, else "pid N", else "".
std::string displayName(const AppInfo& app);

// The first 16 addresses of each network (IPv4 first), from its network address on: the
// placeholders that are never handed out.
std::vector<base::Addr> reservedAddrs(const base::Prefix& v4, const base::Prefix& v6);

// Every proxy has an id, ids of proxies and groups are unique, and every rule's action is
// "direct", "block", or "proxy" naming one of them.
base::Status checkActions(const model::Profile& profile);

// The name the local-resolver probe looks up, and how long it may take.
inline constexpr std::string_view kProbeName = "www.apple.com";
inline constexpr std::chrono::seconds kProbeTimeout{4};

// ---------------------------------------------------------------------------------------
// Engine

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Everything derived from the profile in force, swapped as one under the state lock:
  // readers see the old state or the new one, never a mixture.
  struct State {
    std::shared_ptr<const model::Profile> profile;  // normalised
    std::shared_ptr<const Matcher> matcher;
    OutboundsPtr outs;  // null without a factory, and after Close
    std::shared_ptr<const std::vector<appPat>> exclApp;
    std::shared_ptr<const HostList> exclHst;
    std::shared_ptr<const HostList> dnsList;
    std::shared_ptr<FakeIP> fake;
  };

  // Builds the engine on the data folder and puts the active profile in force (the default
  // profile under the active name when it cannot be loaded or applied). Sends no event and
  // starts no task. Blocks on the file system.
  static base::Result<std::shared_ptr<Engine>> New(std::string dir, Deps deps);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the housekeeping on ex: a tick every second until the call ends or Close; then
  // the pool is saved once more. Returns at once.
  void Start(base::Call call, asio::any_io_executor ex);
  // Ends the engine's own tasks (the housekeeping, a local-resolver probe) and waits for
  // them, then takes the outbound set out of service, closes it and saves the pool. Any
  // loop may await it (the tasks end on their own loops); a second Close finds nothing left.
  [[nodiscard]] base::Task<void> Close();

  // A deep copy of the profile in force.
  model::Profile Profile() const;
  // Runs change on a copy of the profile in force under the profile-change lock and puts the
  // result in force (setProfileLocked). The capture hooks are not called.
  base::Task<base::Status> UpdateProfile(std::function<base::Status(model::Profile&)> change);
  // The current Wi-Fi network's name ("" for none), for the rules from the next decision on.
  void SetSSID(std::string name);
  // The capture that runs now: "", "tun" or "system".
  void SetCapturing(std::string capture);
  // The outbound set in force (may be null). Usable after a later change closed it.
  OutboundsPtr Outbounds() const;

  // ---- what the control methods and the service read and change ----

  // The state in force, taken under the shared state lock.
  std::shared_ptr<const State> state() const;
  // The profile in force; shared, never to be changed.
  std::shared_ptr<const model::Profile> cur() const;
  std::shared_ptr<FakeIP> fakePool() const;
  // "local" or "remote": the profile's DNS mode, "auto" (or any other value) following the
  // last local-resolver probe.
  std::string dnsMode() const;
  std::string ssid() const;
  std::string capturing() const;

  // The profile-change lock, held for a whole change; the *Locked operations below expect
  // it held. They block on the file system: run them on the blocking pool.
  base::AsyncMutex& profileLock() { return profMu_; }
  // Puts the profile in force under the store's active name, saves it and announces it.
  // A save failure is returned with the profile already in force.
  base::Status setProfileLocked(model::Profile profile);
  // Loads, applies and activates a stored profile, logs and announces it.
  base::Status switchProfileLocked(const std::string& name);
  // Checks, compiles and puts a profile in force without saving it; on failure nothing
  // changes (how tests and benchmarks set a profile up).
  base::Status apply(const model::Profile& profile);
  // Changes the profile in force in place of a recompile, for what the compiled parts do not
  // read (its name, a group's chosen member): change runs on a copy, which replaces the
  // profile under the state lock. Nothing is saved or announced. Returns a deep copy of the
  // changed profile.
  model::Profile editLocked(const std::function<void(model::Profile&)>& change);
  // After a change under the profile-change lock: lets the capture follow it (the Apply
  // hook, restoring the previous profile and failing with CaptureFailed when it cannot;
  // without Apply, SetMode when the capture mode changed).
  base::Task<base::Status> followCapture(Hooks hooks, model::Profile previous);

  // ---- the connection decision (decide.cpp) ----

  // "local" or "remote": how a destination name is resolved under the global mode, the
  // profile's name list and its onlyListed flag.
  std::string dnsModeFor(std::string_view host) const;
  static constexpr std::chrono::seconds kResolveTimeout{5};

  // ---- DNS answering (dns.cpp) ----

  // The answer to one query in the wire format: decoded, answered, encoded. An undecodable
  // query gives the decoder's error and no bytes; a fault while answering is contained
  // (logged with the label "DNS") and gives errInternal(). The call bounds the resolver.
  base::Task<base::Result<std::vector<uint8_t>>> HandleDNS(base::Call call,
                                                           std::vector<uint8_t> query);
  // How a name would be resolved; a name through the proxy gets its placeholder here, as a
  // query would give it.
  base::Task<Explanation> LookupExplain(base::Call call, std::string name);

  // ---- the TCP path (tcp.cpp) ----

  // A filter of addresses a dial may not reach (hostOnly for another device's client).
  using AddrCheck = std::function<bool(const base::Addr&)>;
  // Decides one TCP connection and connects it: the guards (own traffic, another device
  // aiming at this computer, the connection limit, leak and loop protection), its tracker
  // entry and log lines, then a direct dial or one through the outbound set. On success
  // the connection is the tracker's counting layer (the dialled connection itself when
  // untracked) and the handle is never null. A fault is contained: errInternal().
  base::Task<base::Result<Connected>> Connect(base::Call call, Request request);
  // Serves one captured connection to its end: sniffs its host name when that helps,
  // connects it and relays both ways; owns and closes client.
  base::Task<void> ServeTCP(base::Call call, base::StreamPtr client, Request request);
  // Connects one request of the local proxy port; closing the connection finishes its
  // tracker entry.
  base::Task<base::Result<base::StreamPtr>> DialInbound(base::Call call, Request request);

  // ---- the UDP road (udp.cpp) ----

  // Serves one captured flow (inbound "tun") to its end: decides it once, applies the
  // guards and relays its datagrams directly or through a proxy until it has been idle for
  // kUDPIdle or either side ends. Owns and closes conn. A fault ends the flow alone.
  base::Task<void> HandleUDP(base::Call call, UDPConnPtr conn, Request request);
  // The datagram socket of one SOCKS5 association of the local proxy port: every decision
  // and dial runs under call, its tasks on ex.
  PacketRouterPtr NewPacketRouter(base::Call call, asio::any_io_executor ex, Request request);
  // The connect time-out when the profile sets none, and how long sniffing waits.
  static constexpr std::chrono::seconds kDefaultConnectTimeout{15};
  static constexpr std::chrono::milliseconds kSniffLimit{300};

  // ---- the engine's parts ----

  // The fault boundary of one unit (a connection, flow or query; kind "TCP", "UDP" or
  // "DNS"): runs body; a fault leaving it is stopped here, logged (logPanic), and then after
  // runs, whose own fault is dropped without a line. True when body faulted. Only that unit
  // ends; the engine and the other units go on. A body ended by its cancellation (the
  // awaiting coroutine was cancelled) is no fault: nothing is logged, after does not run.
  base::Task<bool> catchFault(std::string kind, base::Task<void> body);
  base::Task<bool> catchFault(std::string kind, base::Task<void> body, std::function<void()> after);
  const Deps& deps() const { return deps_; }
  ProfileStore& store() { return *store_; }
  Tracker& tracker() { return tracker_; }
  core::Log& log() { return log_; }
  resolveCache& lookups() { return resolveC_; }
  // The number of closed rows the tracker keeps and of passive DNS addresses.
  static constexpr int64_t kKeepClosed = 500;
  static constexpr size_t kPassiveDNS = 50000;

 private:
  // The local port's datagram router decides and dials through the engine's own steps.
  friend class PacketRouter;
  // Tests and benchmarks drive the engine's own steps one by one through it.
  friend struct EngineProbe;

  // ---- profile changes ----

  // Puts a previous profile back after the capture could not follow a change; failures are
  // only logged.
  void restoreLocked(const model::Profile& profile);

  // ---- the connection decision (decide.cpp) ----

  // The decision for one connection or flow: its owning process (not looked up for another
  // device's client), its host name and address (a placeholder turned back into its name,
  // a known real address named by the passive DNS memory, an address written as a host
  // taken as the address), then the fixed decision for another account's process or an
  // excluded application or host, else the rule that matches, with the name resolved first
  // when a rule looks at addresses and the name is resolved locally. Never fails: a failed
  // process lookup or resolution only leaves a field empty. Reads the state in force once.
  base::Task<decision> decide(base::Call call, Request request);
  // The host's addresses from the lookup cache, else from the local resolver (at most
  // kResolveTimeout), which are then cached and recorded in the passive DNS memory. Fails
  // with "no local resolver" without one; the resolver's error passes unchanged.
  base::Task<base::Result<std::vector<base::Addr>>> resolve(base::Call call, std::string host);
  // What a proxy is asked to reach for a decision: the host name when it is resolved
  // remotely; else an address (the decision's, or the first the local resolver gives) in
  // text form together with that address; the bare name when it cannot be resolved. The
  // decision is read before the first suspension.
  base::Task<std::pair<std::string, base::Addr>> proxyDst(base::Call call, const decision& d);
  // Whether the connection belongs to another account's process and is therefore not
  // routed: only with IsOwner, without the profile's otherUsers, never for another
  // device's client; a TUN connection whose process is unknown counts as another
  // account's.
  bool notOwner(const Request& request, const AppInfo& app, const model::Profile& profile) const;

  // ---- DNS answering (dns.cpp) ----

  // The reply to a decoded query: refused unless it holds one question; reverse lookups of
  // placeholders and, with leak protection, the canary name answered "no such name"; a name
  // reached through the proxy answered from the pool (A, AAAA), empty (SVCB, HTTPS, AAAA
  // under an "ipv6" "block") or refused (other types with blockNonAddress); everything
  // else passed to the resolver as received, under kExchangeTimeout, its answer kept but
  // for the id and its addresses recorded for the query name.
  base::Task<base::dns::Message> answer(base::Call call, base::dns::Message query);
  // Adds "<name> : <how>" at "verbose" when the log admits it.
  void logDNS(std::string_view name, std::string_view how);

  // ---- guards (guard.cpp) ----

  // The two lines of a caught fault: the service log gets the fault and the stack, the
  // engine's log that the connection was closed. The stack is the current one, or for a
  // PanicError the one it carries.
  void logPanic(std::string_view kind, std::exception_ptr fault);
  void logPanic(std::string_view kind, const base::Error& err);
  // Whether the destination of a decision's input is this computer itself, which other
  // devices may not reach: a host-only address or a name of the loopback.
  bool lanForbidden(const matchInput& input);
  // Whether the address reaches only this computer: loopback, unspecified, link-local,
  // link- or interface-local multicast, 0.0.0.0/8, or one of this computer's own
  // addresses. The private networks of the LAN are not.
  bool hostOnly(const base::Addr& addr);
  // Whether the address is one of this computer's own, from a snapshot of the interfaces
  // that is listed again once it is older than kLocalAddrsLife.
  bool isLocalAddr(const base::Addr& addr);
  // Records a refused connection or flow (a row opened and finished as "blocked" with the
  // reason as its error) and logs "<target>[ UDP] blocked: <reason>" at level when the log
  // admits it.
  void refuse(std::string_view reason, std::string_view level, ConnInfo row);
  // Whether a hold is in force for the decision's application or target.
  bool loopHeld(const decision& d);
  // Whether the connection is a loop: the application is the local proxy server of one of
  // the profile's loopback proxies (held 600 s), or its connections to the target went
  // above kBurstMax within kBurstWindow (held 60 s). Sets the hold.
  bool loopCheck(const decision& d);
  // Sets a hold under key, logs it and sends the "loop" event.
  void holdLoop(const std::string& key, std::string_view kind, std::string_view target,
                std::string_view reason, const AppInfo& app, base::Duration duration,
                bool killSwitch);
  // Drops stale counters and ended holds; the housekeeping calls it every fifth tick.
  void pruneLoops(base::TimePoint now);
  const loopTables& loops() const { return loops_; }

  // ---- the TCP path (tcp.cpp) ----

  // A direct connection to the input's address, or to the first of its host's addresses
  // that answers, through the base dialer; addresses check holds for are not dialled.
  base::Task<base::Result<base::StreamPtr>> dialDirect(base::Call call, std::string network,
                                                       int64_t port, AddrCheck check,
                                                       matchInput input);

  // ---- the UDP road (udp.cpp) ----

  // A direct UDP socket to the input's address, or to the first of its host's addresses
  // that filter allows (the first when it allows none), and that peer. Errors: "cannot
  // resolve <host>", "no destination", errLANForbidden(), the socket's own.
  base::Task<base::Result<std::pair<base::PacketConnPtr, base::PacketAddr>>> directPacket(
      base::Call call, int64_t port, AddrCheck filter, matchInput input);
  // Carries a flow's datagrams between conn and pc (written to destination) until the
  // flow ends, counting them on h's entry when there is one, and then finishes h; closes
  // both. A sending loop and one reply task, each borrowing a kUDPBuffer from the loop's
  // pool only while it moves a datagram, both touching the flow's activity; the reply task
  // waits through pc's read deadline (nextDatagram), so kUDPIdle runs on the engine clock.
  base::Task<void> relayUDP(UDPConnPtr conn, base::PacketConnPtr pc, base::PacketAddr destination,
                            HandlePtr h);

  // ---- housekeeping ----

  // One local-resolver probe (in "auto" DNS mode only), bounded by kProbeTimeout.
  base::Task<void> probeLocalDNS(base::Call call);

  const std::string& dir() const { return dir_; }
  passiveDNS& passive() { return pdns_; }

  // ---- construction and the engine's own helpers ----

  Engine(std::string dir, Deps deps, std::unique_ptr<ProfileStore> store);

  // What admit lets go on: the decision, its tracker row (not yet opened), and for another
  // device's client the filter of the addresses a dial may not reach (else empty).
  struct admission {
    decision d;
    ConnInfo row;
    AddrCheck filter;
    // Sent straight out with no further guard, tracker entry or log line: an untracked
    // decision, or a "direct" rule for the local port while the profile leaves direct
    // connections alone (HandleDirect off).
    bool direct = false;
  };
  // The steps every connection and flow takes before its own (request.Network set: "tcp" or
  // "udp"): the decision, then, in this order, the engine's own traffic refused
  // (errConnectionLoop; a captured UDP flow of its own ends without a row or a line),
  // another device aiming at this computer refused (errLANForbidden), and unless sent
  // straight out, the connection limit (TCP: "too many connections", logged) and the leak
  // protection (ErrBlocked). Each refusal is recorded as refuse does.
  base::Task<base::Result<admission>> admit(base::Call call, Request request);

  // Sends an event with data encoded as JSON; data that has no JSON form sends nothing.
  template <class T>
  void emit(std::string_view event, const T& data) const {
    if (base::Result<std::string> text = base::json::encode(data)) {
      deps_.Emit(event, base::json::RawJSON{std::move(*text)});
    }
  }
  void logf(std::string_view level, std::string_view text) const;
  void emitProfile(const std::string& name) const;
  // dnsMode and dnsModeFor under the profile of a state already taken.
  std::string dnsModeOf(const State& st) const;
  std::string dnsModeFor(const State& st, std::string_view host) const;
  // Connect without its fault boundary; what a fault must clean up is handed out through
  // the references as soon as it exists.
  base::Task<base::Result<Connected>> connect(base::Call call, Request request,
                                              base::StreamPtr& dialled,
                                              std::shared_ptr<tracked>& entry);
  // ServeTCP's two steps: openTCP sniffs the host name when that helps and connects;
  // serveTCP awaits opening, then relays, inside the fault boundary.
  base::Task<base::Result<Connected>> openTCP(base::Call call, std::shared_ptr<peekConn> conn,
                                              Request request);
  base::Task<void> serveTCP(base::StreamPtr client, std::shared_ptr<peekConn> conn,
                            base::Task<base::Result<Connected>> opening);
  // HandleDNS without its fault boundary; the result goes to out.
  base::Task<void> handleDNS(base::Call call, std::vector<uint8_t> query,
                             base::Result<std::vector<uint8_t>>& out);
  // A captured flow once open: the socket its datagrams go out through, where that socket
  // sends them, and its handle (none for a flow sent straight out).
  struct openedFlow {
    base::PacketConnPtr socket;
    base::PacketAddr dst;
    HandlePtr h;
  };
  // HandleUDP's two steps, as ServeTCP's: openUDP decides, applies the guards and opens the
  // socket inside a fault boundary of its own (nothing when the flow goes no further);
  // serveUDP awaits opening, then relays inside the fault boundary. So the flow's frames
  // that last while it relays hold neither its request nor its decision.
  base::Task<std::optional<openedFlow>> openUDP(base::Call call, UDPConnPtr conn, Request request);
  base::Task<void> serveUDP(UDPConnPtr conn, base::Task<std::optional<openedFlow>> opening);
  // openUDP without its fault boundary: the flow's handle is handed out through h once it
  // exists, and opened is set last.
  base::Task<void> openFlow(base::Call call, UDPConnPtr conn, Request request, HandlePtr& h,
                            std::optional<openedFlow>& opened);
  // One tick of the housekeeping, counted from 1.
  base::Task<void> tick(base::Call call, uint64_t n);
  static base::Task<void> housekeeping(std::shared_ptr<Engine> self, base::Call call);
  // Awaits one probe, keeping the engine alive while it runs on its own.
  static base::Task<void> runProbe(std::shared_ptr<Engine> self, base::Call call);

  const std::string dir_;
  const Deps deps_;
  const std::unique_ptr<ProfileStore> store_;

  base::AsyncMutex profMu_;
  mutable std::shared_mutex mu_;  // guards state_
  std::shared_ptr<const State> state_;

  passiveDNS pdns_;
  Tracker tracker_;
  core::Log log_;
  std::atomic<bool> localDNSOK_{true};
  std::atomic<std::shared_ptr<const std::string>> ssid_;
  std::atomic<std::shared_ptr<const std::string>> capturing_;
  resolveCache resolveC_;
  loopTables loops_;
  std::atomic<std::shared_ptr<const addrSnapshot>> localAddrs_;
  // The housekeeping and its probes; Close ends and joins them.
  base::TaskGroup tasks_;
};

}  // namespace orvo::proxy::core
