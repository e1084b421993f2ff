// Network namespaces for integration tests: "ip" commands, namespaces and veth pairs made
// and removed by the test, a thread moved into a namespace for as long as an object lives,
// and a runner whose commands run inside one.
//
// A command, socket or device made outside a test namespace would change this machine's
// own network: sockets and devices are made on a thread that entered the namespace
// (EnteredNetns), commands run through "ip -n" or netnsRunner. Every namespace checks at
// its end that the machine's own policy rules and packet filter are as it found them.
//
// Tests that need namespaces (or a TUN device) skip without root and CAP_NET_ADMIN; with
// ORVO_REQUIRE_NETNS=1 in the environment (CI sets it) they fail instead, so a green CI run
// has run them all.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/runner.hpp"

namespace orvo::testing {

// Runs "ip" with these arguments: "" when it worked, else the error with its output.
inline std::string ip(std::vector<std::string> args) {
  using namespace std::chrono_literals;
  auto r = base::runProcess(base::Call(), "ip", args, {.env = base::processEnv(), .timeout = 10s});
  if (!r.runErr) return "";
  return r.runErr.message() + ": " + r.err;
}

// Why namespace tests cannot run here: "" when the process is root with CAP_NET_ADMIN;
// otherwise the reason.
std::string netnsUnavailable();
// Why no TUN device can be made here: netnsUnavailable(), or /dev/net/tun does not open;
// "" when it can.
std::string tunUnavailable();
inline bool tunAvailable() { return tunUnavailable().empty(); }

// Whether ORVO_REQUIRE_NETNS is set (other than "0" or "false"): a test that cannot make
// its namespaces then fails instead of skipping.
bool netnsRequired();
// Marks the running test for a missing namespace facility: skipped with the reason, or
// failed when netnsRequired(). The caller returns (a fixture's SetUp too: the body then
// does not run).
void markNetnsMissing(const std::string& reason);

// In a test body or a fixture's SetUp: the test ends as markNetnsMissing says unless
// namespaces (REQUIRE_NETNS) or TUN devices (REQUIRE_TUN) are available.
#define REQUIRE_NETNS()                                                                 \
  if (auto orvoNetnsWhy = ::orvo::testing::netnsUnavailable(); !orvoNetnsWhy.empty()) { \
    ::orvo::testing::markNetnsMissing(orvoNetnsWhy);                                    \
    return;                                                                             \
  }
#define REQUIRE_TUN()                                                             \
  if (auto orvoTunWhy = ::orvo::testing::tunUnavailable(); !orvoTunWhy.empty()) { \
    ::orvo::testing::markNetnsMissing(orvoTunWhy);                                \
    return;                                                                       \
  }

// The machine's own policy rules ("ip rule", "ip -6 rule") and packet filter ("iptables
// -S") as they were when it was made; changes() tells what differs now. Made and checked
// on a thread in the machine's own namespace.
class HostNetworkCheck {
 public:
  HostNetworkCheck();
  // "" when unchanged; otherwise which listing changed, before and after.
  std::string changes() const;

 private:
  std::vector<std::string> before_;
};

// A network namespace named by the caller (give it the pid so that test processes running
// side by side never share one), with its loopback up; deleted when destroyed, which also
// removes every interface inside it. The destructor fails the running test when the
// machine's own rules or filter changed meanwhile.
class Netns {
 public:
  explicit Netns(std::string name);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  // "" when the namespace is ready; else why not (mark the test with markNetnsMissing or
  // fail it).
  const std::string& error() const { return error_; }
  // "ip -n <name> args...": "" when it worked, else the error with its output.
  std::string ip(std::vector<std::string> args) const;

 private:
  std::string name_;
  std::string error_;
  bool made_ = false;
  std::unique_ptr<HostNetworkCheck> host_;
};

// Two namespaces, "app" (the side whose code is tested) and "peer", joined by a veth pair
// made inside them ("ip -n app link add ... netns peer"), each end with its addresses, up,
// and a default route to the other side's first address; loopback up on both. Deleted at
// the end with everything in them.
class NetnsPair {
 public:
  struct Options {
    std::string tag;  // names: "orvo-<tag>-app-<pid>", "orvo-<tag>-peer-<pid>"
    std::vector<std::string> appAddrs = {"10.213.0.1/24"};
    std::vector<std::string> peerAddrs = {"10.213.0.2/24"};
    std::string appVeth = "va0";
    std::string peerVeth = "vp0";
    bool defaultRoutes = true;
  };
  explicit NetnsPair(Options options);

  // "" when both namespaces and the pair are ready; else why not.
  const std::string& error() const { return error_; }
  const Netns& app() const { return app_; }
  const Netns& peer() const { return peer_; }
  const std::string& appVeth() const { return options_.appVeth; }
  const std::string& peerVeth() const { return options_.peerVeth; }
  // The first address of each side, without its prefix length ("10.213.0.1").
  std::string appAddr() const;
  std::string peerAddr() const;

 private:
  Options options_;
  Netns app_;
  Netns peer_;
  std::string error_;
};

// A runner of real processes under policy whose every command runs inside the namespace
// ns: "ip netns exec <ns>" is put before it. The answer and its CommandError name the
// command as it was given, without that prefix.
std::shared_ptr<base::Runner> netnsRunner(std::string ns, base::RunPolicy policy);

// Moves the calling thread into the named namespace (made by "ip netns add") and back when
// destroyed. Threads started meanwhile (a pool's, made on first use) stay in it.
class EnteredNetns {
 public:
  explicit EnteredNetns(const std::string& name) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int ns = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) ::close(ns);
  }
  ~EnteredNetns() {
    if (entered_) entered_ = ::setns(home_, CLONE_NEWNET) != 0;
    if (home_ >= 0) ::close(home_);
  }
  EnteredNetns(const EnteredNetns&) = delete;
  EnteredNetns& operator=(const EnteredNetns&) = delete;

  bool entered() const { return entered_; }

 private:
  int home_ = -1;
  bool entered_ = false;
};

}  // namespace orvo::testing
