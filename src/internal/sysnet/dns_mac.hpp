// The macOS system DNS: the resolver configuration that "scutil --dns" prints, the servers
// set by hand on each network service ("networksetup -getdnsservers"), their restore and
// the cache flush after it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "internal/sysnet/dns.hpp"
#include "internal/sysnet/host.hpp"

namespace orvo::internal::sysnet {

inline constexpr std::string_view kScutil = "/usr/sbin/scutil";
inline constexpr std::string_view kDscacheutil = "/usr/bin/dscacheutil";
inline constexpr std::string_view kKillall = "/usr/bin/killall";

// The servers set by hand on one network service; empty when it takes them automatically.
struct macServiceDNS {
  std::string Service;
  std::vector<std::string> Servers;
  friend bool operator==(const macServiceDNS&, const macServiceDNS&) = default;
};

template <class F>
void jsonFields(F& f, macServiceDNS& s) {
  f.name("sysnet.macServiceDNS");
  f("service", s.Service);
  f("servers", s.Servers, base::json::kOmitEmpty);
}

// The state of a "system-dns" snapshot of backend "networksetup".
struct macDNSState {
  std::vector<macServiceDNS> Services;
};

template <class F>
void jsonFields(F& f, macDNSState& s) {
  f.name("sysnet.macDNSState");
  f("services", s.Services);
}

// One resolver of "scutil --dns".
struct scResolver {
  bool Scoped = false;  // listed in the section for scoped queries
  std::string Domain;
  std::vector<std::string> Nameservers;
  std::vector<std::string> Search;
  int64_t IfIndex = 0;
  std::string IfName;
  int64_t Order = 0;
  friend bool operator==(const scResolver&, const scResolver&) = default;
};

// Backend "networksetup": default servers from scutil (defaultResolverServers), one entry
// per enabled service from macCaptureDNS. When scutil fails the default servers are those
// of the first service with servers set by hand; when the service reading fails the entries
// are empty. Fails only when both fail: their errors joined, scutil's first.
base::Result<SystemDNS> macGetDNS(const Host& host, const base::Call& call);
// The servers set by hand on every enabled service, in listed order; a service that cannot
// be read is left out. Fails when the listing fails or every enabled service failed ("read
// DNS of %q: <cause>" of the first).
base::Result<std::vector<macServiceDNS>> macCaptureDNS(const Host& host, const base::Call& call);
// The resolvers of "scutil --dns", in listed order (sections "DNS configuration ..." mark
// scoped ones; "resolver #N" starts one; "key : value" lines fill it).
std::vector<scResolver> parseScutilDNS(std::string_view output);
// The nameservers of the unscoped resolvers without a domain, without repeats.
std::vector<std::string> defaultResolverServers(const std::vector<scResolver>& resolvers);
// "-setdnsservers" for every recorded service that still exists ("Empty" for one recorded
// without servers; every service when the listing fails), then macFlushDNS in every case;
// the failures joined in order.
base::Status macRestoreDNS(const Host& host, const base::Call& call,
                           const std::vector<macServiceDNS>& services);
// "dscacheutil -flushcache" and "killall -HUP mDNSResponder", both always; their failures
// joined.
base::Status macFlushDNS(const Host& host, const base::Call& call);
// The older list, then the services of the newer list that it does not name.
std::vector<macServiceDNS> mergeMacDNS(std::vector<macServiceDNS> older,
                                       const std::vector<macServiceDNS>& newer);

}  // namespace orvo::internal::sysnet
