// The proxy of the signed-in user's Linux desktop, which lives in three places at once: the
// GNOME settings ("gsettings"), KDE's "kioslaverc" ("kreadconfig"/"kwriteconfig", version
// 6 or 5, never mixed), and a login environment file that systemd reads from
// "environment.d" at the next login. A desktop that was not found at capture is left
// alone by apply and restore.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "internal/sysnet/file_state.hpp"
#include "internal/sysnet/host.hpp"

namespace orvo::internal::sysnet {

struct ProxyConfig;

inline constexpr std::string_view kLinuxBackend = "linux-desktop";
inline constexpr std::string_view kEnvProxyFile = "90-orvo-proxy-manager.conf";

// One GNOME setting as gsettings prints it; Value is GVariant text ("'x'", "8080", "[...]").
struct gsValue {
  std::string Schema;
  std::string Key;
  std::string Value;
  friend bool operator==(const gsValue&, const gsValue&) = default;
};

template <class F>
void jsonFields(F& f, gsValue& v) {
  f.name("sysnet.gsValue");
  f("schema", v.Schema);
  f("key", v.Key);
  f("value", v.Value);
}

// KDE's proxy keys with the values kreadconfig printed.
struct kdeState {
  std::map<std::string, std::string> Values;
  friend bool operator==(const kdeState&, const kdeState&) = default;
};

template <class F>
void jsonFields(F& f, kdeState& s) {
  f.name("sysnet.kdeState");
  f("values", s.Values);
}

// The snapshot state of backend "linux-desktop"; a part that is empty or absent was not
// there at capture.
struct linuxProxyState {
  std::vector<gsValue> GNOME;
  std::optional<kdeState> KDE;
  std::optional<fileState> EnvFile;
  friend bool operator==(const linuxProxyState&, const linuxProxyState&) = default;
};

template <class F>
void jsonFields(F& f, linuxProxyState& s) {
  f.name("sysnet.linuxProxyState");
  f("gnome", s.GNOME, base::json::kOmitEmpty);
  f("kde", s.KDE, base::json::kOmitEmpty);
  f("envFile", s.EnvFile, base::json::kOmitEmpty);
}

// Reads the proxy of every desktop found; fails only when nothing could be captured.
base::Result<linuxProxyState> linuxCaptureProxy(const Host& host, const base::Call& call);
// Writes cfg to the desktops of the captured state; the first failure ends it.
base::Status linuxApplyProxy(const Host& host, const base::Call& call,
                             const linuxProxyState& captured, const ProxyConfig& cfg);
// Writes a captured state back; every part is attempted and the failures joined.
base::Status linuxRestoreProxy(const Host& host, const base::Call& call,
                               const linuxProxyState& state);
// Each part from the recorded state where it has it, else from the new one.
linuxProxyState mergeLinuxProxy(linuxProxyState recorded, const linuxProxyState& neu);

// DBUS_SESSION_BUS_ADDRESS is set, or "bus" exists in XDG_RUNTIME_DIR.
bool sessionBus(const Host& host);
// gsettings, when it is found and a session bus is there.
std::optional<std::string> gnomeTool(const Host& host);
struct kdeToolPair {
  std::string write;  // kwriteconfig6 or kwriteconfig5
  std::string read;   // kreadconfig of the same version
};
// Both tools of version 6, else both of version 5.
std::optional<kdeToolPair> kdeTools(const Host& host);
// "environment.d/90-orvo-proxy-manager.conf" in XDG_CONFIG_HOME when it is absolute, else in
// ".config" of the home folder; empty without either.
std::string envProxyPath(const Host& host);

// The nine GNOME proxy values that the list of gsettings holds, in a fixed order; fails
// when it holds none of them (the schema is not installed).
base::Result<std::vector<gsValue>> readGnomeProxy(const Host& host, const base::Call& call,
                                                  const std::string& gsettings);
// The KDE proxy keys as kreadconfig prints them; the first failed command fails the read.
base::Result<std::map<std::string, std::string>> readKDEProxy(const Host& host,
                                                              const base::Call& call,
                                                              const std::string& kreadconfig);
// "schema key value" lines of "gsettings list-recursively", as "schema key" -> value.
std::map<std::string, std::string> parseGsettingsList(std::string_view output);

// A GVariant text literal: single quotes; backslash, quote, line feed and tab escaped.
std::string gvString(std::string_view text);
// A GVariant list of texts; "@as []" when empty.
std::string gvStringArray(const std::vector<std::string>& items);
// The gsettings arguments ("set", schema, key, value) that write cfg.
std::vector<Args> gnomeProxyCommands(const ProxyConfig& cfg);
// "scheme://host port" (an IPv6 host in brackets); empty when the address does not split.
std::string kdeProxyValue(std::string_view scheme, const std::string& address);
// The kwriteconfig arguments that write cfg.
std::vector<Args> kdeProxyCommands(const ProxyConfig& cfg);
// The environment file for cfg: only mode "manual" has one; empty means removed.
std::string envProxyContent(const ProxyConfig& cfg);
// Tells KDE programs to read their proxy settings again, when dbus-send is there.
void kdeNotify(const Host& host, const base::Call& call);

}  // namespace orvo::internal::sysnet
