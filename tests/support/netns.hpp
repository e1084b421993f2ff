// Network namespaces for integration tests: "ip" commands, and a thread moved into a
// namespace for as long as an object lives.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace orvo::testing {

// Runs "ip" with these arguments: "" when it worked, else the error with its output.
inline std::string ip(std::vector<std::string> args) {
  using namespace std::chrono_literals;
  auto r = base::runProcess(base::Call(), "ip", args, {.env = base::processEnv(), .timeout = 10s});
  if (!r.runErr) return "";
  return r.runErr.message() + ": " + r.err;
}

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
