// The command table and the service commands.
#include "internal/engine/app.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <optional>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/platform.hpp"
#include "base/scope_exit.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "internal/engine/appwatch.hpp"
#include "internal/engine/shutdown.hpp"
#include "internal/svc/appwatch.hpp"

namespace orvo::internal::engine {

namespace {

using base::Call;
using base::Task;

// The answer of "service status".
struct StatusInfo {
  bool installed = false;
  bool running = false;
  std::string binary;
  std::string socket;
  std::string token;
};

template <class F>
void jsonFields(F& f, StatusInfo& s) {
  f.name("engine.statusInfo");
  f("installed", s.installed);
  f("running", s.running);
  f("binary", s.binary);
  f("socket", s.socket);
  f("token", s.token);
}

// The value of an option of "service install": the first argument that is the name with
// another argument after it (that argument, whatever it looks like), or that begins with
// the name and "=" and has more after it (the rest). Empty when none is.
std::string optionValue(const std::vector<std::string>& args, std::string_view name) {
  std::string prefix = std::string(name) + "=";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name && i + 1 < args.size()) return args[i + 1];
    if (args[i].starts_with(prefix) && args[i].size() > prefix.size()) {
      return args[i].substr(prefix.size());
    }
  }
  return {};
}

int exitCodeOf(const base::Error& err) { return base::is(err, svc::ErrAdminRequired()) ? 77 : 1; }

// Runs task on the loops and answers its result once it is done; onFault when it throws
// (the fault is logged with its stack by spawn). The calling thread (the main thread, which
// the kernel gives the process's signals to) waits in Call::waitBlocking, a condition
// variable, where a signal handler runs at once: a std::future waits in a bare futex call,
// inside which ThreadSanitizer holds a signal back for good, so an instrumented build
// never saw the interrupt that should end its run.
template <class T>
T runOn(base::Loops& loops, Task<T> task, T onFault) {
  auto result = std::make_shared<std::optional<T>>();
  auto [finished, finish] = Call::background().withCancel();
  base::TaskGroup tasks;
  tasks.spawn(loops.next(), "engine",
              [](Task<T> t, std::shared_ptr<std::optional<T>> out, T fault,
                 Call::CancelFn done) -> Task<void> {
                // Ends the wait however this frame goes: finished, thrown, or destroyed with
                // its loop.
                base::ScopeExit end(std::move(done));
                try {
                  out->emplace(co_await std::move(t));
                } catch (...) {
                  out->emplace(std::move(fault));
                  throw;
                }
              }(std::move(task), result, onFault, finish));
  finished.waitBlocking();
  return result->has_value() ? std::move(**result) : std::move(onFault);
}

// The same on a loop of its own, for a step of a command that runs outside any loop.
template <class T>
T runAlone(Task<T> task, T onFault) {
  base::Loops loops(1);
  loops.start();
  return runOn(loops, std::move(task), std::move(onFault));
}

// The loops in turn, for Setup; loops outlive the run that uses it.
NextLoopFn nextOf(base::Loops& loops) {
  return [&loops] { return loops.next(); };
}

int serveChild(const App& app, const Process& proc) {
  base::Loops loops;
  loops.start();
  return runOn(loops,
               serve(proc.Log, Mode::Child, std::nullopt, nullptr, app, proc, nextOf(loops)), 1);
}

// The service body: the app watch beside serve, until the run's call ends.
base::Status serviceBody(Call run, const App& app, const Process& proc,
                         std::atomic<bool>& retiring) {
  auto [call, cancel] = run.withCancel();
  base::Loops loops;
  loops.start();

  AppReports reports = appReports(proc.Host, app.Spec, proc.Log);
  AppCheckFn check = [host = proc.Host, spec = app.Spec, connected = reports.connected](Call c) {
    return svc::CheckApp(std::move(c), base::wallNow(), connected(), host, spec);
  };
  std::function<void()> retire = [&retiring, cancel] {
    retiring = true;
    cancel();
  };
  // The watch ends with the body's call; stopping the loops ends it in any case.
  base::TaskGroup tasks(call);
  tasks.spawn(loops.next(), "app watch",
              watchApp(tasks.call(), check, proc.Log, retire, kFirstAppCheck, kAppCheckInterval));

  int code = runOn(
      loops, serve(proc.Log, Mode::Service, call, reports.reg, app, proc, nextOf(loops)), 1);
  cancel();
  loops.stop();
  if (code != 0) return base::fail("engine stopped with an error");
  return base::ok();
}

int serviceRun(const App& app, const Process& proc) {
  svc::Paths paths = proc.Host.paths(app.Spec);
  if (auto st = svc::PrepareDataDir(proc.Host, app.Spec); !st) {
    proc.Log(fmt::format("data folder {} cannot be secured, not starting: {}", paths.DataDir,
                         st.error()));
    return 1;
  }
  if (auto st = svc::LogWriter(proc.Host, app.Spec); !st) {
    proc.Log(fmt::format("open the service log {}: {}", paths.Log, st.error()));
  }
  std::atomic<bool> retiring{false};
  auto st = RunUntilSignal(
      [&](Call call) { return serviceBody(std::move(call), app, proc, retiring); });
  if (!st) {
    proc.Log(fmt::format("service: {}", st.error()));
    return 1;
  }
  if (retiring) {
    PostponeFn postpone = [&](std::chrono::system_clock::time_point at) {
      return runAlone(svc::PostponeRetire(Call::background(), at, proc.Host, app.Spec),
                      base::Status(base::fail("internal error")));
    };
    RemoveFn remove = [&] { return svc::Retire(proc.Host, app.Spec); };
    return retireService(proc.Log, postpone, remove, app.Cleanup, paths.DataDir);
  }
  return 0;
}

int install(const std::vector<std::string>& args, const App& app, const Process& proc) {
  if (auto st = svc::Install(proc.Host, optionValue(args, "--user"), app.Spec); !st) {
    fmt::print(proc.Err, "install failed: {}\n", st.error());
    return exitCodeOf(st.error());
  }
  auto recorded = runAlone(
      svc::RecordInstalledApp(Call::background(), optionValue(args, "--app"), proc.Host, app.Spec),
      std::pair<std::string, base::Error>{"", base::Error::New("internal error")});
  if (recorded.second) {
    fmt::print(proc.Err, "note: the service cannot keep track of its app: {}\n", recorded.second);
  } else if (recorded.first.empty()) {
    fmt::print(proc.Err,
               "note: the app's location is unknown, so the service stays until it is "
               "uninstalled\n");
  }
  fmt::print(proc.Out, "installed and started\n");
  return 0;
}

int uninstall(const std::vector<std::string>& args, const App& app, const Process& proc) {
  if (!proc.Host.IsRoot()) {
    fmt::print(proc.Err, "uninstall failed: {}\n", svc::ErrAdminRequired());
    return 77;
  }
  base::Error cleanupErr;
  if (app.Cleanup) {
    if (auto st = svc::Stop(proc.Host, app.Spec); !st) {
      fmt::print(proc.Err, "warning: stop the service: {}\n", st.error());
    }
    if (auto st = app.Cleanup(cliLog(proc.Err)); !st) cleanupErr = st.error();
  }
  bool purge = std::find(args.begin(), args.end(), "--purge") != args.end();
  if (auto st = svc::Uninstall(proc.Host, purge, app.Spec); !st) {
    fmt::print(proc.Err, "uninstall failed: {}\n", st.error());
    return exitCodeOf(st.error());
  }
  fmt::print(proc.Out, "removed\n");
  if (cleanupErr) {
    fmt::print(proc.Err,
               "warning: removed, but some changes could not be undone: {} (run \"{} cleanup\" "
               "as administrator to retry)\n",
               cleanupErr, base::pathBase(proc.Program));
    return 3;
  }
  return 0;
}

int stop(const App& app, const Process& proc) {
  if (auto st = svc::Stop(proc.Host, app.Spec); !st) {
    fmt::print(proc.Err, "stop failed: {}\n", st.error());
    return exitCodeOf(st.error());
  }
  fmt::print(proc.Out, "stopped\n");
  return 0;
}

int status(const App& app, const Process& proc) {
  svc::QueryResult q = svc::Query(proc.Host, app.Spec);
  StatusInfo info{q.Installed, q.Running, q.Binary, proc.Host.paths(app.Spec).Socket,
                  svc::TokenPath(proc.Host, app.Spec)};
  auto text = base::json::encode(info);
  fmt::print(proc.Out, "{}\n", text ? *text : std::string("{}"));
  return 0;
}

int unknown(std::string_view name, const App& app, const Process& proc) {
  fmt::print(proc.Err, "unknown command {}\n\n", base::quote(name));
  usage(proc.Err, app);
  return 2;
}

}  // namespace

Process NewProcess(std::string program) {
  Process p;
  p.Host = svc::NewHost();
  p.Out = stdout;
  p.Err = stderr;
  p.Log = base::stderrLogger();
  p.Program = std::move(program);
  return p;
}

void usage(std::FILE* w, const App& app) {
  fmt::print(w,
             "{0} {1}\n\nUsage:\n  {2} serve --stdio\n  {2} service run|install --user "
             "<uid/SID> [--app <path>]|uninstall [--purge]|stop|status\n  {2} version\n",
             app.Name, kVersion, app.Spec.Name);
  if (!app.Usage.empty()) fmt::print(w, "{}\n", app.Usage);
}

LogFn cliLog(std::FILE* w) {
  return [w](std::string_view level, std::string_view message) {
    if (level == "debug") return;
    fmt::print(w, "{}: {}\n", level, message);
  };
}

int run(const std::vector<std::string>& args, const App& app, const Process& proc) {
  if (args.empty()) {
    usage(proc.Out, app);
    return 0;
  }
  const std::string& cmd = args[0];
  if (cmd == "-h" || cmd == "help" || cmd == "--help") {
    usage(proc.Out, app);
    return 0;
  }
  if (cmd == "-v" || cmd == "version" || cmd == "--version") {
    fmt::print(proc.Out, "{} {} ({}/{})\n", app.Name, kVersion, base::kPlatform, base::kArch);
    return 0;
  }
  if (cmd == "serve") return serveChild(app, proc);  // further arguments are ignored
  if (cmd == "service") {
    if (args.size() < 2) {
      usage(proc.Err, app);
      return 2;
    }
    std::vector<std::string> rest(args.begin() + 2, args.end());
    const std::string& sub = args[1];
    if (sub == "run") return serviceRun(app, proc);
    if (sub == "install") return install(rest, app, proc);
    if (sub == "uninstall") return uninstall(rest, app, proc);
    if (sub == "stop") return stop(app, proc);
    if (sub == "status") return status(app, proc);
    // Any other word falls through, with "service" as the command's name.
  }
  if (auto it = app.Commands.find(cmd); it != app.Commands.end()) {
    return it->second(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  return unknown(cmd, app, proc);
}

void Main(const App& app, int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Main(app, NewProcess(argc > 0 ? argv[0] : ""), std::move(args));
}

void Main(const App& app, const Process& proc, const std::vector<std::string>& args) {
  noteSignalsAtStart();
  // A write to a pipe or socket whose reader has gone fails as a write instead of ending
  // the process (a child's standard output, a command's pipe, a client's socket).
  std::signal(SIGPIPE, SIG_IGN);
  int code = run(args, app, proc);
  // Nothing is waited for: tasks still open (connections, the input) end with the process.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace orvo::internal::engine
