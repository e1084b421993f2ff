// The frame of the local proxy port: admission, the interface networks, the error mapping,
// the handshake budget and deadlines, the accepting loop and the relay.
#include "proxy/inbound/server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/memory_pipe.hpp"
#include "base/task.hpp"
#include "fixture.hpp"
#include "proxy/inbound/session.hpp"
#include "proxy/wire/error.hpp"
#include "support/bytes.hpp"
#include "support/manual_clock.hpp"

namespace orvo::proxy::inbound::testing {
namespace {

using namespace std::chrono_literals;
using orvo::testing::bytes;
using orvo::testing::failedWith;
using orvo::testing::settle;
using orvo::testing::succeeded;

base::Prefix prefix(std::string_view text) { return *base::parsePrefix(text); }

// Each client address is checked under both AllowLAN settings. Loopback, the Allow list and non-IP
// addresses are admitted either way. Private, link-local, shared-address and interface networks
// are admitted only with LAN access on.
TEST(Admission, Order) {
  // The list is shared so the interfaceNets callback hands back the same list on every call, in
  // the same form the cache's NetList takes.
  auto nets = std::make_shared<const std::vector<base::Prefix>>(
      std::vector<base::Prefix>{prefix("198.51.100.0/24"), prefix("2001:db8:1::/48")});
  struct Case {
    std::string client;
    bool withoutLAN;  // admitted with AllowLAN off
    bool withLAN;     // admitted with AllowLAN on
  };
  const Case cases[] = {
      {"127.0.0.1:5000", true, true},
      {"127.8.9.10:5000", true, true},
      {"[::1]:5000", true, true},
      {"[::ffff:127.0.0.1]:5000", true, true},
      {"192.168.1.20:5000", false, true},
      {"[::ffff:192.168.1.20]:5000", false, true},
      {"10.1.2.3:5000", false, true},
      {"172.16.0.1:5000", false, true},
      {"172.32.0.1:5000", false, false},
      {"[fd00::1]:5000", false, true},
      {"169.254.3.4:5000", false, true},
      {"[fe80::1%eth0]:5000", false, true},
      {"100.64.5.6:5000", false, true},
      {"100.128.0.1:5000", false, false},
      {"198.51.100.7:5000", false, true},  // an interface network
      {"[2001:db8:1::9]:5000", false, true},
      {"203.0.113.9:5000", true, true},  // in Allow
      {"8.8.8.8:53", false, false},
      {"", true, true},  // not an IP address: another kind of listener
      {"/run/orvo.sock", true, true},
  };
  for (const auto& c : cases) {
    for (bool lan : {false, true}) {
      // Options is built fresh on every pass so that one setting cannot leak into the next case.
      Options o;
      o.AllowLAN = lan;
      o.Allow = {prefix("203.0.113.0/24")};
      // Replacing interfaceNets keeps the verdicts independent of the real interfaces of the
      // machine running the test.
      o.interfaceNets = [nets] { return nets; };
      EXPECT_EQ(o.allowed(c.client), lan ? c.withLAN : c.withoutLAN)
          << c.client << (lan ? " with" : " without") << " LAN access";
    }
  }
}

// Builds an entry on a fixed interface name. The address text is dereferenced unchecked, so it
// must parse, and the mask bytes are passed through as given.
base::InterfaceAddress ifaddr(std::string_view ip, std::vector<uint8_t> mask) {
  return {.name = "eth0", .addr = *base::parseAddr(ip), .mask = std::move(mask)};
}

TEST(InterfaceNetworks, FromAddressesAndMasks) {
  // Sixteen bytes with the first eight set to 0xff is a 64-bit IPv6 mask.
  std::vector<uint8_t> v6mask64(16, 0);
  std::fill(v6mask64.begin(), v6mask64.begin() + 8, 0xff);
  std::vector<uint8_t> full128(16, 0xff);
  std::vector<uint8_t> mapped120(16, 0xff);
  mapped120[15] = 0;
  auto nets = interfaceNetworks({
      ifaddr("192.168.7.9", {255, 255, 255, 0}),
      ifaddr("10.9.8.7", {255, 0, 255, 0}),    // not canonical: skipped
      ifaddr("10.9.8.8", {0, 0, 0, 0}),        // no network bits: skipped
      ifaddr("10.9.8.9", {}),                  // no mask: skipped
      ifaddr("fe80::1%eth0", v6mask64),        // the zone is dropped
      ifaddr("::ffff:172.20.1.2", mapped120),  // IPv4-mapped: IPv4, length capped at 32
      ifaddr("2001:db8::5", full128),
  });
  std::vector<std::string> got;
  // Comparing text forms makes a failure show readable prefixes rather than raw bytes.
  for (const auto& p : nets) got.push_back(p.toString());
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.7.0/24", "fe80::/64", "172.20.1.2/32",
                                           "2001:db8::5/128"}));
}

// Drives the cache through its 30-second window on a manual clock. Calls inside the window get the
// same list pointer back. A call at 30 s lists again. A failed listing is kept as an empty list
// for a full window as well.
TEST(InterfaceNetworks, ListedOnceEvery30Seconds) {
  orvo::testing::ManualClock clock;
  int listed = 0;
  bool failing = false;
  std::string net = "192.168.7.9";
  // The lister counts its calls and reads net and failing by reference, so changing them between
  // calls changes only what the next refill sees.
  interfaceNetCache cache(
      [&]() -> base::Result<std::vector<base::InterfaceAddress>> {
        ++listed;
        if (failing) return base::fail("getifaddrs: out of memory");
        return std::vector<base::InterfaceAddress>{ifaddr(net, {255, 255, 255, 0})};
      });

  // The first call lists at once; there is nothing cached yet.
  NetList first = cache.nets();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front().toString(), "192.168.7.0/24");
  // At 29 s the fill is still fresh. The identical shared pointer comes back and the listing count
  // stays at one.
  clock.advance(29s);
  EXPECT_EQ(cache.nets(), first);
  EXPECT_EQ(listed, 1);

  // A refill builds a new list; the one handed out stays as it was.
  net = "10.1.1.1";
  // 29 s plus 1 s makes exactly 30 s since the fill, which is expected to trigger a refill.
  clock.advance(1s);
  NetList second = cache.nets();
  EXPECT_EQ(listed, 2);
  EXPECT_EQ(second->front().toString(), "10.1.1.0/24");
  // The list handed out earlier still shows the old network. A refill swaps in a new list; it does
  // not change the one holders already have.
  EXPECT_EQ(first->front().toString(), "192.168.7.0/24");

  // A failed listing gives no networks until the next refill.
  failing = true;
  // At 60 s the refill fails. The empty result is stored with its time like any fill, so listed
  // becomes 3.
  clock.advance(30s);
  EXPECT_TRUE(cache.nets()->empty());
  failing = false;
  // Ten seconds later the window has not passed. The cache stays empty and listed stays 3, even
  // though the lister would now succeed.
  clock.advance(10s);
  EXPECT_TRUE(cache.nets()->empty());
  EXPECT_EQ(listed, 3);
  // Thirty seconds after the failed fill, a refill runs again and this time finds the network.
  clock.advance(20s);
  EXPECT_EQ(cache.nets()->size(), 1u);
}

// Uses the real interface listing, so it depends on the host having an IPv4 loopback interface
// with an 8-bit mask.
TEST(InterfaceNetworks, ThisMachineHasLoopback) {
  auto addrs = base::interfaceAddresses();
  ASSERT_TRUE(addrs) << addrs.error().message();
  auto nets = interfaceNetworks(*addrs);
  EXPECT_NE(std::find(nets.begin(), nets.end(), prefix("127.0.0.0/8")), nets.end());
}

TEST(ErrorMapping, ReplyCodesAndStatuses) {
  // Builds an error as an upstream proxy reports it at the target stage, carrying that proxy's
  // reply reason.
  auto target = [](uint8_t reason) {
    return wire::makeError(
        {.Proxy = "p", .Stage = wire::Stage::Target, .Reason = reason, .Msg = "m"});
  };
  struct Case {
    std::string name;
    base::Error err;
    uint8_t socks5;
    int http;
  };
  // Expected mappings: blocked gives SOCKS5 code 2 and HTTP 403. Deadlines and time-outs give 4
  // and 504. An upstream reason 5 stays 5 with 502. An upstream connect-stage deadline gives 1 but
  // 504. Anything unknown falls back to 1 and 502. Wrapped errors are matched through their
  // wrapping.
  const Case cases[] = {
      {"blocked", ErrBlocked(), 2, 403},
      {"wrapped blocked", base::wrap(ErrBlocked(), "rule ads"), 2, 403},
      {"plain deadline", base::ErrDeadlineExceeded(), 4, 504},
      {"socket time-out", base::wrap(base::ErrTimeout(), "read"), 4, 504},
      {"ruleset of an upstream proxy", target(2), 2, 403},
      {"refused by an upstream proxy", target(5), 5, 502},
      {"proxy unreachable",
       wire::makeError(
           {.Proxy = "p", .Stage = wire::Stage::Connect, .Err = base::ErrDeadlineExceeded()}),
       1, 504},
      {"refused directly",
       base::osError(boost::system::error_code(ECONNREFUSED, boost::system::system_category()),
                     "connect"),
       5, 502},
      {"name not found", wire::errResolveFailed(), 4, 502},
      {"anything else", base::Error::New("boom"), 1, 502},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socks5Code(c.err), c.socks5) << c.name;
    EXPECT_EQ(httpStatus(c.err), c.http) << c.name;
  }
  // The package's own value: the same text as the engine's, another identity.
  EXPECT_EQ(ErrBlocked().message(), "blocked by a rule");
}

// Descriptor exhaustion, aborted connections and time-outs should make the accept loop retry. A
// closed listener or a bad descriptor should end it.
TEST(ErrorMapping, RetryAccept) {
  auto os = [](int e) {
    return base::osError(boost::system::error_code(e, boost::system::system_category()), "accept");
  };
  EXPECT_TRUE(retryAccept(os(EMFILE)));
  EXPECT_TRUE(retryAccept(os(ENFILE)));
  EXPECT_TRUE(retryAccept(os(ECONNABORTED)));
  EXPECT_TRUE(retryAccept(base::ErrTimeout()));
  EXPECT_FALSE(retryAccept(base::ErrClosed()));
  EXPECT_FALSE(retryAccept(os(EBADF)));
}

// Sends 17 bytes through a pipe that delivers at most 3 bytes per read. Peek, NUL-terminated reads
// and fixed reads share one budget of 12 bytes pulled from the stream. unlimit lifts that budget,
// and bytes read ahead stay buffered until take.
TEST(HandshakeReader, BudgetAndBufferedBytes) {
  asio::io_context io;
  runTask(io, [&]() -> base::Task<void> {
    auto [client, server] = base::memoryPipe(io.get_executor(), {.maxChunk = 3});
    // The explicit length of 17 keeps the NUL embedded after "abcdef"; a plain literal would stop
    // the string there.
    std::string sent("abcdef\0ghijklmnop", 17);
    auto wrote = co_await client->writeAll(asio::buffer(sent));
    CO_ASSERT_TRUE(succeeded(wrote));
    handshakeReader r(server, 12);
    // peek does not consume the byte, so the field read below still starts at 'a'.
    auto b = co_await r.peek();
    CO_ASSERT_TRUE(succeeded(b));
    EXPECT_EQ(*b, 'a');
    // Consumes "abcdef" plus its NUL, 7 bytes in all. The limit of 6 counts only the bytes before
    // the terminator.
    auto field = co_await r.readNulTerminated(6);
    CO_ASSERT_TRUE(succeeded(field));
    EXPECT_EQ(*field, "abcdef");
    std::array<uint8_t, 5> five{};
    // Chunk trace: peek pulls "abc", the field pulls "def" and "\0gh", and this read takes the
    // buffered "gh" and pulls "ijk". That is 12 stream bytes, with nothing left buffered.
    auto read = co_await r.readFull(five);
    CO_ASSERT_TRUE(succeeded(read));
    EXPECT_EQ(std::string(five.begin(), five.end()), "ghijk");
    // 12 bytes read from the stream: the next read is over budget.
    std::array<uint8_t, 1> one{};
    read = co_await r.readFull(one);
    EXPECT_TRUE(failedWith(read, errHeaderTooLarge()));
    // With the budget lifted, the next stream read brings in the chunk "lmn". One byte is consumed
    // and two stay buffered.
    r.unlimit();
    read = co_await r.readFull(one);
    CO_ASSERT_TRUE(succeeded(read));
    EXPECT_EQ(one[0], 'l');
    EXPECT_EQ(r.buffered(), 2u);  // "mn" of the last chunk
    // take returns the read-ahead bytes and empties the buffer, as the next check confirms.
    auto rest = r.take();
    EXPECT_EQ(std::string(rest.begin(), rest.end()), "mn");
    EXPECT_EQ(r.buffered(), 0u);

    // "op" from the first write is still unread in the pipe. This new reader starts with an empty
    // buffer, so its field begins "op1234567", which exceeds 6 bytes either way.
    handshakeReader tooLong(server, 100);
    std::string seven("1234567\0", 8);
    wrote = co_await client->writeAll(asio::buffer(seven));
    CO_ASSERT_TRUE(succeeded(wrote));
    // With a budget of 100, the failure comes from the field limit, not from errHeaderTooLarge.
    auto f = co_await tooLong.readNulTerminated(6);
    CO_ASSERT_TRUE(!f);
    EXPECT_EQ(f.error().message(), "field too long");
  }());
}

// ---------------------------------------------------------------------------------------
// Serve

using ServeTest = ServerFixture;

std::string connectRequest() {
  // A SOCKS5 greeting (version 5, one method, no authentication), then CONNECT with address type
  // 3: an 11-byte domain name followed by port 80 as two big-endian bytes.
  return bytes({5, 1, 0}) + bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({0, 80});
}

// Sends a SOCKS5 CONNECT and reads the two replies (12 bytes).
base::Task<base::Result<std::string>> handshake(base::StreamPtr c) {
  std::string req = connectRequest();
  auto wrote = co_await c->writeAll(asio::buffer(req));
  if (!wrote) co_return base::fail(wrote.error());
  // Twelve bytes is the 2-byte method selection plus a 10-byte CONNECT reply. That size holds only
  // when the bound address is IPv4.
  std::string reply(12, '\0');
  auto read = co_await base::readFull(*c, asio::buffer(reply));
  if (!read) co_return base::fail(read.error());
  co_return reply;
}

// MaxConns is 2, and the handler keeps the far ends open, so two relays hold both slots. The third
// connection completes at the TCP level but is closed with no bytes and logged once. A slot frees
// only after both sides of a relay have ended.
TEST_F(ServeTest, ConnectionLimit) {
  handler->closeFar = false;
  start({.MaxConns = 2});
  runTask(io, [&]() -> base::Task<void> {
    auto one = co_await connect();
    auto two = co_await connect();
    CO_ASSERT_TRUE(succeeded(one) && succeeded(two));
    auto shook = co_await handshake(*one);
    CO_ASSERT_TRUE(succeeded(shook));
    shook = co_await handshake(*two);
    CO_ASSERT_TRUE(succeeded(shook));

    // The third is closed at once, without a byte.
    auto three = co_await connect();
    CO_ASSERT_TRUE(succeeded(three));
    std::string third = co_await readAll(*three);
    EXPECT_EQ(third, "");
    // Only the refusal is logged; the two served connections add no log lines.
    CO_ASSERT_TRUE(logs.size() == 1);
    EXPECT_EQ(logs[0],
              fmt::format("refused {}: 2 connections already open", (*three)->localAddress()));

    // One relay ends (its client leaves, then its destination): a new client is served.
    // The client's end comes through the kernel; once the destination has read it, what is
    // left of the relay's end runs on this loop.
    (*one)->close();
    // An empty readAll on the destination's end shows the client's close has passed through the
    // relay.
    EXPECT_EQ(co_await readAll(handler->far[0]), "");
    handler->far[0]->close();
    // settle lets the rest of the relay's teardown run on this loop, so the slot is released
    // before the fourth connect.
    co_await settle();
    auto four = co_await connect();
    CO_ASSERT_TRUE(succeeded(four));
    shook = co_await handshake(*four);
    EXPECT_TRUE(succeeded(shook));
    // The fourth client is served, and no new refusal appears in the log.
    EXPECT_EQ(logs.size(), 1u);
  }());
}

// Fails accepts with EMFILE while `failures` lasts; then accepts from a real socket.
class FlakyListener final : public base::Listener {
 public:
  explicit FlakyListener(base::ListenerPtr real) : real_(std::move(real)) {}
  asio::any_io_executor executor() const override { return real_->executor(); }
  // Each call while failures is positive uses up one failure and never touches the real listener.
  // The pending connection stays queued in the kernel for a later real accept.
  base::Task<base::Result<base::StreamPtr>> accept(asio::any_io_executor on) override {
    if (failures > 0) {
      --failures;
      co_return base::fail(base::osError(
          boost::system::error_code(EMFILE, boost::system::system_category()), "accept"));
    }
    co_return co_await real_->accept(on);
  }
  void close() override { real_->close(); }
  std::string address() const override { return real_->address(); }

  // Public, so the test can set failures before serving starts and again between clients.
  int failures = 0;

 private:
  base::ListenerPtr real_;
};

// Moves the engine clock by step, letting the loop run between moves, until job is done.
template <class T>
base::Task<void> advanceUntilDone(orvo::testing::ManualClock& clock, Background<T>& job,
                                  base::Duration step) {
  // Stops after 1000 steps at most. Checking done again after settling keeps the clock from moving
  // once the job has finished.
  for (int i = 0; i < 1000 && !job.done(); ++i) {
    co_await settle(20);
    if (!job.done()) clock.advance(step);
  }
}

// Five EMFILE failures should be retried after delays that double from 5 ms: 5, 10, 20, 40 and 80
// ms, each logged. An accepted connection resets the delay, so one more failure logs 5 ms again.
TEST_F(ServeTest, AcceptBackOff) {
  orvo::testing::ManualClock clock;
  auto acc = base::listenTcp(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
  ASSERT_TRUE(acc);
  // endpoint tells the fixture's connect where to dial, because the listener is built here rather
  // than by start.
  endpoint = acc->local_endpoint();
  auto flaky =
      std::make_shared<FlakyListener>(std::make_shared<base::TcpListener>(std::move(*acc)));
  flaky->failures = 5;
  startOn(flaky, {});
  // A client that connects and shakes hands; it is served once the failures are behind.
  auto oneClient = [&]() -> base::Task<base::Status> {
    auto c = co_await connect();
    if (!c) co_return base::fail(c.error());
    auto shook = co_await handshake(*c);
    if (!shook) co_return base::fail(shook.error());
    co_return base::ok();
  };
  runTask(io, [&]() -> base::Task<void> {
    Background<base::Status> first(io.get_executor(), oneClient());
    // A 1 s step is longer than any single delay here, so each back-off wait ends within one step.
    co_await advanceUntilDone(clock, first, 1s);
    auto st = co_await first.result();
    CO_ASSERT_TRUE(succeeded(st));
    // After an accepted connection the delay starts again at 5 ms.
    flaky->failures = 1;
    Background<base::Status> second(io.get_executor(), oneClient());
    co_await advanceUntilDone(clock, second, 1s);
    st = co_await second.result();
    CO_ASSERT_TRUE(succeeded(st));
  }());
  std::vector<std::string> want;
  for (auto d : {"5ms", "10ms", "20ms", "40ms", "80ms", "5ms"}) {
    want.push_back(fmt::format("accept: accept: too many open files; retrying in {}", d));
  }
  EXPECT_EQ(logs, want);
}

// Closing the listener from outside makes Serve return ErrClosed instead of retrying, matching
// retryAccept returning false for it.
TEST_F(ServeTest, ListenerClosedByAnotherReturnsTheError) {
  start({});
  runTask(io, [&]() -> base::Task<void> {
    co_await settle();
    listener->close();
    auto st = co_await served->result();
    EXPECT_TRUE(failedWith(st, base::ErrClosed()));
  }());
  served.reset();
}

// One client is relayed and one is stuck halfway through its greeting. Stopping the server must
// end both, plus the relay's far end.
TEST_F(ServeTest, EndingTheCallClosesEveryConnection) {
  handler->closeFar = false;
  start({});
  std::shared_ptr<base::TcpStream> relayed, waiting;
  runTask(io, [&]() -> base::Task<void> {
    auto one = co_await connect();
    auto two = co_await connect();
    CO_ASSERT_TRUE(succeeded(one) && succeeded(two));
    relayed = *one;
    waiting = *two;
    auto shook = co_await handshake(relayed);
    CO_ASSERT_TRUE(succeeded(shook));
    std::string greeting = bytes({5, 1});  // one method announced, none sent: waits
    auto wrote = co_await waiting->writeAll(asio::buffer(greeting));
    CO_ASSERT_TRUE(succeeded(wrote));
    // settle gives the server time to read the partial greeting and block before the stop.
    co_await settle();
  }());
  ASSERT_TRUE(relayed && waiting);
  EXPECT_TRUE(stop());
  runTask(io, [&]() -> base::Task<void> {
    // Both clients and the destination find their connection ended.
    std::string got = co_await readAll(relayed);
    EXPECT_EQ(got, "");
    got = co_await readAll(waiting);
    EXPECT_EQ(got, "");
    got = co_await readAll(handler->far[0]);
    EXPECT_EQ(got, "");
  }());
}

// The default handshake timeout is 15 s. At 14 s neither the silent client nor the half-sent one
// is closed. At 15 s both are, and only the third, completed client reaches the handler.
TEST_F(ServeTest, HandshakeTimeoutClosesSilentClient) {
  orvo::testing::ManualClock clock;
  handler->closeFar = false;
  start({});  // the default: 15 s
  runTask(io, [&]() -> base::Task<void> {
    auto silent = co_await connect();
    auto halfway = co_await connect();
    CO_ASSERT_TRUE(succeeded(silent) && succeeded(halfway));
    std::string greeting = bytes({5, 2, 0});  // two methods announced, one sent
    auto wrote = co_await (*halfway)->writeAll(asio::buffer(greeting));
    CO_ASSERT_TRUE(succeeded(wrote));
    // A third client done with its handshake: the first two are being served by now, their
    // deadlines set.
    auto third = co_await connect();
    CO_ASSERT_TRUE(succeeded(third));
    auto shook = co_await handshake(*third);
    CO_ASSERT_TRUE(succeeded(shook));
    // The reads start before the clock moves, so their finishing shows exactly when each close
    // happens.
    Background<std::string> silentEnd(io.get_executor(), readAll(*silent));
    Background<std::string> halfwayEnd(io.get_executor(), readAll(*halfway));
    clock.advance(14s);
    co_await settle(50);
    // Fifty loop turns give a premature close every chance to show up before the last second is
    // added.
    EXPECT_FALSE(silentEnd.done() || halfwayEnd.done());
    clock.advance(1s);
    std::string got = co_await silentEnd.result();
    EXPECT_EQ(got, "");
    got = co_await halfwayEnd.result();
    EXPECT_EQ(got, "");
  }());
  EXPECT_EQ(handler->requests.size(), 1u);  // the third's
}

TEST_F(ServeTest, DialGetsAFreshDeadlineForTheReply) {
  // The dial takes longer than the whole handshake time; the reply still goes out.
  orvo::testing::ManualClock clock;
  // The dial delay is twice the 150 ms handshake timeout, yet a success reply is expected.
  handler->delay = 300ms;
  start({.HandshakeTimeout = 150ms});
  std::string got = runTask(io, [&]() -> base::Task<std::string> {
    Background<std::string> exchanged(io.get_executor(), exchange(connectRequest()));
    // The request comes through the kernel; the dial's delay is on the clock once it is in.
    EXPECT_TRUE(co_await orvo::testing::loopUntil([&] { return !handler->requests.empty(); }));
    clock.advance(300ms);  // past the handshake deadline; the dial ends
    co_return co_await exchanged.result();
  }());
  // The expected reply is the method selection 5,0, then success 5,0,0 with address type 1 and an
  // all-zero address and port.
  EXPECT_EQ(orvo::testing::hex(got),
            orvo::testing::hex(bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0})));
}

// Dials a real loopback connection, so the reply carries its local address.
class LoopbackHandler final : public Handler {
 public:
  explicit LoopbackHandler(asio::ip::tcp::endpoint to) : to_(to) {}
  // Each dial opens a new TCP connection to to_ under the call it is given.
  base::Task<base::Result<base::StreamPtr>> Dial(base::Call call, Request) override {
    auto s = co_await base::connectTcp(call, to_);
    if (!s) co_return base::fail(s.error());
    co_return base::StreamPtr(*s);
  }
  base::Task<base::Result<base::PacketConnPtr>> ListenPacket(base::Call, Request) override {
    co_return base::fail(base::Error::New("no datagrams in this test"));
  }

 private:
  asio::ip::tcp::endpoint to_;
};

// Uses real TCP on both sides. It checks that the reply's bound address equals the upstream
// connection's local address, then that half-closes are relayed in each direction.
TEST_F(ServeTest, ReplyCarriesTheUpstreamLocalAddressAndRelaysHalfCloses) {
  auto dest = base::listenTcp(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
  ASSERT_TRUE(dest);
  auto acc = base::listenTcp(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
  ASSERT_TRUE(acc);
  endpoint = acc->local_endpoint();
  // cancel is how Serve is ended at the close of the test.
  auto [call, cancel] = base::Call().withCancel();
  Background<base::Status> serving(
      io.get_executor(), Serve(call, std::make_shared<base::TcpListener>(std::move(*acc)),
                               std::make_shared<LoopbackHandler>(dest->local_endpoint()), {}));
  runTask(io, [&]() -> base::Task<void> {
    auto c = co_await connect();
    CO_ASSERT_TRUE(succeeded(c));
    auto reply = co_await handshake(*c);
    CO_ASSERT_TRUE(succeeded(reply));
    auto server = co_await base::acceptTcp(base::Call(), *dest);
    CO_ASSERT_TRUE(succeeded(server));
    // BND.ADDR and BND.PORT: where the upstream connection comes from.
    auto from = *base::parseAddrPort((*server)->remoteAddress());
    // The port goes high byte first. For example, port 50000 becomes 195, 80.
    std::string want = bytes({5, 0, 0, 1, 127, 0, 0, 1, from.port() >> 8, from.port() & 0xff});
    // substr(2) skips the method selection and compares only the CONNECT reply.
    EXPECT_EQ(orvo::testing::hex(reply->substr(2)), orvo::testing::hex(want));

    // The client half-closes after its request: the destination reads it to the end, and
    // its answer still comes back.
    std::string request = "GET / HTTP/1.0\r\n\r\n";
    auto wrote = co_await (*c)->writeAll(asio::buffer(request));
    CO_ASSERT_TRUE(succeeded(wrote));
    // closeWrite sends only the end of the client's data; the client can still read the answer.
    CO_ASSERT_TRUE(succeeded((*c)->closeWrite()));
    // readAll on the destination returns only once the relay has passed the client's half-close
    // on.
    std::string got = co_await readAll(*server);
    EXPECT_EQ(got, request);
    std::string answer = "HTTP/1.0 200 OK\r\n\r\nhello";
    wrote = co_await (*server)->writeAll(asio::buffer(answer));
    CO_ASSERT_TRUE(succeeded(wrote));
    (*server)->close();
    got = co_await readAll(*c);
    EXPECT_EQ(got, answer);

    // The other way: the destination finishes first, the client still sends.
    auto c2 = co_await connect();
    CO_ASSERT_TRUE(succeeded(c2));
    auto shook = co_await handshake(*c2);
    CO_ASSERT_TRUE(succeeded(shook));
    auto server2 = co_await base::acceptTcp(base::Call(), *dest);
    CO_ASSERT_TRUE(succeeded(server2));
    std::string banner = "220 ready\r\n";
    wrote = co_await (*server2)->writeAll(asio::buffer(banner));
    CO_ASSERT_TRUE(succeeded(wrote));
    // Here the destination half-closes first, while the client keeps its sending side open.
    CO_ASSERT_TRUE(succeeded((*server2)->closeWrite()));
    got = co_await readAll(*c2);
    EXPECT_EQ(got, banner);
    std::string late = "QUIT\r\n";
    wrote = co_await (*c2)->writeAll(asio::buffer(late));
    CO_ASSERT_TRUE(succeeded(wrote));
    (*c2)->close();
    got = co_await readAll(*server2);
    EXPECT_EQ(got, late);
  }());
  cancel();
  // After cancel, Serve is expected to return a successful status.
  EXPECT_TRUE(runTask(io, serving.result()));
}

// Relays between two memory pipes with a 50 ms idle limit. After 50 ms without traffic, the relay
// should end with errIdle, and both outer ends should see EOF.
TEST(RelayIdle, EndsWithErrIdle) {
  orvo::testing::ManualClock clock;
  asio::io_context io;
  runTask(io, [&]() -> base::Task<void> {
    auto [client, a] = base::memoryPipe(io.get_executor());
    auto [b, server] = base::memoryPipe(io.get_executor());
    Background<base::RelayResult> relayed(io.get_executor(), Relay(a, b, 50ms));
    // settle lets the relay start its idle timer before the clock moves past it.
    co_await orvo::testing::settle();
    clock.advance(50ms);
    auto r = co_await relayed.result();
    EXPECT_TRUE(base::is(r.err, errIdle())) << r.err.message();
    EXPECT_EQ(r.err.message(), "connection closed after being idle");
    char buf[4];
    auto n = co_await client->readSome(asio::buffer(buf));
    EXPECT_TRUE(failedWith(n, base::ErrEOF()));
    n = co_await server->readSome(asio::buffer(buf));
    EXPECT_TRUE(failedWith(n, base::ErrEOF()));
  }());
}

// Serve is expected to apply IdleTimeout to its relays, so a relayed connection with no traffic
// gets closed.
TEST_F(ServeTest, IdleRelayIsClosed) {
  orvo::testing::ManualClock clock;
  handler->closeFar = false;
  start({.IdleTimeout = 100ms});
  runTask(io, [&]() -> base::Task<void> {
    auto c = co_await connect();
    CO_ASSERT_TRUE(succeeded(c));
    auto shook = co_await handshake(*c);
    CO_ASSERT_TRUE(succeeded(shook));
    Background<std::string> ended(io.get_executor(), readAll(*c));
    co_await advanceUntilDone(clock, ended, 100ms);
    std::string got = co_await ended.result();
    EXPECT_EQ(got, "");
  }());
}

// Answers every dial with a memory pipe on the dialling loop, noting which loop that was.
class LoopNotingHandler final : public Handler {
 public:
  // Dials arrive from several engine loops at once, so both lists are guarded by mu.
  base::Task<base::Result<base::StreamPtr>> Dial(base::Call, Request) override {
    auto ex = co_await asio::this_coro::executor;
    {
      std::lock_guard lock(mu);
      loops.push_back(ex);
    }
    // Both pipe ends are created on the dialling loop's executor, so they belong to that loop.
    auto [near, farEnd] = base::memoryPipe(ex);
    std::lock_guard lock(mu);
    far.push_back(farEnd);
    co_return base::StreamPtr(near);
  }
  base::Task<base::Result<base::PacketConnPtr>> ListenPacket(base::Call, Request) override {
    co_return base::fail(base::Error::New("no datagrams in this test"));
  }
  std::mutex mu;
  std::vector<asio::any_io_executor> loops;
  std::vector<base::StreamPtr> far;  // kept open: the relays last until the server ends
};

// Two engine loops are used, with NextLoop handing each accepted connection the next loop.
// Cancelling the call must end the relays on both loops before Serve returns.
TEST_F(ServeTest, ConnectionsGoToTheLoopsInTurnAndEndWithTheServer) {
  base::Loops engine(2);
  engine.start();
  // The test expects next to cycle with period two. After these two calls, the server's first
  // connection lands on order[0].
  std::vector<asio::any_io_executor> order = {engine.next(), engine.next()};
  auto noting = std::make_shared<LoopNotingHandler>();
  auto acc = base::listenTcp(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
  ASSERT_TRUE(acc);
  endpoint = acc->local_endpoint();
  auto [call, cancel] = base::Call().withCancel();
  Options o;
  o.NextLoop = [&engine] { return engine.next(); };
  Background<base::Status> serving(
      io.get_executor(),
      Serve(call, std::make_shared<base::TcpListener>(std::move(*acc)), noting, std::move(o)));
  std::vector<std::shared_ptr<base::TcpStream>> clients;
  runTask(io, [&]() -> base::Task<void> {
    for (int i = 0; i < 4; ++i) {
      auto c = co_await connect();
      CO_ASSERT_TRUE(succeeded(c));
      auto shook = co_await handshake(*c);
      CO_ASSERT_TRUE(succeeded(shook));
      clients.push_back(*c);
    }
  }());
  {
    std::lock_guard lock(noting->mu);
    ASSERT_EQ(noting->loops.size(), 4u);
    // Connections 0 and 2 are expected on order[0], and 1 and 3 on order[1].
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(noting->loops[i] == order[i % 2]) << i;
  }
  // Ending the server ends the relays on both loops before Serve returns.
  cancel();
  EXPECT_TRUE(runTask(io, serving.result()));
  runTask(io, [&]() -> base::Task<void> {
    for (auto& c : clients) {
      std::string got = co_await readAll(c);
      EXPECT_EQ(got, "");
    }
  }());
  // The far ends live on the loops: drop them there.
  for (size_t i = 0; i < 2; ++i) {
    std::promise<void> dropped;
    asio::post(order[i], [&] {
      std::lock_guard lock(noting->mu);
      for (size_t j = i; j < noting->far.size(); j += 2) noting->far[j].reset();
      dropped.set_value();
    });
    dropped.get_future().wait();
  }
  // The engine stops only after every far end has been dropped on its own loop.
  engine.stop();
}

}  // namespace
}  // namespace orvo::proxy::inbound::testing
