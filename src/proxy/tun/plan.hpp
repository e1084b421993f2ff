// The host changes of a running tunnel, planned as steps (netcfg.hpp). The change log
// (journal.hpp) applies them; the plan builders here make them for the platform a tunnel
// runs on: plan_lin for Linux, plan_mac for macOS, plan_win for Windows. Builders run
// read-only probing commands through the plan's runner and apply nothing themselves; they
// block, so run them on the blocking pool.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/netaddr.hpp"
#include "base/runner.hpp"
#include "proxy/tun/config.hpp"
#include "proxy/tun/netcfg.hpp"
#include "proxy/tun/physif.hpp"

namespace orvo::proxy::tun {

// What every plan builder receives.
struct planEnv {
  base::Call ctx;  // the probing commands run under it
  std::shared_ptr<base::Runner> runner;
  std::shared_ptr<const Config> config;  // the running tunnel's settings, defaults set
  std::string goos;                      // "darwin", "windows" or another
  std::string name;                      // the TUN device's name
  int index = 0;                         // its interface index
  Iface phys;         // the physical interface; all empty without a default route
  std::string exe;    // this program's absolute path; empty when unknown
  bool noV6 = false;  // IPv6 had been given up when the plan was asked for
  warnFn warn;        // may be empty
};

// The plan's entry points, by env.goos: "darwin" the macOS builders, "windows" the
// Windows builders, any other the Linux builders (which have no "physical" group).
std::vector<step> planAddresses(const planEnv& env);
std::vector<step> planRoutes(const planEnv& env);
std::vector<step> planPhysical(const planEnv& env);

// The address the route checks of a family look up: the first reflection address of the
// tunnel prefix, else the family's DNS address.
base::Addr addressToCheck(const base::Prefix& tunnel, const base::Addr& dns);

// Passes a warning to env.warn when it is set.
void planWarn(const planEnv& env, const std::string& text);

// The IPv4 mask of a prefix length in dotted-quad form: 255.254.0.0 for 15.
std::string dottedMask(int bits);

// ---- Linux (plan_lin.cpp) -------------------------------------------------------------

inline constexpr int kLinTable = 673;
inline constexpr std::string_view kLinMark = "0x2a1";

std::vector<step> linAddresses(const planEnv& env);
std::vector<step> linRoutes(const planEnv& env);
step linRouteCheck(const base::Addr& a, const std::string& device);
std::vector<step> linFirewall(const planEnv& env);
std::vector<step> linDNS(const planEnv& env);
// 224.0.0.0/4, 255.255.255.255/32, 169.254.0.0/16, fe80::/10, ff00::/8.
const std::vector<base::Prefix>& linAlwaysExcluded();

// ---- macOS (plan_mac.cpp) -------------------------------------------------------------

// "another VPN or proxy already routes it".
inline constexpr std::string_view kRouteHint = "another VPN or proxy already routes it";

// One network service of "networksetup -listnetworkserviceorder".
struct macService {
  std::string Name;
  std::string Port;
  std::string Device;
  bool Enabled = false;
  friend bool operator==(const macService&, const macService&) = default;
};

std::vector<step> macAddresses(const planEnv& env);
std::vector<step> macRoutes(const planEnv& env);
std::vector<step> macPhysical(const planEnv& env);
std::vector<step> macFirewall(const planEnv& env);
std::vector<step> macDNS(const planEnv& env);
step macRouteVia(const base::Prefix& p, const std::string& device, bool existsOK);
step macRouteCheck(const base::Addr& a, const std::string& device);
step macBlackhole(const base::Prefix& p);
step macBlackholeCheck(const base::Prefix& p);

// The two halves of p (host bits cleared), one bit longer: 0.0.0.0/1 → 0.0.0.0/2 and
// 64.0.0.0/2.
std::pair<base::Prefix, base::Prefix> halves(const base::Prefix& p);
// The services in order; a service line without its "(Hardware Port: ..., Device: ...)"
// line is left out; "(*)" marks a disabled one.
std::vector<macService> parseServiceOrder(std::string_view output);
// The addresses among the trimmed lines, in canonical form; other lines are ignored.
std::vector<std::string> parseDNSServers(std::string_view output);

// ---- Windows (plan_win.cpp) -----------------------------------------------------------
// The programs are "netsh" and "ipconfig" by bare name. No builder runs a command.

// The adapter's IPv4 and IPv6 addresses, MTU and metrics: always seven steps, none undone.
std::vector<step> winAddresses(const planEnv& env);
// The firewall rule of the TCP listener (only with env.exe), one route per configured
// route (bound to the device), and with SetSystemDNS the adapter's DNS servers and a flush.
std::vector<step> winRoutes(const planEnv& env);
// One route per exclusion (host bits cleared) through the physical interface, group
// "physical"; none, with a warning each, without a physical interface (index 0).
std::vector<step> winPhysical(const planEnv& env);
// The address's text without its zone.
std::string winAddrString(const base::Addr& a);
// The firewall rule of the TUN device: kWinFirewallRulePrefix + device + ")".
inline constexpr std::string_view kWinFirewallRulePrefix = "Orvo Proxy Manager TUN (";
std::string winFirewallRuleName(std::string_view device);

}  // namespace orvo::proxy::tun
