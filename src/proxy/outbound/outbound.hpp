// The outbound set's core: what every dialer of a set shares with it (the options, the
// socket layer, the direct dialers, the health table, the closed flag) and the checks that
// every dial starts with.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/call.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/tls.hpp"
#include "proxy/outbound/dialer.hpp"
#include "proxy/outbound/direct.hpp"
#include "proxy/outbound/health.hpp"

namespace orvo::proxy::outbound {

// The health-check URL when none is given: a plain HTTP endpoint that answers 204 with no
// body.
inline constexpr std::string_view kDefaultTestURL = "http://cp.cloudflare.com/generate_204";

// Settings of an outbound set; withDefaults() fills what is not given.
struct Options {
  // Bound of a dial whose call has no deadline of its own; 15 s when not positive.
  std::chrono::nanoseconds ConnectTimeout{};
  // The URL health checks and latency tests fetch; kDefaultTestURL when empty.
  std::string TestURL{};
  // Limit of one health probe, and of a latency test whose call has no deadline; 10 s when
  // not positive.
  std::chrono::nanoseconds ProbeTimeout{};
  // Interval of SSH keep-alive requests: 30 s when zero; negative turns them off.
  std::chrono::nanoseconds SSHKeepAlive{};
  // Trusted roots for proxies' TLS certificates; null: the system's trust store.
  std::shared_ptr<const base::CertPool> RootCAs{};
  // Log function for info lines; null: nothing is logged.
  std::function<void(std::string_view)> Logf{};

  Options withDefaults() const;
};

// The part of an outbound set that its dialers hold. Dialers hold the core, never the
// set, so that the set's table of dialers and the dialers do not own each other. Shared
// by every dial at once: the options, the socket layer and the direct dialers never change
// after construction; the closed flag and the per-interface dialers are locked; the health
// table locks itself.
class setCore {
 public:
  // base: the first hop of every direct connection; null: the system's sockets and
  // resolver. opts: defaults are applied here.
  setCore(BasePtr base, Options opts);

  const BasePtr& base() const { return base_; }
  const Options& options() const { return opts_; }
  healthTable& health() const { return *health_; }
  // The direct dialer over the base without an interface: the forwarder of every proxy
  // dialled directly.
  const DialerPtr& fwdDirect() const { return fwdDirect_; }
  // The direct dialer over the base bound to an interface, made on first use and shared by
  // every proxy that names the interface.
  DialerPtr directFor(const std::string& iface);

  // errSetClosed once the set is closed; ok otherwise.
  base::Status checkOpen() const;
  // Marks the set closed; false when it was closed already.
  bool markClosed();

  // The call unchanged with a release step that does nothing, when it has a deadline of
  // its own; otherwise a child that ends after ConnectTimeout, the release step cancelling
  // it.
  std::pair<base::Call, base::Call::CancelFn> bound(const base::Call& call) const;

  // Formats and logs one info line, when a log function was given.
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    if (opts_.Logf) opts_.Logf(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  BasePtr base_;
  Options opts_;
  std::shared_ptr<healthTable> health_;
  DialerPtr fwdDirect_;

  mutable std::mutex mu_;  // guards closed_ and ifaceDirect_
  bool closed_ = false;
  std::unordered_map<std::string, DialerPtr> ifaceDirect_;
};
using SetCorePtr = std::shared_ptr<setCore>;

}  // namespace orvo::proxy::outbound
