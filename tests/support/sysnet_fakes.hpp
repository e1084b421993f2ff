// A hand-built Host for the host network settings, its commands played by a FakeRunner
// under the settings' policy. A test that uses it links orvo_internal_sysnet.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/sysnet/host.hpp"
#include "support/fake_runner.hpp"
#include "support/manual_clock.hpp"

namespace orvo::testing {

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
    return h;
  }
};

}  // namespace orvo::testing
