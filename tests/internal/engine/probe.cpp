// A program on the frame, for the tests that run the frame as a process:
//   engine_probe <root> <arguments of the frame...>
// The service's paths hang off root. Setup logs "setup done", or fails with the text of
// PROBE_SETUP_FAIL when that is set. The teardown logs "teardown started"; when PROBE_HOLD
// names a FIFO it then waits for a line from it; then it logs "teardown done". The method
// "probe.wait" logs "request waiting", then answers only when its request's call ends,
// logging "request ended".
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/task.hpp"
#include "internal/engine/app.hpp"

using namespace orvo;
using namespace orvo::internal;

namespace {

base::Task<base::Result<engine::Teardown>> setup(base::Call, std::shared_ptr<rpc::Server> server,
                                                 engine::Mode, engine::NextLoopFn) {
  if (const char* fail = std::getenv("PROBE_SETUP_FAIL")) co_return base::fail(std::string(fail));
  server->Handle("probe.wait", [server](base::Call call, std::shared_ptr<rpc::Conn>,
                                        base::json::RawJSON) -> base::Task<base::Result<rpc::Value>> {
    server->Log("request waiting");
    co_await call.wait();
    server->Log("request ended");
    co_return rpc::Value(true);
  });
  server->Log("setup done");
  engine::Teardown teardown = [server]() -> base::Task<void> {
    server->Log("teardown started");
    if (const char* hold = std::getenv("PROBE_HOLD")) {
      std::string fifo = hold;
      auto wait = [fifo] {
        std::ifstream in(fifo);
        std::string line;
        std::getline(in, line);
      };
      // Teardown is not cancelled: it waits for the line however long that takes.
      base::Status held = co_await base::blocking(base::Call::background(), wait);
      if (!held) server->Log("hold failed: " + held.error().message());
    }
    server->Log("teardown done");
  };
  co_return teardown;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  engine::App app;
  app.Spec.Name = "engine-probe";
  app.Spec.Label = "com.example.orvo.probe";
  app.Spec.Args = {"service", "run"};
  app.Name = "Probe engine";
  app.Setup = setup;
  engine::Process proc = engine::NewProcess(argv[0]);
  proc.Host.Root = argv[1];
  engine::Main(app, proc, std::vector<std::string>(argv + 2, argv + argc));
}
