// local_port_bench: serves the local proxy port with a handler that dials every request
// directly, as the routing engine does for a direct rule, or through one proxy of an
// outbound set, or with the routing engine as its handler, until SIGINT or SIGTERM. The
// shared proxy benchmark harness measures it beside other proxies (run.sh,
// ../proxy_outbound/run_proxies.sh).
//   local_port_bench --listen 127.0.0.1:1080 [--loops N] [--user U --pass P] [--copy]
//                    [--via TYPE --server HOST:PORT [--password P]
//                     [--cipher C] [--fingerprint SHA256] [--via-user U] [--key FILE]]
//                    [--engine [--handle-direct]] [--relay-rcvbuf BYTES]
//                    [--splice-pipe BYTES]
// TYPE: any proxy kind of a profile ("shadowsocks", "trojan", "socks5", ...); --cipher for
// Shadowsocks, --fingerprint pins the server's certificate for TLS; --via-user and --key
// (a private key file) sign in to an SSH server.
// --engine: the engine decides every request by a profile of 200 rules and a rule set of
// 100,000 names, none of which matches an address outside 10.0.0.0/8, so the default rule
// connects it directly (../proxy_core/rules_profile.hpp); --handle-direct has the engine
// track those direct connections too (a tracker row and byte counts for each).
// --relay-rcvbuf: the receive buffer asked for on every UDP association's relay socket in
// place of the port's own (0: the system's default), to compare sizes in one run.
// --splice-pipe: the size of the large pipes busy streams are spliced through (0: none, every
// stream gets the ordinary 256 KiB), within the default bound, to compare sizes in one run.
// Connections go to N event loops in turn (0, the default: one for each core the process
// may use).
// --copy leaves SIGPIPE at its default, so that relays copy busy streams through their
// buffers (as on macOS) instead of moving them with splice, which they do only where
// SIGPIPE cannot end the process.
// Port 0 picks a free port; the address listened on is printed on standard output.
#include <fmt/format.h>
#include <stdlib.h>

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "base/relay.hpp"
#include "base/socket_stream.hpp"
#include "base/task.hpp"
#include "base/udp.hpp"
#include "proxy/inbound/server.hpp"
#include "proxy/outbound/build.hpp"
#include "proxy/outbound/direct.hpp"
#include "proxy/service/outs.hpp"
#include "rules_profile.hpp"

namespace {

namespace asio = boost::asio;
using namespace orvo;

class DirectHandler final : public proxy::inbound::Handler {
 public:
  base::Task<base::Result<base::StreamPtr>> Dial(base::Call call,
                                                 proxy::inbound::Request r) override {
    std::string network = "tcp";
    co_return co_await direct_.DialContext(call, network, r.Dst);
  }
  base::Task<base::Result<base::PacketConnPtr>> ListenPacket(base::Call call,
                                                             proxy::inbound::Request) override {
    co_return co_await direct_.ListenPacket(call);
  }

 private:
  proxy::outbound::directDialer direct_{std::make_shared<proxy::outbound::SystemBase>()};
};

// Dials every request through one dialer of an outbound set.
class ProxyHandler final : public proxy::inbound::Handler {
 public:
  explicit ProxyHandler(proxy::outbound::DialerPtr d) : d_(std::move(d)) {}
  base::Task<base::Result<base::StreamPtr>> Dial(base::Call call,
                                                 proxy::inbound::Request r) override {
    std::string network = "tcp";
    co_return co_await d_->DialContext(call, network, r.Dst);
  }
  base::Task<base::Result<base::PacketConnPtr>> ListenPacket(base::Call call,
                                                             proxy::inbound::Request) override {
    co_return co_await d_->ListenPacket(call);
  }

 private:
  proxy::outbound::DialerPtr d_;
};

int usage() {
  fmt::print(stderr,
             "usage: local_port_bench --listen HOST:PORT [--loops N] [--user U --pass P] [--copy]\n"
             "         [--via TYPE --server HOST:PORT [--password P] [--cipher C]\n"
             "          [--fingerprint SHA256] [--via-user U] [--key FILE]]\n"
             "         [--engine [--handle-direct]] [--relay-rcvbuf BYTES]\n"
             "         [--splice-pipe BYTES]\n");
  return 2;
}

base::Task<void> serve(base::Call call, base::ListenerPtr listener,
                       std::shared_ptr<proxy::inbound::Handler> h, proxy::inbound::Options o,
                       std::promise<void>* done) {
  auto st = co_await proxy::inbound::Serve(call, listener, h, std::move(o));
  if (!st) fmt::print(stderr, "serve: {}\n", st.error());
  done->set_value();
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  size_t loops = 0;
  bool copy = false;
  bool useEngine = false;
  bool handleDirect = false;
  proxy::inbound::Options o;
  proxy::model::Proxy via;
  std::string server;
  long relayRcvbuf = -1;  // the port's own opener
  for (int i = 1; i < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--copy" || flag == "--engine" || flag == "--handle-direct") {
      (flag == "--copy" ? copy : flag == "--engine" ? useEngine : handleDirect) = true;
      --i;  // no value
      continue;
    }
    if (i + 1 >= argc) return usage();
    if (flag == "--listen") {
      listen = argv[i + 1];
    } else if (flag == "--loops") {
      loops = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (flag == "--user") {
      o.Username = argv[i + 1];
    } else if (flag == "--pass") {
      o.Password = argv[i + 1];
    } else if (flag == "--via") {
      via.Type = argv[i + 1];
    } else if (flag == "--server") {
      server = argv[i + 1];
    } else if (flag == "--password") {
      via.Password = argv[i + 1];
    } else if (flag == "--relay-rcvbuf") {
      relayRcvbuf = std::strtol(argv[i + 1], nullptr, 10);
    } else if (flag == "--splice-pipe") {
      auto limits = base::defaultSplicePipeLimits();
      limits.size = std::strtoul(argv[i + 1], nullptr, 10);
      base::setSplicePipeLimits(limits);
    } else if (flag == "--via-user") {
      via.Username = argv[i + 1];
    } else if (flag == "--key") {
      auto key = base::readFile(argv[i + 1]);
      if (!key) {
        fmt::print(stderr, "{}\n", key.error());
        return 1;
      }
      via.SSHKey = std::move(*key);
    } else if (flag == "--cipher") {
      via.Cipher = argv[i + 1];
    } else if (flag == "--fingerprint") {
      via.TLS = proxy::model::TLS{.ServerName = "", .Insecure = false, .ALPN = std::nullopt,
                                  .Fingerprint = argv[i + 1]};
    } else {
      return usage();
    }
  }
  auto at = base::parseAddrPort(listen);
  if (!at) return usage();
  if (relayRcvbuf >= 0) {
    o.ListenPacket = [relayRcvbuf](const base::Call&, asio::any_io_executor ex, std::string_view,
                                   std::string_view address) -> base::Result<base::PacketConnPtr> {
      auto ap = base::parseAddrPort(address);
      if (!ap) return base::fail(ap.error());
      auto pc = base::listenUdp(std::move(ex), ap->toEndpoint<asio::ip::udp>());
      if (!pc) return base::fail(pc.error());
      if (relayRcvbuf > 0) {
        proxy::inbound::raiseReceiveBuffer(**pc, static_cast<int>(relayRcvbuf),
                                           base::stderrLogger());
      }
      return base::PacketConnPtr(std::move(*pc));
    };
  }
  std::shared_ptr<proxy::inbound::Handler> handler = std::make_shared<DirectHandler>();
  std::shared_ptr<proxy::outbound::Set> set;
  if (!via.Type.empty()) {
    auto host = base::splitHostPort(server);
    if (!host) return usage();
    via.ID = "via";
    via.Host = host->host;
    via.Port = std::strtol(host->port.c_str(), nullptr, 10);
    proxy::model::Profile prof;
    prof.Proxies = std::vector<proxy::model::Proxy>{via};
    auto built = proxy::outbound::Set::Build(nullptr, prof, {});
    if (!built) {
      fmt::print(stderr, "{}\n", built.error());
      return 1;
    }
    set = *built;
    handler = std::make_shared<ProxyHandler>(set->Get("via"));
  }
  // As the engine's processes: a write to a socket whose peer has gone is an error.
  if (!copy) std::signal(SIGPIPE, SIG_IGN);

  base::Loops engine(loops);
  auto home = engine.next();
  auto acceptor = base::listenTcp(home, at->toEndpoint<asio::ip::tcp>());
  if (!acceptor) {
    fmt::print(stderr, "{}\n", acceptor.error());
    return 1;
  }
  // The routing engine's data folder, removed at the end.
  std::string dataDir;
  struct removeAtEnd {
    std::string& dir;
    ~removeAtEnd() {
      std::error_code ec;
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
  } removeDir{dataDir};
  if (useEngine) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvo-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      fmt::print(stderr, "no temporary folder\n");
      return 1;
    }
    dataDir = tmpl;
    proxy::core::Deps deps;
    deps.Base = std::make_shared<proxy::outbound::SystemBase>();
    auto closer = std::make_shared<proxy::service::setCloser>(home);
    deps.Outbounds = proxy::service::outboundsFactory(closer, nullptr);
    auto routing = proxy::core::Engine::New(dataDir, std::move(deps));
    if (!routing) {
      fmt::print(stderr, "{}\n", routing.error());
      return 1;
    }
    proxy::model::Profile prof = proxy::core::rules200(false);
    prof.Options.HandleDirect = handleDirect;
    if (auto st = (*routing)->apply(prof); !st) {
      fmt::print(stderr, "{}\n", st.error());
      return 1;
    }
    auto local = base::parseAddrPort(base::endpointText(acceptor->local_endpoint().address(),
                                                        acceptor->local_endpoint().port()));
    handler = std::make_shared<proxy::service::inboundHandler>(*routing, local.value());
  }
  fmt::print("{}\n", base::endpointText(acceptor->local_endpoint().address(),
                                        acceptor->local_endpoint().port()));
  std::fflush(stdout);
  o.Logf = base::stderrLogger();
  o.NextLoop = [&engine] { return engine.next(); };
  auto [call, cancel] = base::Call().withCancel();
  asio::signal_set signals(home, SIGINT, SIGTERM);
  signals.async_wait([stop = cancel](const boost::system::error_code&, int) { stop(); });
  std::promise<void> served;
  base::spawn(home, "local port",
              serve(call, std::make_shared<base::TcpListener>(std::move(*acceptor)), handler,
                    std::move(o), &served));
  engine.start();
  served.get_future().wait();
  engine.stop();
  // What the dialers close (an SSH connection) is closed on its loop: let them go while
  // the loops still exist.
  handler.reset();
  set.reset();
  return 0;
}
