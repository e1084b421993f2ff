// SOCKS5 UDP associations of the local proxy port: the datagram header both ways, and
// associations served on a loopback port with real UDP sockets for the client, the
// destinations (a handler giving loopback sockets) and an echoing destination.
#include "proxy/inbound/socks_udp.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/task.hpp"
#include "base/udp.hpp"
#include "fixture.hpp"
#include "proxy/inbound/socks.hpp"
#include "support/bytes.hpp"
#include "support/manual_clock.hpp"

namespace orvo::proxy::inbound::testing {
namespace {

using namespace std::chrono_literals;
using base::AddrPort;
using base::PacketAddr;
using orvo::testing::bytes;
using orvo::testing::failedWith;
using orvo::testing::fromHex;
using orvo::testing::hex;
using orvo::testing::settle;
using orvo::testing::succeeded;

// Parses address text the tests know to be valid; the result is dereferenced without a check.
AddrPort ap(std::string_view text) { return *base::parseAddrPort(text); }

// ---------------------------------------------------------------------------------------
// The header

TEST(UDPHeader, ParsesTheClientsDatagram) {
  struct Case {
    std::string datagram;  // hex
    std::string dst;       // as text; "" when it fails
    bool named = false;
    // The offset where the payload starts, i.e. the header length: 2 reserved, 1 fragment and 1
    // type byte, then the address and 2 port bytes, so 4+4+2 = 10 for IPv4, 4+16+2 = 22 for IPv6
    // and 4+1+12+2 = 19 for the 12-byte name.
    size_t payload = 0;
    std::string error{};
  };
  // Non-zero reserved bytes or a non-zero fragment number are malformed, as is a header cut short
  // before its type byte; a name that is an address literal, bare, bracketed or mapped, comes back
  // as that address with named false.
  const Case cases[] = {
      {"00 00 00 01 7f 00 00 01 00 35 aa bb", "127.0.0.1:53", false, 10},
      {"00 00 00 04 00000000000000000000ffff0a000001 00 35", "10.0.0.1:53", false, 22},
      {"00 00 00 04 00000000000000000000000000000001 00 35 aa", "[::1]:53", false, 22},
      // A name as written, trailing dot and capitals included.
      {"00 00 00 03 0c 4578616d706c652e434f4d2e 01 bb", "Example.COM.:443", true, 19},
      // An address literal written as a name is that address.
      {"00 00 00 03 07 312e322e332e34 00 35", "1.2.3.4:53", false, 14},
      {"00 00 00 03 05 5b3a3a315d 00 35", "[::1]:53", false, 12},
      {"00 00 00 03 0e 3a3a666666663a312e322e332e34 00 35", "1.2.3.4:53", false, 21},
      {"00 00 00", "", false, 0, "malformed datagram header"},
      {"00 00 01 01 7f 00 00 01 00 35", "", false, 0, "malformed datagram header"},
      {"01 00 00 01 7f 00 00 01 00 35", "", false, 0, "malformed datagram header"},
      {"00 00 00 05 7f 00 00 01 00 35", "", false, 0, "unknown address type 5"},
      {"00 00 00 03 00 00 35", "", false, 0, "empty host name"},
      {"00 00 00 03 03 612062 00 35", "", false, 0, "invalid host name"},
      {"00 00 00 01 7f 00 00", "", false, 0, "truncated address"},
      {"00 00 00 03 05 6162", "", false, 0, "truncated address"},
      {"00 00 00 01 7f 00 00 01 00", "", false, 0, "truncated address"},
  };
  for (const auto& c : cases) {
    auto d = fromHex(c.datagram);
    auto got = parseUDPRequest(d);
    // Failing rows check only the failure's message.
    if (!c.error.empty()) {
      EXPECT_FALSE(got) << c.datagram;
      if (!got) {
        EXPECT_EQ(got.error().message(), c.error) << c.datagram;
      }
      continue;
    }
    EXPECT_TRUE(succeeded(got)) << c.datagram;
    if (!got) continue;
    EXPECT_EQ(got->dst.toString(), c.dst) << c.datagram;
    EXPECT_EQ(got->dst.isName(), c.named) << c.datagram;
    EXPECT_EQ(got->payload, c.payload) << c.datagram;
  }
}

TEST(UDPHeader, WrittenInFrontOfThePayload) {
  const std::string longName(300, 'a');
  struct Case {
    PacketAddr from;
    std::string header;  // hex
  };
  // A mapped address is written as IPv4, a zone is dropped, a name that is an address literal is
  // written as that address, a name over 255 bytes is cut to 255, and an empty PacketAddr gives
  // the zero IPv4 address with port 0.
  const Case cases[] = {
      {ap("1.2.3.4:53"), "00 00 00 01 01020304 00 35"},
      {ap("[::ffff:1.2.3.4]:53"), "00 00 00 01 01020304 00 35"},
      {ap("[fe80::1%eth0]:443"), "00 00 00 04 fe800000000000000000000000000001 01 bb"},
      {PacketAddr::named("Echo.Test.", 53), "00 00 00 03 0a 4563686f2e546573742e 00 35"},
      {PacketAddr::named("::1", 53), "00 00 00 04 00000000000000000000000000000001 00 35"},
      {PacketAddr::named(longName, 80), "00 00 00 03 ff " + hex(longName.substr(0, 255)) + " 00 50"},
      {PacketAddr(), "00 00 00 01 00000000 00 00"},
  };
  for (const auto& c : cases) {
    // kUDPHeadRoom bytes of 0xEE sit before a two-byte payload; the header is written backwards
    // from payload and must start inside the buffer and leave the payload as it was.
    std::vector<uint8_t> buf(kUDPHeadRoom + 2, 0xEE);
    uint8_t* payload = buf.data() + kUDPHeadRoom;
    payload[0] = 'h';
    payload[1] = 'i';
    uint8_t* head = putUDPHeader(payload, c.from);
    EXPECT_GE(head, buf.data()) << c.from.toString();
    auto want = fromHex(c.header);
    EXPECT_EQ(hex(std::vector<uint8_t>(head, payload)), hex(want)) << c.from.toString();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), 2), "hi");
  }
}

// ---------------------------------------------------------------------------------------
// Associations

// Sends every datagram back to its sender.
base::Task<void> echo(base::PacketConnPtr pc) {
  // A buffer of kMaxDatagram holds any datagram; the loop ends on the first failed read, which
  // comes once TearDown closes the socket.
  std::vector<uint8_t> buf(kMaxDatagram);
  for (;;) {
    auto d = co_await pc->readFrom(asio::buffer(buf));
    if (!d) co_return;
    (void)co_await pc->writeTo(asio::buffer(buf.data(), d->size), d->from);
  }
}

// A client's datagram for dst ("host:port") carrying payload.
std::string datagram(std::string_view dst, std::string_view payload) {
  // Three zero bytes: the two reserved bytes and fragment number 0.
  std::vector<uint8_t> b{0, 0, 0};
  appendAddr(b, dst);
  return std::string(b.begin(), b.end()) + std::string(payload);
}

class SocksUDP : public ServerFixture {
 protected:
  // An echo destination on a loopback port the kernel chooses; echoAt is its address as text for
  // the tests' datagrams.
  void SetUp() override {
    auto e = base::listenUdp(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
    ASSERT_TRUE(e);
    echo_ = *e;
    echoAt = echo_->localAddress();
    base::spawn(io.get_executor(), "echo", echo(echo_));
  }
  void TearDown() override {
    // The fixture's server is torn down before the echo socket is closed, and closing it ends the
    // echo task.
    ServerFixture::TearDown();
    echo_->close();
  }

  std::shared_ptr<base::UdpPacketConn> socketOn(std::string_view ip) {
    auto pc = base::listenUdp(io.get_executor(), ap(fmt::format("{}:0", ip)).toEndpoint<asio::ip::udp>());
    EXPECT_TRUE(pc) << (pc ? "" : pc.error().message());
    // A failed bind is recorded as a test failure and gives nullptr.
    return pc ? *pc : nullptr;
  }

  // Greets without sign-in and asks for an association announcing `announce`: the whole
  // reply.
  static base::Task<base::Result<std::string>> associate(base::StreamPtr c, std::string announce) {
    // The greeting 5, 1, 0, then a request of version 5, command 3 (UDP ASSOCIATE) and a reserved
    // zero, followed by the announced address.
    std::string req = bytes({5, 1, 0, 5, 3, 0});
    std::vector<uint8_t> addr;
    appendAddr(addr, announce);
    req.append(addr.begin(), addr.end());
    auto w = co_await c->writeAll(asio::buffer(req));
    if (!w) co_return base::fail(w.error());
    // Two bytes of method choice plus a 10-byte reply, the size of a reply that carries an IPv4
    // address; only the reply is returned.
    std::string got(2 + 10, '\0');
    auto r = co_await base::readFull(*c, asio::buffer(got));
    if (!r) co_return base::fail(r.error());
    co_return got.substr(2);
  }
  // A client with a TCP connection to the port, a UDP socket on 127.0.0.1 and an
  // association that announced `announce` ("" for that socket's own address).
  struct Client {
    base::StreamPtr c;
    std::shared_ptr<base::UdpPacketConn> u;
    std::string reply;
    // The relay's address as parsed from the reply; empty when the reply cannot be parsed.
    PacketAddr relay;

    // Sends payload for dst through the relay from the client's socket.
    base::Task<base::Status> send(std::string dst, std::string payload) {
      std::string d = datagram(dst, payload);
      co_return co_await u->writeTo(asio::buffer(d), relay);
    }
  };
  base::Task<base::Result<Client>> open(std::string announce) {
    auto c = co_await connect();
    if (!c) co_return base::fail(c.error());
    Client out;
    out.c = *c;
    out.u = socketOn("127.0.0.1");
    // An empty announce stands for the client's own UDP socket address.
    if (announce.empty()) announce = out.u->localAddress();
    auto reply = co_await associate(out.c, announce);
    if (!reply) co_return base::fail(reply.error());
    out.reply = *reply;
    out.relay = relayOf(*reply);
    co_return out;
  }

  // The relay's address in a success reply.
  static PacketAddr relayOf(const std::string& reply) {
    // After its version, code and reserved byte, a reply has the address layout of a UDP header
    // after the header's three leading zero bytes, so prefixing those lets parseUDPRequest read
    // it; a reply it cannot parse gives an empty PacketAddr.
    auto d = parseUDPRequest(fromHex("00 00 00 " + hex(reply.substr(3))));
    return d ? d->dst : PacketAddr();
  }

  // Lets the loop run until pred holds (datagrams come through the kernel), within a limit
  // of time rather than of turns.
  static base::Task<void> until(std::function<bool()> pred) {
    EXPECT_TRUE(co_await orvo::testing::loopUntil(std::move(pred))) << "the condition never held";
  }

  // The next datagram on pc as (hex of its SOCKS header, payload).
  static base::Task<std::pair<std::string, std::string>> receive(base::PacketConnPtr pc) {
    std::vector<uint8_t> buf(kMaxDatagram);
    auto d = co_await pc->readFrom(asio::buffer(buf));
    // A failure comes back as text in the header slot, so the caller's comparison shows it.
    if (!d) co_return std::pair(std::string("error: ") + d.error().message(), std::string());
    auto req = parseUDPRequest(std::span<const uint8_t>(buf.data(), d->size));
    if (!req) co_return std::pair(std::string("bad header"), std::string());
    // req->payload is the header's length: the bytes before it are the header and the rest is the
    // payload.
    std::string head(reinterpret_cast<char*>(buf.data()), req->payload);
    co_return std::pair(hex(head),
                        std::string(reinterpret_cast<char*>(buf.data()) + req->payload,
                                    d->size - req->payload));
  }

  static std::string headerFor(PacketAddr from) {
    std::vector<uint8_t> buf(kUDPHeadRoom);
    // The header is written to end at the buffer's end, the same layout putUDPHeader gives in
    // front of a payload.
    uint8_t* head = putUDPHeader(buf.data() + buf.size(), from);
    return hex(std::vector<uint8_t>(head, buf.data() + buf.size()));
  }

  // The destinations of the handler's UDP requests, in the order it got them.
  std::vector<std::string> udpDsts() const {
    std::vector<std::string> out;
    for (const auto& r : handler->udpRequests) out.push_back(r.Dst);
    return out;
  }

  std::string echoAt;

 private:
  std::shared_ptr<base::UdpPacketConn> echo_;
};

TEST_F(SocksUDP, RelaysBothWaysFromTheAddressTheClientReached) {
  start({});
  runTask(io, [&]() -> base::Task<void> {
    auto cl = co_await open("");
    CO_ASSERT_TRUE(succeeded(cl));
    EXPECT_EQ(hex(cl->reply.substr(0, 8)), hex(bytes({5, 0, 0, 1, 127, 0, 0, 1})));
    EXPECT_NE(cl->relay.port(), 0);

    CO_ASSERT_TRUE(succeeded(co_await cl->send(echoAt, "ping")));
    auto [head, payload] = co_await receive(cl->u);
    // The answer's header names the echo destination as the datagram's source.
    EXPECT_EQ(head, headerFor(ap(echoAt)));
    EXPECT_EQ(payload, "ping");

    CO_ASSERT_TRUE(handler->udpRequests.size() == 1);
    const Request& r = handler->udpRequests[0];
    EXPECT_EQ(r.Network, "udp");
    EXPECT_EQ(r.Dst, echoAt);
    // Src is the client's TCP endpoint, not its UDP socket.
    EXPECT_EQ(r.Src, cl->c->localAddress());
    EXPECT_EQ(r.Protocol, "socks5");
    EXPECT_EQ(r.User, "");
  }());
  EXPECT_TRUE(logs.empty());
}

TEST_F(SocksUDP, AnnouncedZeroTakesTheFirstSourceOfTheClientsIP) {
  start({});
  runTask(io, [&]() -> base::Task<void> {
    auto cl = co_await open("0.0.0.0:0");
    CO_ASSERT_TRUE(succeeded(cl));
    auto first = cl->u;
    auto second = socketOn("127.0.0.1");
    std::string named = fmt::format("echo.test:{}", ap(echoAt).port());

    (void)co_await cl->send(echoAt, "one");
    auto [head, payload] = co_await receive(first);
    EXPECT_EQ(payload, "one");
    // Another port of the same IP is not the client any more.
    std::string d = datagram("127.0.0.1:9", "stray");
    (void)co_await second->writeTo(asio::buffer(d), cl->relay);
    (void)co_await cl->send(named, "two");
    // The second answer also arrives on first; the stray sent from second never reaches the
    // handler, as udpDsts shows.
    std::tie(head, payload) = co_await receive(first);
    EXPECT_EQ(payload, "two");
    EXPECT_EQ(udpDsts(), (std::vector<std::string>{echoAt, named}));
  }());
}

TEST_F(SocksUDP, DropsForeignAndMalformedDatagramsSilently) {
  start({});
  runTask(io, [&]() -> base::Task<void> {
    auto cl = co_await open("");
    CO_ASSERT_TRUE(succeeded(cl));
    uint16_t port = ap(cl->u->localAddress()).port();

    // Sent in this order before the client's first good datagram, so each one is
    // judged while the client is not fixed yet; none may reach a destination.
    struct Stray {
      std::string from;  // the source socket's address; "" for the client's own
      std::string bytes;
    };
    // In order: a datagram from the next port, one from another loopback IP, a three-byte runt, a
    // non-zero fragment number, address type 5, and a name with a space.
    std::vector<Stray> strays = {
        {fmt::format("127.0.0.1:{}", port + 1), datagram("127.0.0.1:9", "next port")},
        {"127.0.0.2:0", datagram("127.0.0.1:10", "other IP")},
        {"", bytes({0, 0, 0})},
        {"", bytes({0, 0, 1}) + datagram("127.0.0.1:11", "fragment").substr(3)},
        {"", bytes({0, 0, 0, 5, 1, 2, 3, 4, 0, 12})},
        {"", bytes({0, 0, 0, 3, 3}) + "a b" + bytes({0, 13})},
    };
    std::vector<std::shared_ptr<base::UdpPacketConn>> keep;
    for (const auto& s : strays) {
      auto from = cl->u;
      if (!s.from.empty()) {
        auto own = base::listenUdp(io.get_executor(), ap(s.from).toEndpoint<asio::ip::udp>());
        if (!own) {
          ADD_FAILURE() << "cannot bind " << s.from << ": " << own.error().message();
          // A stray whose socket cannot be bound is skipped once the failure is recorded.
          continue;
        }
        from = *own;
        keep.push_back(from);
      }
      (void)co_await from->writeTo(asio::buffer(s.bytes), cl->relay);
    }
    (void)co_await cl->send(echoAt, "good");
    auto [head, payload] = co_await receive(cl->u);
    EXPECT_EQ(payload, "good");
    // Only the good datagram was dialed.
    EXPECT_EQ(udpDsts(), std::vector<std::string>{echoAt});
  }());
  // gtest builds the message only when the check fails, so logs.front() runs only when logs is
  // non-empty.
  EXPECT_TRUE(logs.empty()) << logs.front();
}

TEST_F(SocksUDP, RefusedDestinationIsLoggedForEveryDatagram) {
  // Every UDP dial by the handler fails with ErrBlocked.
  handler->udpFail = ErrBlocked();
  start({});
  runTask(io, [&]() -> base::Task<void> {
    auto cl = co_await open("0.0.0.0:0");
    CO_ASSERT_TRUE(succeeded(cl));
    (void)co_await cl->send("blocked.example:53", "q");
    (void)co_await cl->send("blocked.example:53", "q");
    // Datagrams pass through the kernel, so the test waits for both lines before comparing.
    co_await until([&] { return logs.size() >= 2; });
    // The log names the client's UDP socket, where the datagrams came from.
    std::string want =
        fmt::format("UDP {} \u2192 blocked.example:53: blocked by a rule", cl->u->localAddress());
    EXPECT_EQ(logs, (std::vector<std::string>{want, want}));
  }());
}

TEST_F(SocksUDP, AnswerWithoutSenderNamesTheDestinationAsWritten) {
  // hideSender makes the handler's answers arrive without a sender, so the server must name the
  // destination exactly as the client wrote it.
  handler->hideSender = true;
  start({});
  runTask(io, [&]() -> base::Task<void> {
    auto cl = co_await open("");
    CO_ASSERT_TRUE(succeeded(cl));
    uint16_t port = ap(echoAt).port();
    for (std::string dst : {fmt::format("Echo.Test.:{}", port), echoAt}) {
      (void)co_await cl->send(dst, "x");
      auto [head, payload] = co_await receive(cl->u);
      std::vector<uint8_t> want{0, 0, 0};
      appendAddr(want, dst);
      // The header must equal the client's own encoding, so the name keeps its capitals and
      // trailing dot.
      EXPECT_EQ(head, hex(want)) << dst;
    }
    // headerFor on the same name gives address type 3: a name stays a name in the header.
    EXPECT_EQ(headerFor(PacketAddr::named("Echo.Test.", port)).substr(0, 12), "00 00 00 03 ");
  }());
}

TEST_F(SocksUDP, SixtyFifthDestinationClosesTheQuietest) {
  // Time moves only by hand, so the destinations' ages are exact.
  orvo::testing::ManualClock clock;
  start({});
  runTask(io, [&]() -> base::Task<void> {
    auto cl = co_await open("");
    CO_ASSERT_TRUE(succeeded(cl));
    // Each new destination is awaited until the handler has its request, so the clock moves only
    // after the dial.
    auto send = [&](int i) -> base::Task<void> {
      size_t before = handler->udpRequests.size();
      (void)co_await cl->send(fmt::format("d{}.test:9", i), "x");
      co_await until([&] { return handler->udpRequests.size() > before; });
    };
    // d0 to d63 fill 64 destinations one second apart, which makes d0 the oldest.
    for (int i = 0; i < 64; ++i) {
      co_await send(i);
      clock.advance(1s);
    }
    // d0 speaks again (on its upstream), so d1 is now the quietest when d64 comes.
    (void)co_await cl->send("d0.test:9", "again");
    // The 65th destination must close exactly one relay, index 1 (d1), and leave all the others
    // open, d0 and d64 included.
    co_await send(64);
    co_await until([&] { return handler->relays[1]->closed; });
    for (size_t i = 0; i < handler->relays.size(); ++i) {
      EXPECT_EQ(handler->relays[i]->closed, i == 1) << "destination " << i;
    }
  }());
}

TEST_F(SocksUDP, IdleDestinationClosedBetweenTwoAndThreeMinutes) {
  orvo::testing::ManualClock clock;
  start({});  // UDPIdleTimeout 120 s: swept every 60 s
  runTask(io, [&]() -> base::Task<void> {
    auto cl = co_await open("");
    CO_ASSERT_TRUE(succeeded(cl));
    (void)co_await cl->send("quiet.test:9", "x");
    co_await until([&] { return handler->relays.size() == 1; });

    // The last activity is at 0 s; at 60 s it has been idle 60 s and at 120 s exactly 120 s, and
    // both sweeps keep it.
    for (int i = 0; i < 2; ++i) {  // the sweeps at 60 s and 120 s keep it
      clock.advance(60s);
      co_await settle(50);
    }
    // At 179 s no sweep has run since the one at 120 s, so the relay is still open.
    clock.advance(59s);
    co_await settle(50);
    EXPECT_FALSE(handler->relays[0]->closed);
    clock.advance(1s);  // 180 s: the third sweep closes it
    co_await until([&] { return handler->relays[0]->closed; });

    (void)co_await cl->send("quiet.test:9", "x");
    // A later datagram to the same destination opens a new relay, so the handler gets a second
    // request for it.
    co_await until([&] { return handler->relays.size() == 2; });
    EXPECT_EQ(udpDsts(), (std::vector<std::string>{"quiet.test:9", "quiet.test:9"}));
  }());
}

TEST_F(SocksUDP, ClosingTheConnectionClosesEveryRelayAndTheRelaySocket) {
  start({});
  runTask(io, [&]() -> base::Task<void> {
    auto cl = co_await open("");
    CO_ASSERT_TRUE(succeeded(cl));
    for (std::string dst : {std::string("a.test:9"), std::string("b.test:9")}) {
      (void)co_await cl->send(dst, "x");
    }
    co_await until([&] { return handler->relays.size() == 2; });
    // Closing the TCP connection ends the association.
    cl->c->close();
    co_await until([&] { return handler->relays[0]->closed && handler->relays[1]->closed; });
    // The relay socket's port is free again once the association has ended.
    co_await until([&] {
      return static_cast<bool>(
          base::listenUdp(io.get_executor(), cl->relay.addrPort().toEndpoint<asio::ip::udp>()));
    });
  }());
}

// The receive buffer of the socket of this process bound to 127.0.0.1:port, read from
// the socket itself; -1 when there is none.
int receiveBufferOfSocketOn(uint16_t port) {
  // Every open descriptor is tried; those that are not sockets fail getsockname and are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int type = 0;
    socklen_t typeLen = sizeof type;
    // Only IPv4 datagram sockets on that port count, and the first one found gives the answer.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
        ntohs(a.sin_port) != port ||
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_DGRAM) {
      continue;
    }
    int size = 0;
    socklen_t sizeLen = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &sizeLen) == 0) return size;
  }
  return -1;
}

TEST_F(SocksUDP, RelaySocketHasTheLargerReceiveBuffer) {
  // What the kernel gives a socket that asks for the relay's size (Linux caps it).
  asio::ip::udp::socket probe(io, {asio::ip::address_v4::loopback(), 0});
  // setReceiveBuffer gives back the size the kernel reports after the request, which can be capped
  // below kRelayReceiveBuffer.
  auto expected = base::setReceiveBuffer(probe, kRelayReceiveBuffer);
  ASSERT_TRUE(expected);
  asio::ip::udp::socket plain(io, {asio::ip::address_v4::loopback(), 0});
  // The test tells something only if the granted size is above what a socket gets by default.
  ASSERT_GT(*expected, receiveBufferOfSocketOn(plain.local_endpoint().port()));

  start({});
  runTask(io, [&]() -> base::Task<void> {
    auto cl = co_await open("");
    CO_ASSERT_TRUE(succeeded(cl));
    // The relay socket must report the same size as the probe.
    EXPECT_EQ(receiveBufferOfSocketOn(cl->relay.port()), *expected);
    // and it relays as before
    CO_ASSERT_TRUE(succeeded(co_await cl->send(echoAt, "ping")));
    auto [head, payload] = co_await receive(cl->u);
    EXPECT_EQ(payload, "ping");
  }());
  EXPECT_TRUE(logs.empty());
}

TEST(RaiseReceiveBuffer, RefusalIsLoggedAndTheSocketKept) {
  asio::io_context io;
  auto pc = base::listenUdp(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
  ASSERT_TRUE(pc);
  std::string at = (*pc)->localAddress();
  std::vector<std::string> logs;
  base::LineLogger log = [&logs](std::string_view line) { logs.emplace_back(line); };
  (*pc)->socket().close();  // every socket option now fails
  // The refusal becomes one log line naming the socket and the 4194304 bytes asked for, and the
  // call returns without failing its caller.
  raiseReceiveBuffer(**pc, kRelayReceiveBuffer, log);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with(fmt::format(
      "UDP relay socket {}: cannot set a receive buffer of 4194304 bytes: setsockopt SO_RCVBUF: ",
      at)))
      << logs[0];
  raiseReceiveBuffer(**pc, kRelayReceiveBuffer, nullptr);  // no logger: nothing happens
}

TEST_F(SocksUDP, RelaySocketThatCannotOpenGetsGeneralFailure) {
  // Every request for a relay socket fails with an error naming the address asked for.
  start({.ListenPacket = [](const base::Call&, asio::any_io_executor, std::string_view,
                            std::string_view address) -> base::Result<base::PacketConnPtr> {
    return base::fail(base::errorf("no sockets for {}", address));
  }});
  std::string client;
  std::string got = runTask(io, exchange(bytes({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), &client));
  // The method choice 5, 0, then a general failure (code 1) with the zero IPv4 address.
  EXPECT_EQ(hex(got), hex(bytes({5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(logs, std::vector<std::string>{fmt::format(
                      "UDP ASSOCIATE from {}: cannot open a relay socket: no sockets for "
                      "127.0.0.1:0",
                      client)});
}

}  // namespace
}  // namespace orvo::proxy::inbound::testing
