// The service's side of the TUN capture: the tunnel's settings made from the profile, the
// handler that hands what the tunnel catches to the routing engine, the exclusions of the
// proxy servers, the status report and the seam through which the service starts and drives
// a tunnel (a fake one in tests). Service::startTUN (tun_glue.cpp) puts them together.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "base/task.hpp"
#include "internal/rpc/rpc.hpp"
#include "proxy/core/engine.hpp"
#include "proxy/core/udp.hpp"
#include "proxy/model/profile.hpp"
#include "proxy/service/physdns.hpp"
#include "proxy/tun/config.hpp"
#include "proxy/tun/physif.hpp"
#include "proxy/tun/tun.hpp"

namespace orvo::proxy::service {

// What the service uses of a running tunnel (tun::Tunnel, or a test's stand-in).
class runningTunnel {
 public:
  virtual ~runningTunnel() = default;
  // Redoes the tunnel's interface-bound host changes for iface.
  virtual base::Task<base::Status> Rebind(base::Call call, tun::Iface iface) = 0;
  // Takes every host change back, once; every caller gets that result.
  virtual base::Task<base::Status> Close() = 0;
  virtual tun::TunnelStats Stats() const = 0;
  virtual std::string Name() const = 0;
  virtual tun::Iface Physical() const = 0;
};
using runningTunnelPtr = std::shared_ptr<runningTunnel>;

// Starts a tunnel for cfg whose catch goes to handler; call bounds the start only.
using startTunnelFn = std::function<base::Task<base::Result<runningTunnelPtr>>(
    base::Call call, tun::HandlerPtr handler, tun::Config cfg)>;

// tun::Tunnel::Start on this computer's platform, its accepted connections spread over
// nextLoop's loops (absent: the starting task's loop).
startTunnelFn hostTunnels(std::function<boost::asio::any_io_executor()> nextLoop);

// The TUN capture's seams (Options::tunSeams, Service::tunSeams): its neighbours, which
// tests replace. Absent members are this computer's.
struct TUNSeams {
  // Absent: hostTunnels over the service's loops.
  startTunnelFn start;
  // The physical interface (blocks); absent: tun::PhysicalInterface.
  std::function<base::Result<tun::Iface>(const base::Call& call)> physical;
  // Where the physical network's DNS servers are read; an absent systemDNS reads the
  // system host's settings, an empty goos is base::kPlatform.
  physDNSEnv dns;
};

// How often the running capture looks at the physical interface.
inline constexpr std::chrono::seconds kTUNWatchInterval{3};
// How long the lookup of one proxy server's name may take for its exclusion.
inline constexpr std::chrono::seconds kExclusionLookupLimit{3};

// The tunnel's own addresses: without zone and unmapped, in fake4, fake6, 198.18.0.0/15 or
// fdfe:dcba:9876::/64.
addrFilter ownResolvers(const base::Prefix& fake4, const base::Prefix& fake6);

// The single-address prefixes (/32 or /128; unmapped, without zone) that keep every proxy
// server of the profile out of the tunnel, in the profile's order, duplicates kept. A host
// name is looked up through res within kExclusionLookupLimit, one after the other; a name
// that fails adds nothing.
base::Task<std::vector<base::Prefix>> exclusions(base::Call call, core::ResolverPtr res,
                                                 model::Profile profile);

// The tunnel's settings for the profile: Addr4 the address after fake4's network address
// with fake4's length, DNSHijack the leak protection, SetSystemDNS on, StrictRoute the kill
// switch, BlockIPv6 when ipv6 is "block" or phys has no IPv6 gateway, both placeholder
// ranges masked, the exclusions, the journal at journalPath and logf for the tunnel's lines;
// everything else is left to the tunnel's defaults.
tun::Config tunConfig(const model::Profile& profile, const base::Prefix& fake4,
                      const base::Prefix& fake6, const tun::Iface& phys,
                      std::vector<base::Prefix> exclude, std::string journalPath,
                      base::LineLogger logf);

// The "tun" status report: running, the device, the physical interface's name and IPv4
// gateway ("invalid IP" without one), the last rebind's error text and the tunnel's
// warnings.
internal::rpc::Value tunInfo(const runningTunnel& t, const std::string& errorText,
                             const tun::Iface& iface);

// A captured UDP session as the engine's flow: reads, replies and close go to the session.
class udpSession final : public core::UDPConn {
 public:
  explicit udpSession(tun::UDPSessionPtr s) : s_(std::move(s)) {}
  void Close() override;
  base::Task<base::Result<size_t>> ReadPacket(boost::asio::mutable_buffer buf) override;
  base::Task<base::Result<size_t>> WritePacket(boost::asio::const_buffer buf) override;

 private:
  tun::UDPSessionPtr s_;
};

// The tunnel's handler: every connection, flow and query goes to the engine, the first two
// under the service's call as requests of the inbound "tun".
class tunHandler final : public tun::Handler {
 public:
  tunHandler(std::shared_ptr<core::Engine> eng, base::Call call)
      : eng_(std::move(eng)), call_(std::move(call)) {}

  // The engine's request for a captured flow of network ("tcp" or "udp").
  static core::Request request(std::string network, const tun::Meta& meta);

  base::Task<base::Result<std::vector<uint8_t>>> HandleDNS(base::Call call,
                                                           std::vector<uint8_t> query,
                                                           tun::Meta meta) override;
  base::Task<void> HandleTCP(base::StreamPtr conn, tun::Meta meta) override;
  base::Task<void> HandleUDP(tun::UDPSessionPtr session, tun::Meta meta) override;

 private:
  std::shared_ptr<core::Engine> eng_;
  base::Call call_;
};

}  // namespace orvo::proxy::service
