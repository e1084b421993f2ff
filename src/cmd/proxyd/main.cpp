// proxyd: the engine's executable. "serve" runs the child engine: the control channel over
// standard input and output, trusted, until the input ends or the app asks for "shutdown".
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <string_view>

#include "base/call.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "internal/rpc/rpc.hpp"
#include "internal/sysnet/backends.hpp"

namespace {

namespace asio = boost::asio;
using orvo::base::Call;
using orvo::base::Task;

constexpr std::string_view kName = "Orvo Proxy Manager engine";
constexpr std::string_view kVersion = "1.0.0";
constexpr std::string_view kCommand = "orvo-proxy-manager";

void usage(std::FILE* out) {
  fmt::print(out, "{} {}\n\nUsage:\n  {} serve --stdio\n", kName, kVersion, kCommand);
}

// The "hello" information.
struct HelloInfo {
  std::string name;
  std::string version;
  std::string os;
  std::string arch;
  std::string mode;
  int64_t pid = 0;
  bool privileged = false;
};

template <class F>
void jsonFields(F& f, HelloInfo& h) {
  f.name("main.helloInfo");
  f("name", h.name);
  f("version", h.version);
  f("os", h.os);
  f("arch", h.arch);
  f("mode", h.mode);
  f("pid", h.pid);
  f("privileged", h.privileged);
}

// Built afresh at every call.
orvo::internal::rpc::Value hello() {
  HelloInfo info{std::string(kName),
                 std::string(kVersion),
                 std::string(orvo::base::kPlatform),
                 std::string(orvo::base::kArch),
                 "child",
                 static_cast<int64_t>(::getpid()),
                 ::geteuid() == 0};
  return orvo::internal::rpc::Value(info);
}

// The child engine: serves standard input and output until the input ends or "shutdown"
// is asked for.
int serve() {
  // Writing to an output whose reader has gone must fail as a write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  asio::io_context io(1);
  auto [ctx, cancel] = Call::background().withCancel();
  auto srv = orvo::internal::rpc::NewServer(orvo::base::stderrLogger());
  srv->Info = hello;
  srv->OnShutdown = cancel;  // cancelling is idempotent: effective once

  asio::co_spawn(io, srv->ServeStdio(), asio::detached);
  asio::co_spawn(
      io,
      [](Call c, asio::io_context& loop) -> Task<void> {
        co_await c.wait();
        loop.stop();
      }(ctx, io),
      asio::detached);
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any journal is opened, so that every recorded kind can be restored.
  orvo::internal::sysnet::registerSystemBackends();
  if (argc < 2) {
    usage(stdout);
    return 0;
  }
  std::string_view cmd = argv[1];
  if (cmd == "serve") return serve();  // further arguments are ignored
  fmt::print(stderr, "unknown command {}\n\n", orvo::base::quote(cmd));
  usage(stderr);
  return 2;
}
