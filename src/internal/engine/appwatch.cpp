/*
 * Implements the service's watch over its app. watchApp sleeps, runs a check, and repeats until
 * its call ends or a check asks for retirement; then it calls retire, and the caller later runs
 * retireService to undo changes and remove the service. appReports builds two closures that share
 * one stored server pointer: reg stores the server and handles "service.app", and connected asks
 * that stored server for its client count.
 */
#include "internal/engine/appwatch.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"

namespace orvo::internal::engine {

namespace {

using base::Call;
using base::Task;

// The parameters of "service.app".
struct AppReport {
  std::string path;
  std::string proxyState;
};

template <class F>
void jsonFields(F& f, AppReport& r) {
  f.name("engine.appReport");
  f("path", r.path);
  f("proxyState", r.proxyState);
}

// Undecodable params answer a BAD_PARAMS error, but a failed NoteApp is only logged and the report
// still answers true.
Task<base::Result<rpc::Value>> serviceApp(base::json::RawJSON params, Call call, svc::Host host,
                                          svc::Spec spec, base::LineLogger log) {
  AppReport report;
  if (auto st = base::json::decode(params.text, report); !st) {
    co_return base::fail(rpc::Errorf("BAD_PARAMS", "service.app: {}", st.error()));
  }
  auto noted = co_await svc::NoteApp(call, report.path, report.proxyState, host, spec);
  if (!noted) log(fmt::format("app check: {}", noted.error()));
  co_return rpc::Value(true);
}

// unixMs counts milliseconds since the Unix epoch, so 0 prints as the epoch in the local zone.
std::string localTime(int64_t unixMs) {
  std::chrono::system_clock::time_point t{std::chrono::milliseconds(unixMs)};
  return base::formatRFC3339(t, base::Zone::Local);
}

}  // namespace

Task<void> watchApp(Call call, AppCheckFn check, base::LineLogger log,
                    std::function<void()> retire, base::Duration first,
                    base::Duration interval) {
  // first applies only to the opening sleep; each later round waits interval.
  base::Duration wait = first;
  for (;;) {
    // The sleep fails once call ends, which ends the watch.
    auto slept = co_await base::sleepFor(call, wait);
    if (!slept) co_return;
    svc::AppCheck result = co_await check(call);
    if (call.done()) co_return;  // stopped during the check: nothing to act on
    if (result.err) log(fmt::format("app check: {}", result.err));
    if (result.retire) {
      log(fmt::format(
          "the app {} has been missing since {}: removing the service and undoing its changes",
          result.record.Path, localTime(result.record.MissingSince)));
      retire();
      co_return;
    }
    wait = interval;
  }
}

int retireService(base::LineLogger log, PostponeFn postpone, RemoveFn remove,
                  const CleanupFn& cleanup, const std::string& dataDir) {
  if (cleanup) {
    // Cleanup's debug lines are dropped; the others reach the service log as "level: message".
    LogFn lines = [&log](std::string_view level, std::string_view message) {
      if (level == "debug") return;
      log(fmt::format("{}: {}", level, message));
    };
    if (auto st = cleanup(lines); !st) {
      log(fmt::format(
          "the app is gone, but some changes could not be undone: {}; the service stays and "
          "tries again in {}",
          st.error(), base::durationText(kRetireRetry)));
      // A failed postpone is only logged; the exit code stays 1 and the service is not removed.
      if (auto later = postpone(base::wallNow() + kRetireRetry); !later) {
        log(fmt::format("app check: {}", later.error()));
      }
      return 1;
    }
  }
  log(fmt::format("removing the service; its settings stay in {}", dataDir));
  if (auto st = remove(); !st) {
    log(fmt::format("remove the service: {}", st.error()));
    return 1;
  }
  return 0;
}

AppReports appReports(svc::Host host, svc::Spec spec, base::LineLogger log) {
  // The pointer is atomic, so connected can load it on another thread while reg stores it.
  auto kept = std::make_shared<std::atomic<std::shared_ptr<rpc::Server>>>();
  AppReports out;
  out.reg = [kept, host, spec, log](const std::shared_ptr<rpc::Server>& server) {
    kept->store(server);
    server->Handle("service.app", [host, spec, log](Call call, std::shared_ptr<rpc::Conn>,
                                                    base::json::RawJSON params) {
      return serviceApp(std::move(params), std::move(call), host, spec, log);
    });
  };
  out.connected = [kept] {
    auto server = kept->load();
    // False until reg has run, and whenever no client is connected.
    return server && server->Clients() > 0;
  };
  return out;
}

}  // namespace orvo::internal::engine
