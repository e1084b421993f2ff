// The macOS system proxy: "/usr/sbin/networksetup" read, set and restore the web, secure
// web and SOCKS proxies, the automatic proxy URL and the bypass domains of every network
// service (never per interface). Also the runner of networksetup with its error lines,
// the listing of network services, and the reader of the dictionary text that macOS tools
// such as scutil print.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "internal/sysnet/host.hpp"

namespace orvo::internal::sysnet {

struct ProxyConfig;

inline constexpr std::string_view kMacBackend = "networksetup";
inline constexpr std::string_view kNetworksetup = "/usr/sbin/networksetup";

// One proxy of one service as it was.
struct macProxyEntry {
  bool Enabled = false;
  std::string Server;
  int64_t Port = 0;  // 0 when absent or unreadable
  friend bool operator==(const macProxyEntry&, const macProxyEntry&) = default;
};

template <class F>
void jsonFields(F& f, macProxyEntry& e) {
  f.name("sysnet.macProxyEntry");
  f("enabled", e.Enabled);
  f("server", e.Server, base::json::kOmitEmpty);
  f("port", e.Port, base::json::kOmitEmpty);
}

// The proxy settings of one network service as it was.
struct macServiceProxy {
  std::string Service;  // the name as listed
  macProxyEntry Web;
  macProxyEntry Secure;
  macProxyEntry SOCKS;
  std::string AutoURL;
  bool AutoOn = false;
  std::vector<std::string> Bypass;  // the bypass domains in listed order
  friend bool operator==(const macServiceProxy&, const macServiceProxy&) = default;
};

template <class F>
void jsonFields(F& f, macServiceProxy& s) {
  f.name("sysnet.macServiceProxy");
  f("service", s.Service);
  f("web", s.Web);
  f("secure", s.Secure);
  f("socks", s.SOCKS);
  f("autoURL", s.AutoURL, base::json::kOmitEmpty);
  f("autoOn", s.AutoOn);
  f("bypass", s.Bypass, base::json::kOmitEmpty);
}

// The snapshot state of backend "networksetup": every enabled service that could be read
// at capture time, in listed order.
struct macProxyState {
  std::vector<macServiceProxy> Services;
};

template <class F>
void jsonFields(F& f, macProxyState& s) {
  f.name("sysnet.macProxyState");
  f("services", s.Services);
}

// Runs networksetup with args. A run that succeeds but prints an error line still fails:
// a CommandError whose cause is that line.
base::Result<std::string> networksetup(const Host& host, const base::Call& call, const Args& args);
// The first trimmed line that begins with "** Error" or "Error:", holds
// "AuthorizationCreate() failed" or "requires admin privileges", or ends with "is not a
// recognized network service."; empty when there is none.
std::string networksetupError(std::string_view output);

struct macServiceNames {
  std::vector<std::string> enabled;
  std::vector<std::string> all;  // enabled and disabled
};
// The network services in listed order ("-listallnetworkservices").
base::Result<macServiceNames> macServices(const Host& host, const base::Call& call);
// The lines after the "An asterisk (*) denotes" header; a line beginning with "*" is a
// disabled service named by the rest (trimmed), any other names an enabled service as it
// stands (leading blanks kept, trailing ones dropped).
base::Result<macServiceNames> parseNetworkServices(std::string_view output);

// Reads the five settings of one service; the first failure ends the read.
base::Result<macServiceProxy> macReadServiceProxy(const Host& host, const base::Call& call,
                                                  const std::string& service);
// "Enabled", "Server" and "Port" lines; fails without an "Enabled" line.
base::Result<macProxyEntry> parseMacProxyEntry(std::string_view output);
struct macAutoProxy {
  std::string url;
  bool on = false;
};
// "URL" (where "(null)" means none) and "Enabled" lines; fails without a "URL" line.
base::Result<macAutoProxy> parseMacAutoProxy(std::string_view output);
// One entry per non-empty line, except the "There aren't any ..." line.
std::vector<std::string> parseMacList(std::string_view output);
// "1", "on", "yes" or "true" in any case.
bool macYes(std::string_view value);

// Every enabled service that reads; fails only when the listing fails or every enabled
// service fails ("read proxy of <service>: ..." for the first).
base::Result<std::vector<macServiceProxy>> macCaptureProxy(const Host& host,
                                                           const base::Call& call);
// The networksetup commands that write cfg to the services, in order.
std::vector<Args> macProxyCommands(const std::vector<std::string>& services,
                                   const ProxyConfig& cfg);
// setOption, service, host, port when the address splits; else stateOption, service, "off".
Args macSetOrOff(std::string_view setOption, std::string_view stateOption,
                 const std::string& service, const std::string& address);
// Writes cfg to the captured services; stops at the first failing command and returns
// its error unchanged.
base::Status macApplyProxy(const Host& host, const base::Call& call,
                           const std::vector<macServiceProxy>& services, const ProxyConfig& cfg);
// The commands that write the recorded services back; with existing, only the services
// it names.
std::vector<Args> macRestoreProxyCommands(const std::vector<macServiceProxy>& services,
                                          const std::optional<std::set<std::string>>& existing);
// The commands that put one recorded proxy back.
std::vector<Args> macRestoreEntry(std::string_view setOption, std::string_view stateOption,
                                  const std::string& service, const macProxyEntry& entry);
// Writes the recorded services back, passing over those that no longer exist; runs every
// command and joins the failures.
base::Status macRestoreProxy(const Host& host, const base::Call& call,
                             const std::vector<macServiceProxy>& services);
// The older list, then the services of the newer list that it does not name.
std::vector<macServiceProxy> mergeMacProxy(std::vector<macServiceProxy> older,
                                           const std::vector<macServiceProxy>& newer);

// A value of the dictionary text: a text, a dictionary or an array.
struct scValue;
using scDict = std::map<std::string, scValue>;
using scList = std::vector<scValue>;
struct scValue {
  std::variant<std::string, scDict, scList> v;

  const std::string* text() const { return std::get_if<std::string>(&v); }
  const scDict* dict() const { return std::get_if<scDict>(&v); }
  const scList* list() const { return std::get_if<scList>(&v); }
  friend bool operator==(const scValue&, const scValue&) = default;
};

// Reads the dictionary text that macOS tools print ("<dictionary> {", "key : value",
// nested levels, "<array> {" levels keyed by index, "}"): the first outermost dictionary.
// Fails on a "}" without an open level and when no outermost dictionary was closed.
base::Result<scDict> parseSCDict(std::string_view text);
// The values under the keys that read as decimal integers, in numeric order.
scList scArray(const scDict& level);

}  // namespace orvo::internal::sysnet
