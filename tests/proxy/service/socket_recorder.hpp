// Records every socket the base dialer's hook sees, for the tests of the base dialer and
// of the resolver bound to it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/service/base_dialer.hpp"
#include "support/bound_device.hpp"

namespace orvo::proxy::service {

// Every socket a hook sees: network, address, and the device it was bound to by then. The
// hook may run on any thread.
class SocketRecorder {
 public:
  struct Seen {
    std::string network, address, device;
  };

  // The hook that records; it lets every socket through.
  SocketControl hook() {
    return [this](const base::Call&, std::string_view network, std::string_view address,
                  int fd) {
      std::lock_guard lock(mu_);
      seen_.push_back({std::string(network), std::string(address), testing::boundDevice(fd)});
      return base::ok();
    };
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // What was seen as "network address" lines.
  std::vector<std::string> texts() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Seen& s : seen_) out.push_back(s.network + " " + s.address);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace orvo::proxy::service
