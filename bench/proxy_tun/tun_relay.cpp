// The packet stack as a whole tunnel, for the namespace benchmark (run_tun.sh): started in
// the application's network namespace, it opens a TUN device, applies the Linux network plan
// through a change log (addresses, then the routes and the routing rule that send every
// unmarked socket into the device), and relays each captured TCP connection to its
// destination through the physical interface with a marked socket, as the engine does.
// Prints "ready <device>" once traffic flows; SIGINT or SIGTERM shut the stack down and
// revert the plan.
//
//   tun_relay --phys IFACE [--mtu N] [--threads 1] [--journal FILE]
#include "support/tun_relay.hpp"

#include <net/if.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "proxy/tun/device.hpp"
#include "proxy/tun/journal.hpp"
#include "proxy/tun/plan.hpp"
#include "proxy/tun/stack.hpp"

namespace asio = boost::asio;
using namespace orvo;
using namespace orvo::proxy::tun;

namespace {

// Relays TCP; answers no DNS and drops UDP sessions (the harness measures TCP only).
class RelayHandler final : public Handler {
 public:
  explicit RelayHandler(Iface phys) : phys_(std::move(phys)) {}
  base::Task<base::Result<std::vector<uint8_t>>> HandleDNS(base::Call, std::vector<uint8_t>,
                                                           Meta) override {
    co_return base::fail(base::Error::New("tun_relay: no DNS here"));
  }
  base::Task<void> HandleTCP(base::StreamPtr conn, Meta meta) override {
    return testing::relayThrough(phys_, std::move(conn), std::move(meta));
  }
  base::Task<void> HandleUDP(UDPSessionPtr session, Meta) override {
    (void)session->Close();
    co_return;
  }

 private:
  Iface phys_;
};

int usage() {
  std::fprintf(stderr, "usage: tun_relay --phys IFACE [--mtu N] [--journal FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string physName;
  std::string journal = "/tmp/orvo-tun-relay-" + std::to_string(::getpid()) + ".json";
  int mtu = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--phys") {
      physName = argv[i + 1];
    } else if (k == "--mtu") {
      mtu = std::atoi(argv[i + 1]);
    } else if (k == "--journal") {
      journal = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (physName.empty() || argc % 2 == 0) return usage();
  Iface phys;
  phys.Name = physName;
  phys.Index = static_cast<int>(::if_nametoindex(physName.c_str()));
  if (phys.Index == 0) {
    std::fprintf(stderr, "tun_relay: no interface %s\n", physName.c_str());
    return 1;
  }

  // SIGINT and SIGTERM are taken by sigwait below, on this thread only.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  asio::io_context io;
  Config c;
  c.MTU = mtu;
  if (auto st = setDefaults(c, "linux"); !st) {
    std::fprintf(stderr, "tun_relay: %s\n", st.error().message().c_str());
    return 1;
  }
  auto opened = openLinuxDevice(io.get_executor(), "orvo%d");
  if (!opened) {
    std::fprintf(stderr, "tun_relay: %s\n", opened.error().message().c_str());
    return 1;
  }
  devicePtr dev = *opened;

  planEnv env;
  env.ctx = base::Call::background();
  env.runner = c.Runner;
  env.config = std::make_shared<Config>(c);
  env.goos = "linux";
  env.name = dev->name();
  env.index = static_cast<int>(::if_nametoindex(dev->name().c_str()));
  env.phys = phys;
  env.noV6 = true;
  env.warn = [](const std::string& w) { std::fprintf(stderr, "tun_relay: %s\n", w.c_str()); };
  auto log = newChangeLog(c.Runner, journal, "linux", env.name, env.warn);
  log->setV6Optional(true);
  for (auto* plan : {&planAddresses, &planRoutes}) {
    for (const auto& s : plan(env)) {
      if (auto st = log->apply(env.ctx, s); !st) {
        std::fprintf(stderr, "tun_relay: %s\n", st.error().message().c_str());
        (void)log->revert(env.ctx, "");
        return 1;
      }
    }
  }

  auto listened =
      base::listenTcp(io.get_executor(), asio::ip::tcp::endpoint(c.Addr4.addr().toAsio(), 0));
  if (!listened) {
    std::fprintf(stderr, "tun_relay: %s\n", listened.error().message().c_str());
    (void)log->revert(env.ctx, "");
    return 1;
  }
  auto st = stack::newStack(dev, std::make_shared<RelayHandler>(phys), c.stackConfig(false));
  if (auto added = st->addListener(std::make_shared<base::TcpListener>(std::move(*listened)));
      !added) {
    std::fprintf(stderr, "tun_relay: %s\n", added.error().message().c_str());
    (void)log->revert(env.ctx, "");
    return 1;
  }
  st->run();
  auto work = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  std::printf("ready %s\n", dev->name().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  auto done = asio::co_spawn(io, st->shutdown(), asio::use_future);
  auto shut = done.get();
  auto stats =
      asio::co_spawn(
          io, [s = st]() -> base::Task<TunnelStats> { co_return s->stats(); }, asio::use_future)
          .get();
  work.reset();
  loop.join();
  st.reset();
  std::fprintf(stderr, "tun_relay: %llu packets in, %llu out, %llu connections, %llu dropped\n",
               static_cast<unsigned long long>(stats.PacketsIn),
               static_cast<unsigned long long>(stats.PacketsOut),
               static_cast<unsigned long long>(stats.TCPTotal),
               static_cast<unsigned long long>(stats.Dropped));
  int rc = 0;
  if (!shut) {
    std::fprintf(stderr, "tun_relay: %s\n", shut.error().message().c_str());
    rc = 1;
  }
  if (auto r = log->revert(env.ctx, ""); !r) {
    std::fprintf(stderr, "tun_relay: %s\n", r.error().message().c_str());
    rc = 1;
  }
  return rc;
}
