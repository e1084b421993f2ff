// The base dialer and the resolver against real peers: dnsmasq and unbound answer the
// profile's servers and the system's (read from the resolver file of a moved root), every
// socket the engine opens passes the socket hook, and an interface named on the call binds
// sockets to a veth device between two network namespaces.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/dns.hpp"
#include "base/udp.hpp"
#include "internal/sysnet/dns.hpp"
#include "proxy/outbound/direct.hpp"
#include "proxy/outbound/proxy_fakes.hpp"
#include "proxy/service/base_dialer.hpp"
#include "proxy/service/outs.hpp"
#include "proxy/service/resolver.hpp"
#include "proxy/service/socket_recorder.hpp"
#include "support/async_test.hpp"
#include "support/netns.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace orvo::proxy::service {
namespace {

namespace asio = boost::asio;
namespace dns = base::dns;
using Strings = std::vector<std::string>;
using testing::Daemon;
using testing::runTask;
using testing::succeeded;

std::vector<std::string> texts(const std::vector<base::Addr>& addrs) {
  Strings out;
  for (const auto& a : addrs) out.push_back(a.toString());
  return out;
}

class ResolverPeers : public ::testing::Test {
 protected:
  ResolverPeers() {
    ::chmod(dir_.path().c_str(), 0755);  // dnsmasq drops to nobody
    b_->setResolver(res_);
    b_->setControl(rec_.hook());
  }

  Strings sockets() const { return rec_.texts(); }

  // dnsmasq's command line for address:port, with www.dnsm.test at 127.0.0.1 and ::1.
  std::vector<std::string> dnsmasqArgs(const std::string& program, const std::string& address,
                                       uint16_t port) {
    return testing::dnsmasqArgs(program, dir_, address, port,
                                {"host-record=www.dnsm.test,127.0.0.1,::1"});
  }

  // dnsmasq on a free port of 127.0.0.1 (UDP and TCP).
  std::optional<uint16_t> dnsmasq(const std::string& program) {
    return testing::startOnFreePort(daemons_, dir_, "dnsmasq", testing::Serves::tcpAndUdp,
                                    [&](uint16_t port) { return dnsmasqArgs(program, "127.0.0.1", port); });
  }

  // dnsmasq on port 53 of a loopback address of this test's own, where no other test binds.
  bool dnsmasqAt(const std::string& program, const std::string& address) {
    auto d = Daemon::start(dnsmasqArgs(program, address, 53), dir_.file("dnsmasq.out"));
    if (!d) return false;
    bool up = waitUdpAt(address, 53, *d);
    if (!up) ADD_FAILURE() << "dnsmasq did not come up: " << d->log();
    daemons_.push_back(std::move(*d));
    return up;
  }

  // Whether a UDP socket at address:port answers a query while the daemon starts.
  bool waitUdpAt(const std::string& address, uint16_t port, const Daemon& d) {
    bool answered = false;
    (void)testing::waitUntil([&] {
      if (!d.running()) return true;
      auto q = dns::newQuery("www.dnsm.test.", dns::kTypeA);
      auto up = dnsproxy::NewUpstream(fmt::format("{}:{}", address, port), {});
      auto [call, cancel] = base::Call().withTimeout(std::chrono::milliseconds(100));
      answered = bool(runTask(io_, (*up)->Exchange(call, *q)));
      return answered;
    });
    return answered;
  }

  // unbound on a free port (UDP and TCP) with www.example.test and a TXT-only name.
  std::optional<uint16_t> unbound(const std::string& program) {
    return testing::startOnFreePort(daemons_, dir_, "unbound", testing::Serves::tcpAndUdp, [&](uint16_t port) {
      std::string conf = dir_.write(
          "unbound.conf",
          fmt::format("server:\n  username: \"\"\n  chroot: \"\"\n  directory: \"{0}\"\n"
                      "  pidfile: \"{0}/unbound.pid\"\n  do-daemonize: no\n  use-syslog: no\n"
                      "  logfile: \"\"\n  verbosity: 1\n  num-threads: 1\n"
                      "  interface: 127.0.0.1@{1}\n  access-control: 127.0.0.0/8 allow\n"
                      "  local-zone: \"example.test.\" static\n"
                      "  local-data: \"www.example.test. 300 IN A 127.0.0.1\"\n"
                      "  local-data: \"www.example.test. 300 IN AAAA ::1\"\n"
                      "  local-data: 'txt.example.test. 300 IN TXT \"only text\"'\n"
                      "remote-control:\n  control-enable: no\n",
                      dir_.path(), port));
      return std::vector<std::string>{program, "-d", "-c", conf};
    });
  }

  base::Result<std::vector<base::Addr>> lookup(std::string host) {
    return runTask(io_, res_->LookupIP(base::Call(), std::move(host)));
  }

  testing::TempDir dir_;
  asio::io_context io_{1};
  std::shared_ptr<baseDialer> b_ = std::make_shared<baseDialer>();
  internal::sysnet::Host host_;
  std::shared_ptr<resolver> res_ =
      std::make_shared<resolver>(b_, [this](base::Call call) -> base::Result<Strings> {
        auto found = internal::sysnet::GetSystemDNS(host_, call);
        if (!found) return base::fail(found.error());
        return found->Defaults;
      });
  std::vector<Daemon> daemons_;
  SocketRecorder rec_;
};

TEST_F(ResolverPeers, ProfileServersOverUdpAndTcp) {
  REQUIRE_PROGRAM(dnsmasqPath, "dnsmasq");
  REQUIRE_PROGRAM(unboundPath, "unbound");
  auto dnsmasqPort = dnsmasq(*dnsmasqPath);
  ASSERT_TRUE(dnsmasqPort);
  auto unboundPort = unbound(*unboundPath);
  ASSERT_TRUE(unboundPort);

  // dnsmasq over UDP: A then AAAA.
  res_->configure({"system", fmt::format("127.0.0.1:{}", *dnsmasqPort)});
  auto www = lookup("www.dnsm.test");
  ASSERT_TRUE(succeeded(www));
  EXPECT_EQ(texts(*www), (Strings{"127.0.0.1", "::1"}));
  // unbound over TCP; a fully qualified name is asked as it is.
  res_->configure({fmt::format("tcp://127.0.0.1:{}", *unboundPort)});
  auto ex = lookup("www.example.test.");
  ASSERT_TRUE(succeeded(ex));
  EXPECT_EQ(texts(*ex), (Strings{"127.0.0.1", "::1"}));
  // A name with no address records.
  auto txt = lookup("txt.example.test");
  ASSERT_FALSE(txt);
  EXPECT_EQ(txt.error().message(), "txt.example.test has no addresses");
  // Exchange returns a reply whatever its code.
  auto q = dns::newQuery("nowhere.example.test.", dns::kTypeA);
  auto nx = runTask(io_, res_->Exchange(base::Call(), *q));
  ASSERT_TRUE(succeeded(nx));
  EXPECT_EQ(nx->header.rcode, dns::kRcodeNameError);

  // Every DNS socket went through the hook, datagram and stream.
  Strings seen = sockets();
  EXPECT_NE(std::find(seen.begin(), seen.end(), fmt::format("udp4 127.0.0.1:{}", *dnsmasqPort)),
            seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), fmt::format("tcp 127.0.0.1:{}", *unboundPort)),
            seen.end());
}

TEST_F(ResolverPeers, SystemServersFromTheResolverFileOfAMovedRoot) {
  REQUIRE_PROGRAM(dnsmasqPath, "dnsmasq");
  // The resolver file names no port: dnsmasq listens on port 53 of a loopback address of
  // this test's own, every bit of the process id in it (ids below 2^22, the kernel's
  // largest), so that no two test processes share one.
  const auto pid = static_cast<uint32_t>(::getpid());
  const std::string address =
      fmt::format("127.{}.{}.{}", 100 + ((pid >> 15) & 0x7f), (pid >> 7) & 0xff, 1 + (pid & 0x7f));
  ASSERT_TRUE(dnsmasqAt(*dnsmasqPath, address));
  host_.OS = "linux";
  host_.FS = std::make_shared<internal::sysnet::OSFS>();
  host_.Root = dir_.path();
  std::filesystem::create_directories(dir_.file("etc"));
  dir_.write("etc/resolv.conf", fmt::format("# moved root\nnameserver {}\n", address));

  // Only "system" in the profile and nothing captured: the operating system answers
  // LookupIP (it does not know the test's names) until an Exchange reads the file.
  res_->configure({"SYSTEM"});
  EXPECT_FALSE(lookup("www.dnsm.test"));
  EXPECT_EQ(sockets(), Strings{});
  auto q = dns::newQuery("www.dnsm.test.", dns::kTypeA);
  auto a = runTask(io_, res_->Exchange(base::Call(), *q));
  ASSERT_TRUE(succeeded(a));
  ASSERT_EQ(a->answers.size(), 1u);
  EXPECT_EQ(a->answers[0].address().toString(), "127.0.0.1");
  // From then on LookupIP uses those servers too.
  auto www = lookup("www.dnsm.test");
  ASSERT_TRUE(succeeded(www));
  EXPECT_EQ(texts(*www), (Strings{"127.0.0.1", "::1"}));
  EXPECT_EQ(sockets().front(), fmt::format("udp4 {}:53", address));
}

// A UDP server whose A answers are truncated (so the client asks over TCP, where nothing
// listens) or, when not truncating, carry one address twice and a TXT record; other
// queries get an empty answer.
class ScriptedServer {
 public:
  explicit ScriptedServer(bool truncate) : truncate_(truncate) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    std::vector<uint8_t> buf(4096);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto q = dns::unpack(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      if (!q || q->questions.empty()) continue;
      dns::Message reply;
      reply.header = q->header;
      reply.header.response = true;
      reply.questions = q->questions;
      if (q->questions[0].type == dns::kTypeA) {
        reply.header.truncated = truncate_;
        if (!truncate_) {
          const auto addr = base::parseAddr("192.0.2.7").value();
          reply.answers.push_back(dns::addressRecord(q->questions[0].name, 60, addr));
          dns::Record txt;
          txt.name = q->questions[0].name;
          txt.type = dns::kTypeTXT;
          txt.data = dns::RawData{{3, 'a', 'b', 'c'}};
          reply.answers.push_back(txt);
          reply.answers.push_back(dns::addressRecord(q->questions[0].name, 60, addr));
        }
      }
      auto out = dns::pack(reply);
      if (out) ::sendto(fd_, out->data(), out->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  bool truncate_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ResolverPeers, AddressRecordsInReplyOrderWithRepeats) {
  ScriptedServer server(false);
  res_->configure({fmt::format("127.0.0.1:{}", server.port())});
  auto r = lookup("twice.example.test");
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(texts(*r), (Strings{"192.0.2.7", "192.0.2.7"}));
}

TEST_F(ResolverPeers, AQueryFailingWhileAAAAIsEmptyGivesTheAError) {
  ScriptedServer server(true);
  res_->configure({fmt::format("127.0.0.1:{}", server.port())});
  auto r = lookup("www.example.test");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("connection refused"), std::string::npos)
      << r.error().message();
  // Both queries were sent.
  EXPECT_EQ(sockets(), (Strings{fmt::format("udp4 127.0.0.1:{}", server.port()),
                                fmt::format("tcp 127.0.0.1:{}", server.port()),
                                fmt::format("udp4 127.0.0.1:{}", server.port())}));
}

TEST_F(ResolverPeers, EverySocketPassesTheHook) {
  REQUIRE_PROGRAM(microsocks, "microsocks");
  auto started = testing::startMicrosocks(daemons_, dir_);
  ASSERT_TRUE(started);
  const uint16_t socksPort = *started;
  asio::ip::tcp::acceptor target(io_, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string targetText = fmt::format("127.0.0.1:{}", target.local_endpoint().port());

  // A direct dial and a direct datagram socket.
  outbound::directDialer direct(b_);
  auto d = runTask(io_, direct.DialContext(base::Call(), "tcp", targetText));
  ASSERT_TRUE(succeeded(d));
  (*d)->close();
  auto pc = runTask(io_, direct.ListenPacket(base::Call()));
  ASSERT_TRUE(succeeded(pc));
  (*pc)->close();
  // A proxy's first hop, through the engine's outbound set.
  model::Profile p;
  p.Proxies = {testing::proxyRecord("ms", "socks5", "127.0.0.1", socksPort)};
  auto factory = outboundsFactory(std::make_shared<setCloser>(io_.get_executor()), nullptr);
  auto set = factory(p, b_);
  ASSERT_TRUE(succeeded(set));
  auto viaProxy = runTask(io_, (*set)->Dial(base::Call(), "ms", "tcp", targetText, core::DialMeta{}));
  ASSERT_TRUE(succeeded(viaProxy));
  EXPECT_EQ(viaProxy->route, Strings{fmt::format("proxy 127.0.0.1:{} SOCKS5", socksPort)});
  viaProxy->conn->close();
  (*set)->Close();

  EXPECT_EQ(sockets(), (Strings{"tcp " + targetText, "udp :0",
                                fmt::format("tcp 127.0.0.1:{}", socksPort)}));
}

class InterfaceBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net_.error().empty()) testing::markNetnsMissing(net_.error());
  }

  testing::NetnsPair net_{{.tag = "ifbind",
                           .appAddrs = {"10.213.0.1/24"},
                           .peerAddrs = {"10.213.0.2/24"},
                           .defaultRoutes = false}};
  const std::string& nsA_ = net_.app().name();
  const std::string& nsB_ = net_.peer().name();
  const std::string& vethA_ = net_.appVeth();
  asio::io_context io_{1};
};

TEST_F(InterfaceBinding, TheCallsInterfaceCarriesTheSocket) {
  // A receiver on the far side of the veth pair.
  std::optional<asio::ip::udp::socket> far;
  {
    testing::EnteredNetns inB(nsB_);
    ASSERT_TRUE(inB.entered());
    far.emplace(io_, asio::ip::udp::endpoint(asio::ip::make_address("10.213.0.2"), 0));
  }
  const uint16_t farPort = far->local_endpoint().port();
  timeval limit{5, 0};
  ::setsockopt(far->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  testing::EnteredNetns inA(nsA_);
  ASSERT_TRUE(inA.entered());
  auto b = std::make_shared<baseDialer>();
  const base::AddrPort to(base::parseAddr("10.213.0.2").value(), farPort);

  // Bound to the veth: the datagram crosses it.
  auto pc = runTask(io_, b->DialUDP(outbound::WithInterface(base::Call(), vethA_), to));
  ASSERT_TRUE(succeeded(pc));
  const std::string hello = "hello";
  auto sent = runTask(io_, (*pc)->writeTo(asio::buffer(hello), base::PacketAddr(to)));
  ASSERT_TRUE(succeeded(sent));
  char buf[16] = {};
  asio::ip::udp::endpoint from;
  size_t n = far->receive_from(asio::buffer(buf), from);
  EXPECT_EQ(std::string(buf, n), hello);
  EXPECT_EQ(from.address().to_string(), "10.213.0.1");
  (*pc)->close();

  // The socket keeps the binding.
  {
    auto pc2 = runTask(io_, b->DialUDP(outbound::WithInterface(base::Call(), vethA_), to));
    ASSERT_TRUE(succeeded(pc2));
    auto* udp = dynamic_cast<base::UdpPacketConn*>(pc2->get());
    ASSERT_NE(udp, nullptr);
    EXPECT_EQ(testing::boundDevice(udp->socket().native_handle()), vethA_);
    (*pc2)->close();
  }
  // An interface that is not there.
  auto missing = runTask(io_, b->DialUDP(outbound::WithInterface(base::Call(), "en9"), to));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            fmt::format("dial udp 10.213.0.2:{}: the network interface \"en9\" is not "
                        "available: no such device",
                        farPort));
}

}  // namespace
}  // namespace orvo::proxy::service
