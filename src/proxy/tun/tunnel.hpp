// A running TUN capture: the device, its host changes (through the change log), the packet
// stack with its listeners, and the physical interface the tunnel's exclusions and the
// engine's own sockets leave through. Start brings it up in order and takes everything back
// when a step fails; Rebind follows a new physical interface; Close takes the host back
// once, whoever calls it.
//
// The operating system's side is one `platform` record: the device, its index, the
// listeners, the physical-interface lookup, the pinger, the program's path, the optional
// strict-routing hook and the stack's work loops. hostPlatform() is the record of the system
// this binary was built for (Linux: /dev/net/tun; a system without a device here says what
// it lacks); tests hand a record of their own to Start.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/call.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "base/runner.hpp"
#include "base/socket_stream.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"
#include "proxy/tun/config.hpp"
#include "proxy/tun/device.hpp"
#include "proxy/tun/icmp.hpp"
#include "proxy/tun/journal.hpp"
#include "proxy/tun/physif.hpp"
#include "proxy/tun/plan.hpp"
#include "proxy/tun/tun.hpp"

namespace orvo::proxy::tun {

namespace asio = boost::asio;

class Tunnel;
class stack;

// Takes back what a strict-routing hook set up.
using strictCloser = std::function<base::Status()>;

// The host operations of a tunnel. Each function may block (run on the blocking pool)
// except open, ifIndex and listen, which are called on the starting task's loop.
struct platform {
  // The operating-system name the defaults, checks and plans follow: "linux", "darwin",
  // "windows".
  std::string goos;
  // Opens the device the Config names, reading on loop ex.
  std::function<base::Result<devicePtr>(asio::any_io_executor ex, const Config& cfg)> open;
  // The interface index of a device name.
  std::function<base::Result<int>(const std::string& name)> ifIndex;
  // A TCP listener on addr (port 0: any free port), accepting on loop ex; network is
  // "tcp4" or "tcp6".
  std::function<base::Result<base::ListenerPtr>(
      asio::any_io_executor ex, const std::string& network, const base::AddrPort& addr)>
      listen;
  // The physical interface, never one that own names (blocks).
  std::function<base::Result<Iface>(const base::Call& call, base::Runner& runner,
                                    const ownDeviceTest& own)>
      phys;
  // The pinger of pings to outside destinations, sending through cur()'s interface.
  std::function<pingerPtr(currentIface cur)> pinger;
  // This program's absolute path.
  std::function<base::Result<std::string>()> exe;
  // Optional: enforces strict routing for the device (the tunnel, the device, its index,
  // the program path, IPv6 off) and returns what takes it back.
  std::function<base::Result<strictCloser>(Tunnel& t, const devicePtr& dev, int index,
                                           const std::string& exe, bool noV6)>
      strict;
  // The pause between tries of a listener and of a step's commands.
  base::Duration retryDelay = std::chrono::milliseconds(250);
  // The loops the stack answers DNS and carries new UDP flows on, in turn; absent: the
  // device's loop.
  std::function<asio::any_io_executor()> workLoops;
};

// The platform record of this system (base::kPlatform): linuxPlatform on Linux,
// unsupportedPlatform elsewhere (platform.cpp).
platform hostPlatform(std::function<asio::any_io_executor()> nextLoop = {});

// The Linux record: the /dev/net/tun device, if_nametoindex, TCP listeners whose accepted
// connections go to nextLoop() in turn (absent: the listener's own loop), nextLoop's loops
// as the stack's work loops, the "ip route" lookup skipping isOurTUN's devices with
// sysInterfaces, the socket pinger over the tunnel's Physical, /proc/self/exe and no strict
// hook.
platform linuxPlatform(std::function<asio::any_io_executor()> nextLoop = {});

// The record of a system this build has no TUN device for (goos names it). It shares the
// Linux record's listeners, work loops and retry pause, and lacks the rest: open fails with
// "tun: no TUN device for <goos> in this build", ifIndex with "tun: no interface index
// lookup for <goos> in this build"; it has no physical-interface lookup, pinger, program
// path or strict hook (the tunnel does without them).
platform unsupportedPlatform(std::string goos,
                             std::function<asio::any_io_executor()> nextLoop = {});

// Tries to listen up to 30 times, waiting p.retryDelay on the engine clock after each
// failure (the last one included); the call's error at once when it ends during a wait,
// the 30th failure's error after it.
base::Task<base::Result<base::ListenerPtr>> listenRetry(base::Call call, const platform& p,
                                                        asio::any_io_executor ex,
                                                        std::string network, base::AddrPort addr);
inline constexpr int kListenTries = 30;

inline constexpr std::chrono::seconds kStartCleanupTimeout{30};
inline constexpr std::chrono::seconds kCloseTimeout{60};

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  // Brings the tunnel up on the host's platform (hostPlatform()). call bounds the lookup of
  // the physical interface, the host changes and the listener tries; it is not kept. The
  // device reads and the listeners accept on the calling task's loop.
  static base::Task<base::Result<std::shared_ptr<Tunnel>>> Start(base::Call call,
                                                                 HandlerPtr handler, Config cfg);
  // The same on the platform p.
  static base::Task<base::Result<std::shared_ptr<Tunnel>>> Start(base::Call call,
                                                                 HandlerPtr handler, Config cfg,
                                                                 platform p);

  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Stores iface as the physical interface and redoes the "physical" host changes for it:
  // the undo error and the apply error joined. The interface stays stored even when a
  // change failed. After Close: ErrClosed() and nothing changes.
  base::Task<base::Status> Rebind(base::Call call, Iface iface);
  // Takes back every host change, stops the stack and closes the device, once, on a call of
  // its own (60 s); every caller gets that one result, later and concurrent ones included
  // (they wait for the first).
  base::Task<base::Status> Close();

  // The stack's counters and the warnings so far (the stopped stack's after Close).
  TunnelStats Stats() const;
  const std::string& Name() const { return name_; }
  int Index() const { return index_; }
  // The current physical interface; the empty Iface when none is stored.
  Iface Physical() const;
  // The tunnel's settings, defaults filled.
  const Config& config() const { return *cfg_; }

  // Stores a warning and passes it to the Config's Logf as "tun: <text>".
  void warn(const std::string& text);

 private:
  struct token {};

 public:
  Tunnel(token, std::shared_ptr<const Config> cfg, platform p);

 private:
  // The part of a start that the failed-start cleanup takes back when it fails.
  base::Task<base::Status> bringUp(base::Call call, HandlerPtr handler, asio::any_io_executor ex);
  planEnv envFor(const base::Call& call, Iface phys, std::string exe, bool noV6);

  std::shared_ptr<const Config> cfg_;
  platform plat_;
  std::shared_ptr<base::Runner> runner_;
  std::string name_;
  int index_ = 0;
  devicePtr dev_;
  std::shared_ptr<stack> stack_;
  std::shared_ptr<changeLog> clog_;
  strictCloser strict_;
  std::atomic<std::shared_ptr<const Iface>> phys_;
  base::AsyncMutex op_;    // serialises Rebind and Close
  mutable std::mutex mu_;  // closed_ and warnings_
  bool closed_ = false;
  std::vector<std::string> warnings_;
  bool closeDone_ = false;  // under op_
  base::Error closeErr_;    // under op_
};
using TunnelPtr = std::shared_ptr<Tunnel>;

}  // namespace orvo::proxy::tun
