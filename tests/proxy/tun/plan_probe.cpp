// A tunnel's host changes made by a process of their own, for the tests that kill it: opens
// the TUN device argv[1] in the namespace it was started in, applies the Linux plan through
// a change log journalled at argv[2], prints "applied" and waits to be killed.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <memory>

#include "proxy/tun/device.hpp"
#include "proxy/tun/journal.hpp"
#include "proxy/tun/plan.hpp"
#include "proxy/tun/runner.hpp"

using namespace orvo;
using namespace orvo::proxy::tun;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: plan_probe DEVICE JOURNAL\n");
    return 2;
  }
  boost::asio::io_context io;
  auto dev = openLinuxDevice(io.get_executor(), argv[1]);
  if (!dev) {
    std::fprintf(stderr, "%s\n", dev.error().message().c_str());
    return 1;
  }
  auto runner = std::make_shared<base::ExecRunner>(runPolicy());
  Config c;
  if (auto st = setDefaults(c, "linux"); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  planEnv env;
  env.ctx = base::Call::background();
  env.runner = runner;
  env.config = std::make_shared<Config>(c);
  env.goos = "linux";
  env.name = argv[1];
  auto log = newChangeLog(runner, argv[2], "linux", argv[1]);
  log->setV6Optional(true);
  for (auto* plan : {&planAddresses, &planRoutes}) {
    for (const auto& s : plan(env)) {
      if (auto st = log->apply(env.ctx, s); !st) {
        std::fprintf(stderr, "%s\n", st.error().message().c_str());
        return 1;
      }
    }
  }
  std::printf("applied\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
