// A hand-built Host for the host network settings, its commands played by a FakeRunner
// under the settings' policy. A test that uses it links orvo_internal_sysnet.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/sysnet/errors.hpp"
#include "internal/sysnet/host.hpp"
#include "internal/sysnet/winapi.hpp"
#include "support/fake_runner.hpp"
#include "support/manual_clock.hpp"

namespace orvo::testing {

// The Windows seam played by the test: the Internet Settings values live in inet (writes
// change them, the per-connection options set their flags), the adapters are listed from
// adapters, and each operation fails with its error when the test sets one. Every call is
// recorded, in order, in one list. Thread-safe.
class FakeWinAPI final : public internal::sysnet::winAPI {
 public:
  using winAdapter = internal::sysnet::winAdapter;
  using winInetValues = internal::sysnet::winInetValues;
  using regOp = internal::sysnet::regOp;
  using winPerConn = internal::sysnet::winPerConn;

  // One recorded call: the operation's name and what it was given.
  struct Call {
    std::string op;
    std::vector<regOp> ops;  // writeInetSettings
    winPerConn perConn;      // setPerConnection
    friend bool operator==(const Call&, const Call&) = default;
  };

  winInetValues inet;
  std::vector<winAdapter> adapterList;
  base::Error adaptersErr, readErr, writeErr, perConnErr, notifyErr;

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls so far, after which the list starts again.
  std::vector<Call> takeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

  base::Result<std::vector<winAdapter>> adapters() override {
    record({"adapters"});
    if (adaptersErr) return base::fail(adaptersErr);
    return adapterList;
  }
  base::Status notifyInetChange() override {
    record({"notifyInetChange"});
    if (notifyErr) return base::fail(notifyErr);
    return base::ok();
  }
  base::Result<internal::sysnet::Proc> processInfo(int64_t /*pid*/) override {
    record({"processInfo"});
    return base::fail(internal::sysnet::ErrNotSupported());
  }
  base::Result<winInetValues> readInetSettings() override {
    record({"readInetSettings"});
    if (readErr) return base::fail(readErr);
    std::lock_guard lock(mu_);
    return inet;
  }
  base::Result<std::vector<std::string>> rootCerts(bool /*system*/) override {
    record({"rootCerts"});
    return base::fail(internal::sysnet::ErrNotSupported());
  }
  base::Status setPerConnection(const winPerConn& options) override {
    record({"setPerConnection", {}, options});
    if (perConnErr) return base::fail(perConnErr);
    std::lock_guard lock(mu_);
    inet.ConnFlags = options.Flags;
    return base::ok();
  }
  base::Result<std::string> tcpTable(bool /*v6*/) override {
    record({"tcpTable"});
    return base::fail(internal::sysnet::ErrNotSupported());
  }
  base::Status writeInetSettings(const std::vector<regOp>& ops) override {
    record({"writeInetSettings", ops, {}});
    if (writeErr) return base::fail(writeErr);
    std::lock_guard lock(mu_);
    for (const auto& op : ops) apply(op);
    return base::ok();
  }

 private:
  void record(Call c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  void apply(const regOp& op) {
    if (op.Name == "ProxyEnable") {
      inet.ProxyEnable = op.DWord;
      return;
    }
    std::optional<std::string>* text = op.Name == "ProxyServer"     ? &inet.ProxyServer
                                       : op.Name == "ProxyOverride" ? &inet.ProxyOverride
                                       : op.Name == "AutoConfigURL" ? &inet.AutoConfigURL
                                                                    : nullptr;
    if (text != nullptr) *text = op.String;
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// The parts of a hand-built host, changeable while the test runs. host() gives a Host
// that reads these fields at each use, so keep the FakeHost alive while the Host is used.
class FakeHost {
 public:
  explicit FakeHost(std::string osName) : os(std::move(osName)) {}

  std::string os;
  std::shared_ptr<FakeRunner> runner =
      std::make_shared<FakeRunner>(internal::sysnet::runPolicy());
  std::shared_ptr<internal::sysnet::FileSystem> fs = std::make_shared<internal::sysnet::OSFS>();
  std::map<std::string, std::string, std::less<>> env;
  std::map<std::string, std::string, std::less<>> tools;  // program name -> path
  std::string home = "/home/tester";
  bool admin = true;
  bool system = false;
  ManualWallClock clock;
  std::shared_ptr<FakeWinAPI> win = std::make_shared<FakeWinAPI>();

  CommandScript& script() { return runner->script; }

  internal::sysnet::Host host() {
    internal::sysnet::Host h;
    h.OS = os;
    h.Runner = runner;
    h.FS = fs;
    h.Getenv = [this](std::string_view name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    h.HomeDir = home;
    h.TempDir = "/tmp";
    h.IsAdmin = [this] { return admin; };
    h.IsSystem = [this] { return system; };
    h.LookPath = [this](const std::string& name) -> base::Result<std::string> {
      auto it = tools.find(name);
      if (it == tools.end()) {
        return base::fail(base::errorf("exec: \"{}\": executable file not found in $PATH", name));
      }
      return it->second;
    };
    h.Now = [this] { return clock.now(); };
    h.win = win;
    return h;
  }
};

}  // namespace orvo::testing
