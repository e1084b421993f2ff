// The local proxy port (SOCKS) with every request dialled through one HTTP CONNECT proxy:
// a process for the loopback harness of ../shared/bench, which measures it next to the
// same proxy reached directly. With "direct" in place of the proxy every request is
// dialled directly, which measures the local port's own hop. Runs until SIGINT or
// SIGTERM.
//
//   https_port LISTEN_PORT PROXY_HOST:PROXY_PORT|direct
//
// Credentials, when the proxy wants them, come from ORVO_BENCH_PROXY_USER and
// ORVO_BENCH_PROXY_PASS (and ORVO_BENCH_PROXY_AUTH: basic or ntlm).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/netaddr.hpp"
#include "base/socket_stream.hpp"
#include "proxy/inbound/server.hpp"
#include "proxy/outbound/direct.hpp"
#include "proxy/outbound/httpconnect.hpp"
#include "proxy/outbound/outbound.hpp"

namespace orvo::proxy::outbound {
namespace {

class Through final : public inbound::Handler {
 public:
  explicit Through(DialerPtr d) : d_(std::move(d)) {}
  base::Task<base::Result<base::StreamPtr>> Dial(base::Call call, inbound::Request r) override {
    std::string network = "tcp";
    co_return co_await d_->DialContext(call, network, r.Dst);
  }
  base::Task<base::Result<base::PacketConnPtr>> ListenPacket(base::Call call,
                                                             inbound::Request) override {
    co_return co_await d_->ListenPacket(call);
  }

 private:
  DialerPtr d_;
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int run(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LISTEN_PORT PROXY_HOST:PROXY_PORT|direct\n", argv[0]);
    return 2;
  }
  asio::io_context io{1};
  auto set = std::make_shared<setCore>(std::make_shared<SystemBase>(), Options{});
  DialerPtr d = set->fwdDirect();
  if (std::string(argv[2]) != "direct") {
    auto server = base::splitHostPort(argv[2]);
    if (!server) {
      std::fprintf(stderr, "%s\n", server.error().message().c_str());
      return 2;
    }
    model::Proxy p;
    p.ID = "bench";
    p.Type = "https";
    p.Host = server->host;
    p.Port = std::atoi(server->port.c_str());
    p.Username = env("ORVO_BENCH_PROXY_USER");
    p.Password = env("ORVO_BENCH_PROXY_PASS");
    p.Auth = env("ORVO_BENCH_PROXY_AUTH");
    d = newHTTPSDialer(proxyBase(set, p, set->fwdDirect()));
  }
  auto handler = std::make_shared<Through>(d);
  auto acc = base::listenTcp(io.get_executor(),
                             {asio::ip::address_v4::loopback(),
                              static_cast<uint16_t>(std::atoi(argv[1]))});
  if (!acc) {
    std::fprintf(stderr, "%s\n", acc.error().message().c_str());
    return 1;
  }
  auto listener = std::make_shared<base::TcpListener>(std::move(*acc));
  auto [call, cancel] = base::Call().withCancel();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([cancel = cancel](const boost::system::error_code&, int) { cancel(); });
  int rc = 0;
  asio::co_spawn(io, inbound::Serve(call, listener, handler, inbound::Options{}),
                 [&rc](std::exception_ptr e, base::Status s) {
                   if (e || !s) rc = 1;
                 });
  io.run();
  return rc;
}

}  // namespace
}  // namespace orvo::proxy::outbound

int main(int argc, char** argv) { return orvo::proxy::outbound::run(argc, argv); }
