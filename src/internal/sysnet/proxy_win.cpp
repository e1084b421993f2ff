/*
 * Captures, applies and restores the signed-in user's Windows proxy through the host's Windows
 * seam, and puts the machine-wide WinHTTP proxy back with netsh. Apply and restore each turn their
 * input (a ProxyConfig or a captured winInetValues) into one winProxyWrite, which holds registry
 * value operations and per-connection options. They hand it to winWriteProxy, which writes the
 * values, then the per-connection options, then sends the change notification. The call argument
 * is not used on the WinINet paths; only RestoreWinHTTPProxy passes it on to the command it runs.
 */
#include "internal/sysnet/proxy_win.hpp"

#include <fmt/format.h>

#include "internal/sysnet/proxy.hpp"
#include "internal/sysnet/snapshot.hpp"

namespace orvo::internal::sysnet {

namespace {

// A captured text written back, or the value deleted when it was absent.
regOp restoreText(std::string name, const std::optional<std::string>& captured) {
  if (captured) return regOp::text(std::move(name), *captured);
  return regOp::remove(std::move(name));
}

}  // namespace

base::Result<winInetValues> winCaptureProxy(const Host& host, const base::Call& /*call*/) {
  auto values = host.winapi().readInetSettings();
  // A read failure keeps its cause and gains the "sysnet: read Internet Settings" prefix; a
  // successful read is returned as it stands.
  if (!values) return base::fail(base::wrapf(values.error(), "sysnet: read Internet Settings"));
  return *values;
}

base::Status winApplyProxy(const Host& host, const base::Call& /*call*/, const ProxyConfig& cfg) {
  return winWriteProxy(host, winProxyOps(cfg));
}

base::Status winRestoreProxy(const Host& host, const base::Call& /*call*/,
                             const winInetValues& values) {
  return winWriteProxy(host, winRestoreOps(values));
}

base::Status winWriteProxy(const Host& host, const winProxyWrite& write) {
  winAPI& api = host.winapi();
  // A failed value write returns at once, so neither the per-connection options nor the
  // notification are sent for a partial change.
  if (auto st = api.writeInetSettings(write.ops); !st) {
    return base::fail(base::wrapf(st.error(), "sysnet: write Internet Settings"));
  }
  // The values above are what programs read at start; the per-connection options only
  // reach those already running, so their failure changes nothing that was asked for.
  (void)api.setPerConnection(write.perConn);
  // The notification comes after both writes, so it announces values that are already stored; its
  // failure is reported even though the values were written.
  if (auto st = api.notifyInetChange(); !st) {
    return base::fail(base::wrapf(st.error(), "sysnet: notify WinINet of the proxy change"));
  }
  return base::ok();
}

std::string winProxyServerValue(std::string_view http, std::string_view https,
                                std::string_view socks) {
  std::vector<std::string> parts;
  // Order is fixed as http, https, socks, and empty addresses are dropped: http "h:80", https ""
  // and socks "s:1080" give "http=h:80;socks=s:1080".
  for (auto [prefix, addr] : {std::pair{"http=", http}, {"https=", https}, {"socks=", socks}}) {
    if (!addr.empty()) parts.push_back(prefix + std::string(addr));
  }
  // With every address empty the join is over no parts and the value is "".
  return fmt::format("{}", fmt::join(parts, ";"));
}

winProxyWrite winProxyOps(const ProxyConfig& cfg) {
  winProxyWrite w;
  // In "pac" mode the manual proxy is switched off and only AutoConfigURL is written; ProxyServer
  // and ProxyOverride keep whatever they held.
  if (cfg.ProxyMode == "pac") {
    w.ops = {regOp::dword("ProxyEnable", 0), regOp::text("AutoConfigURL", cfg.PACURL)};
    w.perConn.Flags = kPerConnDirect | kPerConnAutoURL;
    w.perConn.PACURL = cfg.PACURL;
  } else if (cfg.ProxyMode == "manual") {
    std::string server = winProxyServerValue(cfg.HTTP, cfg.HTTPS, cfg.SOCKS);
    std::string bypass = winBypass(cfg.Bypass);
    // Manual mode deletes AutoConfigURL, so an automatic URL written by an earlier "pac" apply
    // does not stay in force beside the manual server.
    w.ops = {regOp::text("ProxyServer", server), regOp::text("ProxyOverride", bypass),
             regOp::remove("AutoConfigURL"), regOp::dword("ProxyEnable", 1)};
    w.perConn.Flags = kPerConnDirect | kPerConnProxy;
    w.perConn.Server = std::move(server);
    w.perConn.Bypass = std::move(bypass);
  } else {
    // Any other mode only disables the proxy and deletes the automatic URL; the stored server and
    // bypass list are left in place but unused.
    w.ops = {regOp::dword("ProxyEnable", 0), regOp::remove("AutoConfigURL")};
    w.perConn.Flags = kPerConnDirect;
  }
  return w;
}

winProxyWrite winRestoreOps(const winInetValues& values) {
  winProxyWrite w;
  w.ops = {restoreText("ProxyServer", values.ProxyServer),
           restoreText("ProxyOverride", values.ProxyOverride),
           restoreText("AutoConfigURL", values.AutoConfigURL),
           values.ProxyEnable ? regOp::dword("ProxyEnable", *values.ProxyEnable)
                              : regOp::remove("ProxyEnable")};
  // Values that were absent at capture reach the per-connection options as empty strings.
  w.perConn.Server = values.ProxyServer.value_or("");
  w.perConn.Bypass = values.ProxyOverride.value_or("");
  w.perConn.PACURL = values.AutoConfigURL.value_or("");
  // Captured connection flags are written back unchanged; without them the flags are rebuilt, e.g.
  // ProxyEnable 1 with a non-empty AutoConfigURL gives direct, proxy and auto-URL, and no
  // ProxyEnable with no URL gives direct only.
  if (values.ConnFlags) {
    w.perConn.Flags = *values.ConnFlags;
  } else {
    w.perConn.Flags = kPerConnDirect;
    if (values.ProxyEnable && *values.ProxyEnable != 0) w.perConn.Flags |= kPerConnProxy;
    if (!w.perConn.PACURL.empty()) w.perConn.Flags |= kPerConnAutoURL;
  }
  return w;
}

base::Status RestoreWinHTTPProxy(const Host& host, const base::Call& call, const Snapshot& snap) {
  // The kind and OS check runs before the administrator check, so a snapshot of the wrong kind or
  // from another OS fails without asking for rights.
  if (auto st = host.checkSnapshot(kWinHTTPKind, snap); !st) return st;
  if (auto err = host.needAdmin("changing the WinHTTP proxy")) return base::fail(err);
  winHTTPState state;
  if (auto st = decodeState(state, snap); !st) return st;
  // Reset is the default and is kept when Direct is set or Server is empty; Direct false, Server
  // "p:8080" and Bypass "" give "winhttp set proxy proxy-server=p:8080" with no bypass-list.
  Args args{"winhttp", "reset", "proxy"};
  if (!state.Direct && !state.Server.empty()) {
    args = {"winhttp", "set", "proxy", "proxy-server=" + state.Server};
    if (!state.Bypass.empty()) args.push_back("bypass-list=" + state.Bypass);
  }
  auto out = host.run(call, winSystem32(host, "netsh.exe"), args);
  // The command's output is not read; only its error decides the result.
  if (out.err) return base::fail(out.err);
  return base::ok();
}

}  // namespace orvo::internal::sysnet
