// Lets a proxy handshake on a stream honour the call it runs for: when the call is
// cancelled or its deadline passes, the stream's deadline is moved into the past so that a
// blocked read or write fails at once.
#pragma once

#include <memory>
#include <optional>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"

namespace orvo::proxy::outbound {

namespace asio = boost::asio;

// The call's deadline when it has one and t is unset or not earlier; otherwise t.
std::optional<base::TimePoint> earliest(const base::Call& call, std::optional<base::TimePoint> t);

// A running handshake guard. Move-only; finish() must be called once when the handshake is
// over (the destructor finishes a guard that was not finished, with no error).
class Guard {
 public:
  Guard() = default;
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&&) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

  // Ends the guard and clears the stream's deadline. Returns err unchanged, unless the
  // guard fired, the call has an error of its own and err does not already match it: then
  // "<err> (<call error>)", both still matchable. Call on the stream's executor.
  base::Error finish(base::Error err);

 private:
  friend Guard guard(const base::Call& call, base::StreamPtr stream,
                     std::optional<base::TimePoint> deadline);
  struct State;
  std::shared_ptr<State> state_;
};

// Starts guarding a handshake on stream (which must support deadlines; wrap a stream that
// has none in a deadlineConn): its deadline becomes earliest(call, deadline) at once, and a
// moment long past when the call ends before finish(). Call on the stream's executor.
Guard guard(const base::Call& call, base::StreamPtr stream,
            std::optional<base::TimePoint> deadline);

}  // namespace orvo::proxy::outbound
