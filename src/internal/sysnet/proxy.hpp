// System proxy settings: one setting (ProxyConfig) with its checks, the privileges that a
// change needs, and the capture, apply and restore that pick the backend by the host's
// operating system (macOS: proxy_mac.hpp, Linux desktops: proxy_lin.hpp, Windows:
// proxy_win.hpp). Also the bypass list in the form that each backend writes.
//
// Nothing outside this package calls capture, apply or restore directly: changes go
// through SetSystemProxy of the journal, which captures and records before it applies,
// and restores go through the journal's dispatch by kind.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "internal/sysnet/host.hpp"
#include "internal/sysnet/snapshot.hpp"

namespace orvo::internal::sysnet {

inline constexpr std::string_view kSystemProxyKind = "system-proxy";

// One system proxy setting; a plain value, never stored as such (the journal stores what
// was captured).
struct ProxyConfig {
  std::string ProxyMode;  // "off", "manual" or "pac"
  std::string HTTP;       // "host:port" of the proxy for plain HTTP; empty for none
  std::string HTTPS;      // "host:port" of the proxy for HTTPS; empty for none
  std::string SOCKS;      // "host:port" of the SOCKS proxy; empty for none
  std::string PACURL;     // read only in mode "pac"
  // Hosts, patterns, addresses and networks that go around the proxy; "<local>" is the
  // Windows token and only the Windows form keeps it.
  std::vector<std::string> Bypass;

  // The mode (compared exactly) with its addresses or PAC URL, then every bypass entry;
  // the first failure is returned.
  base::Status Validate() const;
};

// An http or https URL with a host, or a file URL, holding no blank, tab, line break,
// quote, backslash or semicolon.
base::Status validatePACURL(std::string_view url);

// The rights a change of the system proxy needs: administrator on macOS, the signed-in
// user (not root, not a service) on Linux and Windows; any other system is not supported.
base::Status proxyPrivileges(const Host& host);
// Validate, then proxyPrivileges.
base::Status prepareProxy(const Host& host, const ProxyConfig& cfg);

// Reads the current system proxy into a "system-proxy" snapshot of the host's backend.
// Needs no rights.
base::Result<Snapshot> CaptureSystemProxy(const Host& host, const base::Call& call);
// Writes cfg to the places that the snapshot just captured covers; the backend is the
// snapshot's, not the host's.
base::Status applySystemProxy(const Host& host, const base::Call& call, const Snapshot& captured,
                              const ProxyConfig& cfg);
// Writes a snapshot back: the snapshot check, the privileges, then the backend's restore.
base::Status RestoreSystemProxy(const Host& host, const base::Call& call, const Snapshot& snap);

// Bypass forms. Every form starts from cleanBypass: entries trimmed, empty ones dropped,
// later duplicates (compared in lower case) dropped, order kept. The forms that leave
// "<local>" out compare it exactly.

std::vector<std::string> cleanBypass(const std::vector<std::string>& bypass);
// The macOS bypass domains: the clean list without "<local>".
std::vector<std::string> macBypass(const std::vector<std::string>& bypass);
// The Windows "ProxyOverride": each clean entry as winBypassEntry gives it, "<local>"
// appended, duplicates dropped again, joined with ";".
std::string winBypass(const std::vector<std::string>& bypass);
// An IPv4 network as ipv4Wildcards; an IPv6 network of length 128, or an IPv6 address,
// in brackets; any other IPv6 network gives nothing; everything else stays as it is.
std::vector<std::string> winBypassEntry(std::string_view entry);
// The wildcard patterns that cover an IPv4 network: "10.*" for 10.0.0.0/8, "172.16.*" to
// "172.31.*" for 172.16.0.0/12, the four addresses of a /30, "*" for /0 (at most 128).
std::vector<std::string> ipv4Wildcards(const base::Prefix& network);
// GNOME "ignore-hosts": the clean list without "<local>".
std::vector<std::string> gnomeBypass(const std::vector<std::string>& bypass);
// KDE "NoProxyFor": the clean list without "<local>", joined with ",".
std::string kdeBypass(const std::vector<std::string>& bypass);
// "no_proxy": the clean list without "<local>"; "*.suffix" becomes ".suffix", entries
// still holding "*" or "?" are dropped, duplicates dropped again, joined with ",".
std::string envNoProxy(const std::vector<std::string>& bypass);

}  // namespace orvo::internal::sysnet
