// The executable's frame: the program describes itself in one App, and Main reads the
// command line, runs the chosen command and ends the process with its exit code. The
// frame knows nothing of routing: what runs behind the control channel comes in through
// Setup, what undoes the service's changes through Cleanup, and further commands through
// Commands.
//
// Two modes: the service ("service run", started by the platform's service manager as
// root: the control socket, token authentication, the app watch) and the child ("serve",
// started by the desktop app: the control channel is the standard input and output,
// trusted, and its end stops the engine).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "internal/rpc/rpc.hpp"
#include "internal/svc/svc.hpp"

namespace orvo::internal::engine {

inline constexpr std::string_view kVersion = "1.0.0";

enum class Mode : int { Child = 0, Service = 1 };
// "service" for the service mode, "child" for every other value.
std::string_view modeName(Mode mode);

// A log function of a level ("debug", "info", "warn", "error") and a message.
using LogFn = std::function<void(std::string_view level, std::string_view message)>;
// Undoes what Setup built; the frame ignores how it went.
using Teardown = std::function<base::Task<void>()>;
// The frame's loops in turn (round robin), for work that is spread over them; callable
// from any thread while the run lasts.
using NextLoopFn = std::function<boost::asio::any_io_executor()>;
// Builds and starts everything behind the control channel, on the frame's loop: gets the
// run's call, the server (to register methods on and log through), the mode and the
// frame's loops. An empty teardown does nothing.
using SetupFn = std::function<base::Task<base::Result<Teardown>>(
    base::Call call, std::shared_ptr<rpc::Server> server, Mode mode, NextLoopFn loops)>;
// An extra command: gets the arguments after its name, answers the exit code.
using CommandFn = std::function<int(std::vector<std::string> args)>;
// Undoes every recorded change of the service to the computer; log receives "info" lines.
using CleanupFn = std::function<base::Status(LogFn log)>;

// The program.
struct App {
  svc::Spec Spec;  // the service: its label names every path
  std::string Name;   // printed by "version", the usage text, "hello" and the listening line
  std::string Usage;  // printed after the built-in usage lines; empty for none
  SetupFn Setup;      // empty: nothing is built behind the control channel
  std::map<std::string, CommandFn, std::less<>> Commands;  // extra commands by name
  CleanupFn Cleanup;  // empty: nothing to undo
};

// Where the frame meets its process and the computer. NewProcess gives the real ones;
// tests build their own (a service host under a temporary root, captured outputs).
struct Process {
  svc::Host Host;            // the service manager, the paths' root, the root check
  std::FILE* Out = nullptr;  // standard output
  std::FILE* Err = nullptr;  // standard error
  base::LineLogger Log;      // the frame's log: standard error, each line with the time
  std::string Program;       // the path by which the executable was started
};

// This computer (svc::NewHost), standard output and error, the time-stamped log.
Process NewProcess(std::string program);

// Runs run with the process's arguments after the program name and ends the process with
// its exit code.
[[noreturn]] void Main(const App& app, int argc, char** argv);
// The same with a process and arguments of the caller's.
[[noreturn]] void Main(const App& app, const Process& proc, const std::vector<std::string>& args);

// The command table; answers the exit code: 0 done, 1 failed, 2 usage error, 3 removed
// with changes left, 77 administrator rights missing.
int run(const std::vector<std::string>& args, const App& app, const Process& proc);

// Receives the server before Setup runs (service mode: the app's reports).
using RegisterFn = std::function<void(const std::shared_ptr<rpc::Server>&)>;

// Serves the control channel until the run's call ends, with Setup's work behind it, then
// tears down. parent is the run's call (absent in child mode); loops are the frame's,
// handed to Setup. Answers the exit code. Runs on one of the frame's loops.
base::Task<int> serve(base::LineLogger log, Mode mode, std::optional<base::Call> parent,
                      RegisterFn reg, App app, Process proc, NextLoopFn loops);

// The help text.
void usage(std::FILE* w, const App& app);

// The log function the frame hands to Cleanup: "level: message" lines on w, without the
// "debug" ones.
LogFn cliLog(std::FILE* w);

// The "hello" information, made afresh at each call.
rpc::Value helloInfo(std::string_view name, Mode mode);

}  // namespace orvo::internal::engine
