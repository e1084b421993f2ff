#include "base/clock.hpp"

namespace orvo::base {

namespace {
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steadyNow() const override {
    return std::chrono::steady_clock::now();
  }
};
}  // namespace

std::shared_ptr<Clock> systemClock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace orvo::base
