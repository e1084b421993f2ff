// Runs a function when the scope that holds it ends, however it ends (a return, a throw, a
// coroutine frame destroyed before it finished): the one guard for clean-up that is not a
// descriptor's (fd.hpp) or a stream's own close.
#pragma once

#include <utility>

namespace orvo::base {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { fn_(); }

 private:
  F fn_;
};

}  // namespace orvo::base
