/*
 * Fills the defaults of an outbound set's options and implements the core its dialers share. The
 * core makes per-interface direct dialers on first use and keeps the closed flag, both under one
 * mutex. It also bounds a dial's call by ConnectTimeout when the call has no deadline of its own.
 */
#include "proxy/outbound/outbound.hpp"

#include "proxy/outbound/error.hpp"

namespace orvo::proxy::outbound {

using namespace std::chrono_literals;

Options Options::withDefaults() const {
  Options o = *this;
  if (o.ConnectTimeout <= 0ns) o.ConnectTimeout = 15s;
  if (o.TestURL.empty()) o.TestURL = std::string(kDefaultTestURL);
  if (o.ProbeTimeout <= 0ns) o.ProbeTimeout = 10s;
  // Only zero gets the default here; a negative interval is kept, unlike the timeouts above.
  if (o.SSHKeepAlive == 0ns) o.SSHKeepAlive = 30s;
  return o;
}

// base_ is initialised before fwdDirect_ (declaration order), so the forwarder gets the system
// base when none was passed.
setCore::setCore(BasePtr base, Options opts)
    : base_(base ? std::move(base) : std::make_shared<SystemBase>()),
      opts_(opts.withDefaults()),
      health_(std::make_shared<healthTable>()),
      fwdDirect_(std::make_shared<directDialer>(base_)) {}

DialerPtr setCore::directFor(const std::string& iface) {
  std::lock_guard lock(mu_);
  auto& d = ifaceDirect_[iface];
  if (!d) d = std::make_shared<directDialer>(base_, iface);
  return d;
}

base::Status setCore::checkOpen() const {
  std::lock_guard lock(mu_);
  if (closed_) return base::fail(errSetClosed());
  return base::ok();
}

bool setCore::markClosed() {
  std::lock_guard lock(mu_);
  // std::exchange returns the old flag, so only the first caller ever sees true.
  return !std::exchange(closed_, true);
}

std::pair<base::Call, base::Call::CancelFn> setCore::bound(const base::Call& call) const {
  if (call.deadline()) return {call, [] {}};
  return call.withTimeout(opts_.ConnectTimeout);
}

}  // namespace orvo::proxy::outbound
