// The Windows seam of the host network settings: the Internet Settings values of the
// signed-in user and their change notification, the per-connection proxy options and the
// adapter list are reached only through winAPI, which this build fills with the form that
// answers ErrNotSupported(). Also what the Windows backends share: the paths of their tools
// in the Windows folder and the pieces of the PowerShell scripts they generate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "internal/sysnet/host.hpp"

namespace orvo::internal::sysnet {

// One network adapter.
struct winAdapter {
  int64_t Index = 0;  // interface index
  std::string Name;
  std::string Description;
  uint32_t Type = 0;  // IANA type: 6 Ethernet, 23 PPP, 24 loopback, 71 802.11, 131 tunnel
  bool Up = false;
  std::vector<std::string> Gateways;  // address texts
  uint32_t Metric = 0;                // lower is preferred
  std::string GUID;
  friend bool operator==(const winAdapter&, const winAdapter&) = default;
};

// One process's details.
struct Proc {
  int64_t PID = 0;
  std::string Name;
  std::string Path;
  std::string User;
  friend bool operator==(const Proc&, const Proc&) = default;
};

template <class F>
void jsonFields(F& f, Proc& p) {
  f.name("sysnet.Proc");
  f("pid", p.PID);
  f("name", p.Name);
  f("path", p.Path, base::json::kOmitEmpty);
  f("user", p.User, base::json::kOmitEmpty);
}

// One operation on a named Internet Settings value: exactly one of removing it, writing a
// 32-bit value or writing a string (the constructors below keep it so).
struct regOp {
  std::string Name;
  bool Delete = false;
  std::optional<uint32_t> DWord;
  std::optional<std::string> String;

  static regOp remove(std::string name);
  static regOp dword(std::string name, uint32_t value);
  static regOp text(std::string name, std::string value);
  friend bool operator==(const regOp&, const regOp&) = default;
};

// The per-connection flags of WinINet, combined in winPerConn::Flags.
inline constexpr uint32_t kPerConnDirect = 1;
inline constexpr uint32_t kPerConnProxy = 2;
inline constexpr uint32_t kPerConnAutoURL = 4;

// The per-connection proxy options.
struct winPerConn {
  uint32_t Flags = 0;
  std::string Server;
  std::string Bypass;
  std::string PACURL;
  friend bool operator==(const winPerConn&, const winPerConn&) = default;
};

// The signed-in user's Internet Settings values as read; the state of a "system-proxy"
// snapshot of backend "wininet". An absent value did not exist when it was read (its
// restore deletes it); a present 0 or empty value is kept as it is.
struct winInetValues {
  std::optional<uint32_t> ProxyEnable;
  std::optional<std::string> ProxyServer;
  std::optional<std::string> ProxyOverride;
  std::optional<std::string> AutoConfigURL;
  std::optional<uint32_t> ConnFlags;  // the per-connection flags
  friend bool operator==(const winInetValues&, const winInetValues&) = default;
};

template <class F>
void jsonFields(F& f, winInetValues& v) {
  f.name("sysnet.winInetValues");
  f("proxyEnable", v.ProxyEnable, base::json::kOmitEmpty);
  f("proxyServer", v.ProxyServer, base::json::kOmitEmpty);
  f("proxyOverride", v.ProxyOverride, base::json::kOmitEmpty);
  f("autoConfigURL", v.AutoConfigURL, base::json::kOmitEmpty);
  f("connFlags", v.ConnFlags, base::json::kOmitEmpty);
}

// The Windows system calls the backends need. Operations block.
class winAPI {
 public:
  virtual ~winAPI() = default;
  virtual base::Result<std::vector<winAdapter>> adapters() = 0;
  // Tells WinINet that its settings changed, so running programs reload them.
  virtual base::Status notifyInetChange() = 0;
  virtual base::Result<Proc> processInfo(int64_t pid) = 0;
  virtual base::Result<winInetValues> readInetSettings() = 0;
  virtual base::Result<std::vector<std::string>> rootCerts(bool system) = 0;
  virtual base::Status setPerConnection(const winPerConn& options) = 0;
  virtual base::Result<std::string> tcpTable(bool v6) = 0;
  // Applies the operations in order.
  virtual base::Status writeInetSettings(const std::vector<regOp>& ops) = 0;
};

// The form of this build: every operation fails with ErrNotSupported().
class unsupportedWinAPI final : public winAPI {
 public:
  base::Result<std::vector<winAdapter>> adapters() override;
  base::Status notifyInetChange() override;
  base::Result<Proc> processInfo(int64_t pid) override;
  base::Result<winInetValues> readInetSettings() override;
  base::Result<std::vector<std::string>> rootCerts(bool system) override;
  base::Status setPerConnection(const winPerConn& options) override;
  base::Result<std::string> tcpTable(bool v6) override;
  base::Status writeInetSettings(const std::vector<regOp>& ops) override;
};

// The Windows folder + "\System32\" + name.
std::string winSystem32(const Host& host, std::string_view name);
// The Windows folder + "\System32\WindowsPowerShell\v1.0\powershell.exe".
std::string powershellPath(const Host& host);
// Runs PowerShell with "-NoProfile", "-NonInteractive", "-Command" and the script.
base::RunOutput runPowerShell(const Host& host, const base::Call& call, const std::string& script);

// The statements that open every PowerShell script, in order.
const std::vector<std::string>& psPrelude();
// psPrelude and the statements, joined with "; ".
std::string psScript(const std::vector<std::string>& statements);
// The text in single quotes, each ' and each of U+2018 to U+201B inside doubled.
std::string psQuote(std::string_view text);
// "@(" + the quoted items joined with "," + ")".
std::string psArray(const std::vector<std::string>& items);

}  // namespace orvo::internal::sysnet
