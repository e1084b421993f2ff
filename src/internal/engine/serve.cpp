// Serving: the control channel with Setup's work behind it, until the run's call ends.
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "base/platform.hpp"
#include "base/task.hpp"
#include "internal/engine/app.hpp"
#include "internal/engine/shutdown.hpp"
#include "internal/ipc/ipc.hpp"

namespace orvo::internal::engine {

namespace asio = boost::asio;
using base::Call;
using base::Task;

namespace {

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
  f.name("engine.helloInfo");
  f("name", h.name);
  f("version", h.version);
  f("os", h.os);
  f("arch", h.arch);
  f("mode", h.mode);
  f("pid", h.pid);
  f("privileged", h.privileged);
}

using Acceptor = asio::local::stream_protocol::acceptor;

// Closes the listener once the call ends (the run's, or its tasks' at the end), on the
// listener's loop; that ends Serve.
Task<void> closeWhenDone(Call call, std::shared_ptr<Acceptor> listener) {
  co_await call.wait();
  boost::system::error_code ignored;
  listener->close(ignored);
}

Task<void> serveStdio(std::shared_ptr<rpc::Server> server) { co_await server->ServeStdio(); }

}  // namespace

std::string_view modeName(Mode mode) { return mode == Mode::Service ? "service" : "child"; }

rpc::Value helloInfo(std::string_view name, Mode mode) {
  HelloInfo info{std::string(name),
                 std::string(kVersion),
                 std::string(base::kPlatform),
                 std::string(base::kArch),
                 std::string(modeName(mode)),
                 static_cast<int64_t>(::getpid()),
                 ::geteuid() == 0};
  return rpc::Value(info);
}

Task<int> serve(base::LineLogger log, Mode mode, std::optional<Call> parent, RegisterFn reg,
                App app, Process proc, NextLoopFn loops) {
  auto derived = parent.value_or(Call::background()).withCancel();
  Call call = derived.first;
  Call::CancelFn cancel = derived.second;
  StopFn stopSignals = [] {};
  if (mode != Mode::Service) {
    auto watched = WithShutdownSignals(call, log);
    call = watched.first;
    stopSignals = watched.second;
  }

  auto server = rpc::NewServer(log);
  server->Info = [name = app.Name, mode] { return helloInfo(name, mode); };
  server->OnShutdown = cancel;  // a cancel takes effect once
  if (reg) reg(server);

  Teardown teardown;
  if (app.Setup) {
    auto built = co_await app.Setup(call, server, mode, std::move(loops));
    if (!built) {
      log(fmt::format("setup: {}", built.error()));
      stopSignals();
      cancel();
      co_return 1;
    }
    teardown = std::move(*built);
  }
  if (!teardown) teardown = []() -> Task<void> { co_return; };

  auto ex = co_await asio::this_coro::executor;
  // The run's own tasks: serving standard input, closing the control socket.
  base::TaskGroup tasks(call);
  if (mode != Mode::Service) {
    // The end of the input and "shutdown" both call OnShutdown.
    tasks.spawn(ex, "control channel", serveStdio(server));
    co_await call.wait();
    // No control method may run while the service is torn down; closing the server ends
    // the standard input's connection too.
    co_await server->Close();
    co_await tasks.join();
    co_await teardown();
    stopSignals();
    cancel();
    co_return 0;
  }

  server->Token = [host = proc.Host, spec = app.Spec] { return svc::ReadToken(host, spec); };
  server->PeerPID = [](base::Stream& conn) { return ipc::PeerPID(conn); };
  std::string socket = proc.Host.paths(app.Spec).Socket;
  auto listened = ipc::Listen(ex, socket);
  if (!listened) {
    log(fmt::format("listen on {}: {}", socket, listened.error()));
    co_await teardown();
    cancel();
    co_return 1;
  }
  auto listener = std::make_shared<Acceptor>(std::move(*listened));
  tasks.spawn(ex, "control socket closer", closeWhenDone(tasks.call(), listener));
  log(fmt::format("{} {} listening on {}", app.Name, kVersion, socket));

  auto served = co_await server->Serve(*listener);
  int code = 0;
  if (!call.done()) {
    log(fmt::format("serve: {}", served ? base::Error::New("the listener stopped") : served.error()));
    code = 1;
  }
  // Requests still running end before the service behind them goes.
  co_await server->Close();
  tasks.cancelAll();
  co_await tasks.join();
  co_await teardown();
  cancel();
  co_return code;
}

}  // namespace orvo::internal::engine
