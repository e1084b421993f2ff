/*
 * Captures, applies and restores the proxy of a Linux desktop in three places: GNOME settings
 * through gsettings, KDE's kioslaverc through a kreadconfig/kwriteconfig pair, and a login
 * environment file. Capture reads each place whose tools are present, and it fails only when none
 * of them is available. Apply writes cfg only to the places that capture found and stops at the
 * first failed command. Restore writes the captured values back, tries every place and joins the
 * errors. The command builders turn one ProxyConfig into argument lists or file text, and each
 * call looks the tools up again, since the state holds values and no tool paths.
 */
#include "internal/sysnet/proxy_lin.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "base/file.hpp"
#include "base/text.hpp"
#include "internal/sysnet/errors.hpp"
#include "internal/sysnet/proxy.hpp"
#include "internal/sysnet/util.hpp"

namespace orvo::internal::sysnet {

namespace {

// The base schema and the key that switches GNOME's proxy mode; restore moves this one pair to the
// end.
constexpr std::string_view kGnomeSchema = "org.gnome.system.proxy";
constexpr std::string_view kGnomeMode = "mode";

// The GNOME values a capture takes, in this order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kGnomeKeys{{
    {"org.gnome.system.proxy", "mode"},
    {"org.gnome.system.proxy", "autoconfig-url"},
    {"org.gnome.system.proxy", "ignore-hosts"},
    {"org.gnome.system.proxy.http", "host"},
    {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"},
    {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy.socks", "host"},
    {"org.gnome.system.proxy.socks", "port"},
}};

// The KDE keys of group "Proxy Settings" in "kioslaverc", in this order.
constexpr std::string_view kKdeProxyType = "ProxyType";
// Capture reads the keys in this order. Restore writes every key but ProxyType in this order, then
// writes ProxyType last.
constexpr std::array<std::string_view, 7> kKdeKeys{
    kKdeProxyType, "httpProxy",           "httpsProxy",       "socksProxy",
    "NoProxyFor",  "Proxy Config Script", "ReversedException"};

// Builds the kwriteconfig arguments; the key and the value are separate arguments, so "Proxy
// Settings" and values that hold spaces need no quoting.
Args kdeWrite(std::string_view key, std::string value) {
  return {"--file", "kioslaverc",     "--group",       "Proxy Settings",
          "--key",  std::string(key), std::move(value)};
}

Args gsSet(std::string_view schema, std::string_view key, std::string value) {
  return {"set", std::string(schema), std::string(key), std::move(value)};
}

base::Error noSession() {
  return base::wrap(ErrUserSession(), "gsettings needs the user's D-Bus session");
}

// Runs the commands in order and stops at the first run that reports an error; commands that
// already ran are not undone.
base::Status runAll(const Host& host, const base::Call& call, const std::string& tool,
                    const std::vector<Args>& cmds) {
  for (const auto& cmd : cmds) {
    if (auto r = host.run(call, tool, cmd); r.err) return base::fail(r.err);
  }
  return base::ok();
}

}  // namespace

// Any non-empty DBUS_SESSION_BUS_ADDRESS is enough. Otherwise the socket must stat, e.g.
// XDG_RUNTIME_DIR=/run/user/1000 checks /run/user/1000/bus.
bool sessionBus(const Host& host) {
  if (!host.getenv("DBUS_SESSION_BUS_ADDRESS").empty()) return true;
  std::string runtime = host.getenv("XDG_RUNTIME_DIR");
  return !runtime.empty() && host.fs().Stat(runtime + "/bus").has_value();
}

std::optional<std::string> gnomeTool(const Host& host) {
  auto path = host.tool("gsettings");
  if (!path || !sessionBus(host)) return std::nullopt;
  return path;
}

// Version 6 is tried first, and a version is taken only when both of its tools exist. With
// kwriteconfig6 alone plus both version 5 tools, the pair is version 5.
std::optional<kdeToolPair> kdeTools(const Host& host) {
  for (std::string_view version : {"6", "5"}) {
    auto write = host.tool(fmt::format("kwriteconfig{}", version));
    auto read = host.tool(fmt::format("kreadconfig{}", version));
    if (write && read) return kdeToolPair{*write, *read};
  }
  return std::nullopt;
}

// A relative or unset XDG_CONFIG_HOME falls back to the home folder, e.g. HomeDir /home/u gives
// /home/u/.config/environment.d/90-orvo-proxy-manager.conf.
std::string envProxyPath(const Host& host) {
  std::string config = host.getenv("XDG_CONFIG_HOME");
  if (!config.starts_with('/')) {
    if (host.HomeDir.empty()) return {};
    config = host.HomeDir + "/.config";
  }
  return config + "/environment.d/" + std::string(kEnvProxyFile);
}

// The key runs up to the second space and the value keeps its own spaces.
// "org.gnome.system.proxy.http port 8080" maps "org.gnome.system.proxy.http port" to "8080". Lines
// with fewer than two spaces are skipped, and a later duplicate overwrites an earlier one.
std::map<std::string, std::string> parseGsettingsList(std::string_view output) {
  std::map<std::string, std::string> out;
  for (const auto& raw : lines(output)) {
    std::string_view line = base::trimSpaceUnicode(raw);
    auto first = line.find(' ');
    if (first == std::string_view::npos) continue;
    auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    out[std::string(line.substr(0, second))] = std::string(line.substr(second + 1));
  }
  return out;
}

// One listing of the base schema is searched for the keys of the http, https and socks child
// schemas as well. Missing keys are skipped, so a partial list is accepted.
base::Result<std::vector<gsValue>> readGnomeProxy(const Host& host, const base::Call& call,
                                                  const std::string& gsettings) {
  auto r = host.run(call, gsettings, {"list-recursively", std::string(kGnomeSchema)});
  if (r.err) return base::fail(r.err);
  auto listed = parseGsettingsList(r.out);
  std::vector<gsValue> out;
  for (auto [schema, key] : kGnomeKeys) {
    auto it = listed.find(fmt::format("{} {}", schema, key));
    if (it != listed.end()) out.push_back({std::string(schema), std::string(key), it->second});
  }
  if (out.empty()) return base::fail(base::errorf("sysnet: schema {} not installed", kGnomeSchema));
  return out;
}

// One kreadconfig run per key; every key gets an entry, so restore writes all seven back. Trailing
// line breaks are cut so that the value is written back as it was read.
base::Result<std::map<std::string, std::string>> readKDEProxy(const Host& host,
                                                              const base::Call& call,
                                                              const std::string& kreadconfig) {
  std::map<std::string, std::string> values;
  for (auto key : kKdeKeys) {
    auto r =
        host.run(call, kreadconfig,
                 {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", std::string(key)});
    if (r.err) return base::fail(r.err);
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
    values[std::string(key)] = std::move(r.out);
  }
  return values;
}

// A GNOME or KDE read that fails is dropped silently, but a failed read of the environment file
// fails the whole capture.
base::Result<linuxProxyState> linuxCaptureProxy(const Host& host, const base::Call& call) {
  linuxProxyState state;
  // A desktop that cannot be read is left out; the others are still captured.
  if (auto gsettings = gnomeTool(host)) {
    if (auto values = readGnomeProxy(host, call, *gsettings)) state.GNOME = std::move(*values);
  }
  if (auto kde = kdeTools(host)) {
    if (auto values = readKDEProxy(host, call, kde->read)) {
      state.KDE = kdeState{std::move(*values)};
    }
  }
  std::string envPath = envProxyPath(host);
  if (!envPath.empty()) {
    auto file = captureFile(host, envPath);
    if (!file) return base::fail(base::wrapf(file.error(), "read {}", envPath));
    state.EnvFile = std::move(*file);
  }
  // The environment file alone is enough to succeed, because a usable path counts even when the
  // file is absent.
  if (state.GNOME.empty() && !state.KDE && envPath.empty()) {
    return base::fail(
        base::wrap(ErrNotSupported(), "no GNOME, KDE or home directory to configure a proxy in"));
  }
  return state;
}

// A missing gsettings or session fails the apply when GNOME was captured, but missing KDE tools
// skip KDE silently.
base::Status linuxApplyProxy(const Host& host, const base::Call& call,
                             const linuxProxyState& captured, const ProxyConfig& cfg) {
  if (!captured.GNOME.empty()) {
    auto gsettings = gnomeTool(host);
    if (!gsettings) return base::fail(noSession());
    if (auto st = runAll(host, call, *gsettings, gnomeProxyCommands(cfg)); !st) return st;
  }
  if (captured.KDE) {
    if (auto kde = kdeTools(host)) {
      if (auto st = runAll(host, call, kde->write, kdeProxyCommands(cfg)); !st) return st;
      kdeNotify(host, call);
    }
  }
  if (captured.EnvFile) {
    const std::string& path = captured.EnvFile->Path;
    FileSystem& fs = host.fs();
    if (cfg.ProxyMode == "manual") {
      // Mode manual creates the folders (0755) and writes the file (0644). Every other mode
      // removes the file, and ENOENT counts as success, so turning the proxy off twice works.
      if (auto st = fs.MkdirAll(base::pathDir(path), 0755); !st) return st;
      return fs.WriteFile(path, envProxyContent(cfg), 0644);
    }
    if (auto st = fs.Remove(path); !st && !base::isErrno(st.error(), ENOENT)) return st;
  }
  return base::ok();
}

// runCollecting records each failed command and goes on; the errors are joined at the end. Missing
// KDE tools are skipped without an error, unlike GNOME.
base::Status linuxRestoreProxy(const Host& host, const base::Call& call,
                               const linuxProxyState& state) {
  std::vector<base::Error> errs;
  auto runCollecting = [&](const std::string& tool, const Args& cmd) {
    if (auto r = host.run(call, tool, cmd); r.err) errs.push_back(r.err);
  };
  if (!state.GNOME.empty()) {
    if (auto gsettings = gnomeTool(host)) {
      // The mode goes last, so the other values are in place before it switches.
      std::vector<gsValue> ordered = state.GNOME;
      // stable_partition keeps the captured order of the other eight values. The order mode,
      // autoconfig-url, ignore-hosts, ... becomes autoconfig-url, ignore-hosts, ..., socks port,
      // mode.
      std::stable_partition(ordered.begin(), ordered.end(), [](const gsValue& v) {
        return !(v.Schema == kGnomeSchema && v.Key == kGnomeMode);
      });
      for (const auto& v : ordered) runCollecting(*gsettings, gsSet(v.Schema, v.Key, v.Value));
    } else {
      errs.push_back(noSession());
    }
  }
  if (state.KDE) {
    if (auto kde = kdeTools(host)) {
      const auto& values = state.KDE->Values;
      for (auto key : kKdeKeys) {
        // ProxyType is held back and written after the loop, so the type switches only after the
        // addresses and lists are back.
        if (key == kKdeProxyType) continue;
        if (auto it = values.find(std::string(key)); it != values.end()) {
          runCollecting(kde->write, kdeWrite(key, it->second));
        }
      }
      if (auto it = values.find(std::string(kKdeProxyType)); it != values.end()) {
        runCollecting(kde->write, kdeWrite(kKdeProxyType, it->second));
      }
      kdeNotify(host, call);
    }
  }
  if (state.EnvFile) {
    if (auto st = restoreFile(host, *state.EnvFile); !st) errs.push_back(st.error());
  }
  if (auto err = base::join(errs)) return base::fail(err);
  return base::ok();
}

// The recorded state wins part by part. A recorded state with only GNOME, merged with a new one
// that has KDE, keeps the recorded GNOME values and takes the new KDE.
linuxProxyState mergeLinuxProxy(linuxProxyState recorded, const linuxProxyState& neu) {
  if (recorded.GNOME.empty()) recorded.GNOME = neu.GNOME;
  if (!recorded.KDE) recorded.KDE = neu.KDE;
  if (!recorded.EnvFile) recorded.EnvFile = neu.EnvFile;
  return recorded;
}

// Only these four characters are escaped; other control characters such as carriage return pass
// through. O'Brien becomes 'O\'Brien'.
std::string gvString(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '\'';
  return out;
}

// The empty list carries the type annotation "@as" because a bare "[]" gives GVariant no element
// type.
std::string gvStringArray(const std::vector<std::string>& items) {
  if (items.empty()) return "@as []";
  std::vector<std::string> quoted;
  for (const auto& item : items) quoted.push_back(gvString(item));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// Mode manual sets host and port for each of the three kinds, then the bypass list, clears
// autoconfig-url and sets the mode last. HTTP "proxy:3128" writes host 'proxy' and port 3128 to
// org.gnome.system.proxy.http.
std::vector<Args> gnomeProxyCommands(const ProxyConfig& cfg) {
  if (cfg.ProxyMode == "manual") {
    std::vector<Args> cmds;
    for (auto [kind, address] : {std::pair{"http", &cfg.HTTP}, std::pair{"https", &cfg.HTTPS},
                                 std::pair{"socks", &cfg.SOCKS}}) {
      // A kind without a usable address is cleared.
      HostAndPort hp;
      if (!address->empty()) {
        if (auto split = splitHostPort(*address)) hp = *split;
      }
      std::string schema = fmt::format("{}.{}", kGnomeSchema, kind);
      cmds.push_back(gsSet(schema, "host", gvString(hp.host)));
      cmds.push_back(gsSet(schema, "port", std::to_string(hp.port)));
    }
    cmds.push_back(gsSet(kGnomeSchema, "ignore-hosts", gvStringArray(gnomeBypass(cfg.Bypass))));
    cmds.push_back(gsSet(kGnomeSchema, "autoconfig-url", gvString("")));
    cmds.push_back(gsSet(kGnomeSchema, kGnomeMode, gvString("manual")));
    return cmds;
  }
  // Mode pac leaves ignore-hosts and the manual addresses as they are; any mode other than manual
  // or pac, including "off", writes "none".
  if (cfg.ProxyMode == "pac") {
    return {gsSet(kGnomeSchema, "autoconfig-url", gvString(cfg.PACURL)),
            gsSet(kGnomeSchema, kGnomeMode, gvString("auto"))};
  }
  return {gsSet(kGnomeSchema, kGnomeMode, gvString("none"))};
}

std::string kdeProxyValue(std::string_view scheme, const std::string& address) {
  if (address.empty()) return {};
  auto hp = splitHostPort(address);
  if (!hp) return {};
  std::string host = hp->host.find(':') != std::string::npos ? "[" + hp->host + "]" : hp->host;
  return fmt::format("{}://{} {}", scheme, host, hp->port);
}

// ProxyType becomes 1 in manual, 2 in pac and 0 otherwise, always last, as in restore. The HTTPS
// proxy is written with scheme "http", as in the environment file.
std::vector<Args> kdeProxyCommands(const ProxyConfig& cfg) {
  if (cfg.ProxyMode == "manual") {
    return {kdeWrite("httpProxy", kdeProxyValue("http", cfg.HTTP)),
            kdeWrite("httpsProxy", kdeProxyValue("http", cfg.HTTPS)),
            kdeWrite("socksProxy", kdeProxyValue("socks", cfg.SOCKS)),
            kdeWrite("NoProxyFor", kdeBypass(cfg.Bypass)),
            kdeWrite("ReversedException", "false"),
            kdeWrite(kKdeProxyType, "1")};
  }
  if (cfg.ProxyMode == "pac") {
    return {kdeWrite("Proxy Config Script", cfg.PACURL), kdeWrite(kKdeProxyType, "2")};
  }
  return {kdeWrite(kKdeProxyType, "0")};
}

std::string envProxyContent(const ProxyConfig& cfg) {
  if (cfg.ProxyMode != "manual") return {};
  std::string out =
      "# Written by Orvo Proxy Manager; removed when the system proxy is turned off.\n"
      "# systemd reads environment.d at login: programs started after the next login use it.\n";
  auto variable = [&](std::string_view name, const std::string& value) {
    std::string upper;
    // ASCII-only upper casing, which is enough for the fixed variable names.
    for (char c : name) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    out += fmt::format("{}={}\n{}={}\n", name, value, upper, value);
  };
  if (!cfg.HTTP.empty()) variable("http_proxy", "http://" + cfg.HTTP);
  if (!cfg.HTTPS.empty()) variable("https_proxy", "http://" + cfg.HTTPS);
  if (!cfg.SOCKS.empty()) variable("all_proxy", "socks5://" + cfg.SOCKS);
  if (std::string noProxy = envNoProxy(cfg.Bypass); !noProxy.empty()) {
    variable("no_proxy", noProxy);
  }
  return out;
}

// Without dbus-send nothing is signalled and nothing is reported.
void kdeNotify(const Host& host, const base::Call& call) {
  auto dbusSend = host.tool("dbus-send");
  if (!dbusSend) return;
  // Programs that miss the signal read the file at their next start; nothing to report.
  (void)host.run(call, *dbusSend,
                 {"--type=signal", "/KIO/Scheduler",
                  "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"});
}

}  // namespace orvo::internal::sysnet
