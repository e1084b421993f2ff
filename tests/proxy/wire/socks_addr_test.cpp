#include "proxy/wire/socks_addr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.hpp"
#include "support/protocol_check.hpp"

namespace orvo::proxy::wire {
namespace {

using testing::fromHex;
using testing::hex;

base::Addr ip(std::string_view text) { return *base::parseAddr(text); }

SocksAddr named(std::string name, uint16_t port) {
  return SocksAddr{.addr = {}, .name = std::move(name), .port = port};
}
SocksAddr numeric(std::string_view text, uint16_t port) {
  return SocksAddr{.addr = ip(text), .name = {}, .port = port};
}

// One address form: its bytes and what they decode to, or the error decoding gives.
struct AddrCase {
  std::string name;
  std::string wire;  // hex
  SocksAddr want{};
  std::string error{};    // the decoding error; empty when it decodes
  bool canonical = true;  // writing `want` gives these bytes back
};

std::vector<AddrCase> addrCases() {
  const std::string longName(255, 'n');
  return {
      {"ipv4", "01 7f000001 0035", numeric("127.0.0.1", 53)},
      {"ipv6", "04 20010db8000000000000000000000001 01bb", numeric("2001:db8::1", 443)},
      {"ipv4-mapped ipv6 reads as ipv4", "04 00000000000000000000ffff01020304 0050",
       numeric("1.2.3.4", 80), "", false},
      {"name as sent", "03 0c 4578616d706c652e434f4d2e 01bb", named("Example.COM.", 443)},
      {"name holding an address stays a name", "03 07 312e322e332e34 0035", named("1.2.3.4", 53)},
      {"name not checked", "03 03 612062 0001", named("a b", 1)},
      {"empty name", "03 00 01bb", named("", 443)},
      {"longest name", "03 ff " + hex(longName) + " 0001", named(longName, 1)},
      {"port 65535", "01 0a000001 ffff", numeric("10.0.0.1", 65535)},
      {"nothing", "", {}, "truncated address"},
      {"ipv4 cut", "01 7f00", {}, "truncated address"},
      {"ipv4 without port", "01 7f000001 00", {}, "truncated address"},
      {"ipv6 cut", "04 20010db800000000000000000000000001", {}, "truncated address"},
      {"name length missing", "03", {}, "truncated address"},
      {"name cut", "03 05 6162", {}, "truncated address"},
      {"name without port", "03 02 6162", {}, "truncated address"},
      {"unknown type", "05 01020304 0050", {}, "unknown address type 5"},
      {"type zero", "00", {}, "unknown address type 0"},
  };
}

TEST(SocksAddr, ByteTable) {
  for (const auto& c : addrCases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> in = fromHex(c.wire);
    in.push_back(0xAA);  // what follows the address stays unread
    auto got = parseSocksAddr(std::span<const uint8_t>(in).first(in.size() - 1));
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(base::is(got.error(), errTruncatedAddress()), c.error == "truncated address");
      EXPECT_EQ(base::is(got.error(), errUnknownAddrType()), c.error.starts_with("unknown"));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->first, c.want);
    EXPECT_EQ(got->first.isName(), c.wire.starts_with("03"));
    EXPECT_EQ(got->second, in.size() - 1);
    auto withTail = parseSocksAddr(in);
    ASSERT_TRUE(withTail);
    EXPECT_EQ(withTail->second, in.size() - 1);
    if (!c.canonical) continue;
    std::vector<uint8_t> out{0xBB};  // appends after what is there
    if (c.want.isName()) {
      appendSocksName(out, c.want.name, c.want.port);
    } else {
      appendSocksIP(out, c.want.addr, c.want.port);
    }
    std::vector<uint8_t> want{0xBB};
    want.insert(want.end(), in.begin(), in.end() - 1);
    EXPECT_EQ(hex(out), hex(want));
  }
}

TEST(SocksAddr, WritesTheShortestFormItCan) {
  struct Case {
    std::string name;
    SocksAddr in;
    std::string want;  // hex
  };
  const std::string longName(300, 'x');
  const Case cases[] = {
      {"ipv4-mapped ipv6 as ipv4", numeric("::ffff:10.0.0.1", 53), "01 0a000001 0035"},
      {"zone dropped", numeric("fe80::1%eth0", 80), "04 fe800000000000000000000000000001 0050"},
      {"name cut at 255 bytes", named(longName, 1),
       "03 ff " + hex(longName.substr(0, 255)) + " 0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> appended;
    std::vector<uint8_t> put(kMaxAddrSize);
    size_t size = 0;
    if (c.in.isName()) {
      appendSocksName(appended, c.in.name, c.in.port);
      size = socksNameSize(c.in.name);
      putSocksName(put.data(), c.in.name, c.in.port);
    } else {
      appendSocksIP(appended, c.in.addr, c.in.port);
      size = socksIPSize(c.in.addr);
      putSocksIP(put.data(), c.in.addr, c.in.port);
    }
    EXPECT_EQ(hex(appended), hex(fromHex(c.want)));
    ASSERT_EQ(size, appended.size());
    put.resize(size);
    EXPECT_EQ(put, appended);
  }
}

// Reads one address from the stream; fails unless it is want.
base::Task<base::Status> readAddrAs(base::StreamPtr s, SocksAddr want) {
  auto got = co_await readSocksAddr(*s);
  if (!got) co_return base::fail(got.error());
  if (*got != want) {
    co_return base::fail(base::errorf("read {}:{} {}, wanted {}:{} {}", got->name,
                                      got->addr.toString(), got->port, want.name,
                                      want.addr.toString(), want.port));
  }
  co_return base::ok();
}

// The same table through the stream reader, at every split of the bytes and every failing
// operation: an address that decodes is read alike; one the bytes cut short ends with the
// stream's own error once the far end closes; an unknown type fails without waiting for
// more.
TEST(SocksAddr, ReadFromStreamAtEverySplitAndFailure) {
  for (const auto& c : addrCases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> in = fromHex(c.wire);
    orvo::testing::ProtocolScript script;
    if (!in.empty()) script.send(std::string(in.begin(), in.end()));
    if (c.error.empty()) {
      script.succeeds();
    } else if (c.error == "truncated address") {
      script.closeWrite();
      // A name's length byte is read alone: a stream that ends right before it gives EOF.
      bool atRead = in.empty() || (in.size() == 1 && in[0] == kAddrName);
      script.failsWith(atRead ? "EOF" : "unexpected EOF");
    } else {
      script.failsWith(c.error);
    }
    SocksAddr want = c.want;
    orvo::testing::checkProtocol(script, [want](base::StreamPtr s) { return readAddrAs(s, want); });
  }
}

}  // namespace
}  // namespace orvo::proxy::wire
