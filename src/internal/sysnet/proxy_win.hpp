// The Windows system proxy of the signed-in user (backend "wininet"): the Internet Settings
// values and the per-connection options, written through the Windows seam (winapi.hpp),
// and the restore of the machine-wide WinHTTP proxy through "netsh.exe".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "internal/sysnet/host.hpp"
#include "internal/sysnet/winapi.hpp"

namespace orvo::internal::sysnet {

struct ProxyConfig;
struct Snapshot;

inline constexpr std::string_view kWinInetBackend = "wininet";
inline constexpr std::string_view kWinHTTPKind = "winhttp-proxy";

// The state of a "winhttp-proxy" snapshot. Nothing records one; a journal that holds one
// has it restored.
struct winHTTPState {
  bool Direct = false;
  std::string Server;
  std::string Bypass;
};

template <class F>
void jsonFields(F& f, winHTTPState& s) {
  f.name("sysnet.winHTTPState");
  f("direct", s.Direct);
  f("server", s.Server, base::json::kOmitEmpty);
  f("bypass", s.Bypass, base::json::kOmitEmpty);
}

// The value operations and the per-connection options of one write.
struct winProxyWrite {
  std::vector<regOp> ops;
  winPerConn perConn;
  friend bool operator==(const winProxyWrite&, const winProxyWrite&) = default;
};

// The Internet Settings values as they are ("sysnet: read Internet Settings: ...").
base::Result<winInetValues> winCaptureProxy(const Host& host, const base::Call& call);
// Writes cfg (winProxyOps).
base::Status winApplyProxy(const Host& host, const base::Call& call, const ProxyConfig& cfg);
// Writes a capture back (winRestoreOps).
base::Status winRestoreProxy(const Host& host, const base::Call& call, const winInetValues& values);
// The value operations, then the per-connection options (a failure of those is ignored),
// then the change notification. "sysnet: write Internet Settings: ..." ends the write;
// "sysnet: notify WinINet of the proxy change: ...".
base::Status winWriteProxy(const Host& host, const winProxyWrite& write);

// "http=", "https=" and "socks=" before each address that is set, in that order, joined
// with ";".
std::string winProxyServerValue(std::string_view http, std::string_view https,
                                std::string_view socks);
// The write of a new setting, by its mode: "pac", "manual", anything else as "off".
winProxyWrite winProxyOps(const ProxyConfig& cfg);
// The write of a restore: always the four values (each written as captured or deleted
// when it was absent) and the per-connection options of the capture.
winProxyWrite winRestoreOps(const winInetValues& values);

// Puts a "winhttp-proxy" snapshot back: the snapshot check, administrator rights
// ("changing the WinHTTP proxy") and the decoding come before "netsh.exe winhttp reset
// proxy" (direct or no server) or "netsh.exe winhttp set proxy proxy-server=..." with
// "bypass-list=..." when there is a bypass. The command's error is returned as it is.
base::Status RestoreWinHTTPProxy(const Host& host, const base::Call& call, const Snapshot& snap);

}  // namespace orvo::internal::sysnet
