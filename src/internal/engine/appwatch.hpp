// The service's watch over the desktop app that installed it: the hourly check, the
// retirement once the app has been gone long enough, and the app's reports through
// "service.app". The record itself is svc's (svc/appwatch.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/call.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/task.hpp"
#include "internal/engine/app.hpp"
#include "internal/rpc/rpc.hpp"
#include "internal/svc/appwatch.hpp"
#include "internal/svc/svc.hpp"

namespace orvo::internal::engine {

// When the service run checks its app: first after a minute, then an hour after each check.
inline constexpr std::chrono::seconds kFirstAppCheck{60};
inline constexpr std::chrono::hours kAppCheckInterval{1};
// How long a failed retirement waits before it is tried again.
inline constexpr std::chrono::hours kRetireRetry{1};

// One check of the app (svc::CheckApp with the time and the connected question filled in).
using AppCheckFn = std::function<base::Task<svc::AppCheck>(base::Call call)>;

// The watch: checks after first, then interval after the end of each check, on the engine
// clock, until call ends. A check's error is logged as "app check: %v" and its answer used
// all the same. When a check says the service must retire, logs so, calls retire and ends.
base::Task<void> watchApp(base::Call call, AppCheckFn check, base::LineLogger log,
                          std::function<void()> retire, base::Duration first,
                          base::Duration interval);

// Holds retirement back until the time given (svc::PostponeRetire).
using PostponeFn = std::function<base::Status(std::chrono::system_clock::time_point at)>;
// Removes the service (svc::Retire).
using RemoveFn = std::function<base::Status()>;

// The retirement, after the service has been torn down: cleanup (when set) undoes the
// service's changes, then remove takes the service away; dataDir, which stays, is named in
// the log. Answers the exit code: 0 when removed; 1 when the cleanup failed (retirement is
// then postponed by an hour) or the removal failed.
int retireService(base::LineLogger log, PostponeFn postpone, RemoveFn remove,
                  const CleanupFn& cleanup, const std::string& dataDir);

// The app's reports: reg registers "service.app" on the server and keeps the server;
// connected tells whether it has an authenticated connection (false before there is one).
struct AppReports {
  RegisterFn reg;
  std::function<bool()> connected;
};
AppReports appReports(svc::Host host, svc::Spec spec, base::LineLogger log);

}  // namespace orvo::internal::engine
