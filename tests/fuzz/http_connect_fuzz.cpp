// libFuzzer target for what the HTTP CONNECT client reads from a proxy (scripts/fuzz
// http_connect). The first byte picks the reader:
//   0  the tunnel exchange. The second byte picks the sign-in (none, a user with Basic
//      taken by default, NTLM, Basic set explicitly), the third the most one read brings (1
//      to 256 bytes); then what the proxy sends on each connection the client opens, as a
//      two-byte length and the bytes. A connection past the last is refused.
//   1  the Proxy-Authenticate lines (one per line of the rest) and the sign-in step taken
//      on them, both after Basic and after the NTLM negotiate message.
//   2  an NTLM challenge message (the rest), and the authenticate message that answers it.
//
// Besides crashes and sanitizer reports it checks: a status other than 2xx and 407, or a
// 407 without a user name, fails; every failure is the engine's dial error under the proxy's
// name; the tunnel's bytes are what the proxy sent after its reply head (after the first
// reply's head when that granted the tunnel); challenges have a scheme without white space,
// Base64-like data and lower-case parameter names; a step on NTLM succeeds only on an NTLM
// challenge that parses; an accepted challenge message is a type 2 message whose target
// information lies where its descriptor says, and the authenticate message built for it
// has descriptors that point at its own bytes and carries that target information.
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "outbound_client.hpp"
#include "proxy/outbound/error.hpp"
#include "proxy/outbound/httpconnect.hpp"
#include "proxy/outbound/ntlm.hpp"
#include "proxy/outbound/outbound.hpp"

namespace asio = boost::asio;
namespace base = orvo::base;
namespace fuzz = orvo::fuzz;
namespace model = orvo::proxy::model;
using namespace orvo::proxy::outbound;

namespace {

const std::string kUser = "PEER\\alice";

uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}
uint16_t get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// ---- NTLM ----

// Checks an authenticate message answering ch: its six descriptors point, in order and
// without gaps, at bytes inside it, and the NT response's blob carries the challenge's
// target information.
void checkAuthenticate(std::span<const uint8_t> m, const ntlmChallenge& ch,
                       std::string_view input) {
  if (m.size() < 64 || std::memcmp(m.data(), "NTLMSSP", 8) != 0 || get32(m, 8) != 3) {
    failInvariant("an authenticate message that is none", input);
  }
  size_t at = 64;
  std::array<std::span<const uint8_t>, 6> fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    size_t d = 12 + 8 * i;
    size_t len = get16(m, d);
    if (get16(m, d + 2) != len || get32(m, d + 4) != at || at + len > m.size()) {
      failInvariant("an authenticate descriptor that does not point at its bytes", input);
    }
    fields[i] = m.subspan(at, len);
    at += len;
  }
  if (at != m.size()) failInvariant("authenticate bytes that no descriptor holds", input);
  const auto& ti = ch.targetInfo;
  auto nt = fields[1];
  // The proof (16), the blob's fixed part (28), the target information, 4 zero bytes.
  if (nt.size() != 16 + 28 + ti.size() + 4 ||
      !std::equal(ti.begin(), ti.end(), nt.begin() + 16 + 28)) {
    failInvariant("an NT response without the challenge's target information", input);
  }
}

void challengeMessage(const std::string& raw, std::string_view input) {
  auto m = fuzz::bytesOf(raw);
  auto ch = parseNTLMChallenge(m);
  bool isChallenge = m.size() >= 32 && std::memcmp(m.data(), "NTLMSSP", 8) == 0 && get32(m, 8) == 2;
  if (!ch) {
    if (isChallenge && ch.error().message() != "NTLM target information out of bounds") {
      failInvariant("a challenge message refused for no reason given", input);
    }
    return;
  }
  if (!isChallenge) failInvariant("a message that is no challenge accepted", input);
  std::span<const uint8_t> want;
  if (m.size() >= 48 && (get32(m, 20) & kNTLMTargetInfo) != 0) {
    uint64_t len = get16(m, 40);
    uint64_t off = get32(m, 44);
    if (len != 0 && (off < 48 || off + len > m.size())) {
      failInvariant("target information out of the message accepted", input);
    }
    if (len != 0) want = m.subspan(off, len);
  }
  if (!std::equal(want.begin(), want.end(), ch->targetInfo.begin(), ch->targetInfo.end())) {
    failInvariant("target information that is not where its descriptor says", input);
  }
  std::array<uint8_t, 8> client = {1, 2, 3, 4, 5, 6, 7, 8};
  auto msg = ntlmAuthenticate(*ch, "PEER", "alice", "s3cret", client, 0x01D9000000000000);
  if (!msg) failInvariant("no authenticate message for an accepted challenge", input);
  checkAuthenticate(*msg, *ch, input);
}

// ---- challenges ----

// Letters, digits and -._~+/, then any number of '='.
bool isToken68(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) ||
                          std::string_view("-._~+/").find(s[i]) != std::string_view::npos)) {
    ++i;
  }
  if (i == 0) return false;
  while (i < s.size() && s[i] == '=') ++i;
  return i == s.size();
}

model::Proxy httpsProxy(std::string user, std::string auth) {
  model::Proxy p;
  p.ID = "h1";
  p.Type = "https";
  p.Host = "10.0.0.2";
  p.Port = 8080;
  p.Password = user.empty() ? "" : "s3cret";
  p.Username = std::move(user);
  p.Auth = std::move(auth);
  return p;
}

void challengeLines(const std::string& rest, std::string_view input) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = rest.find('\n', start);
    lines.push_back(rest.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  auto challenges = parseChallenges(lines);
  const authChallenge* ntlm = nullptr;
  bool basic = false;
  for (const auto& c : challenges) {
    if (c.scheme.empty() || c.scheme.find_first_of(" \t=") != std::string::npos) {
      failInvariant("a scheme that is empty or not one word", input);
    }
    if (!c.data.empty() && !isToken68(c.data)) {
      failInvariant("challenge data that is no token", input);
    }
    for (const auto& [name, value] : c.params) {
      if (name != base::toLowerUnicode(name)) {
        failInvariant("a parameter name not in lower case", input);
      }
    }
    if (base::equalFoldUnicode(c.scheme, "basic")) basic = true;
    if (!ntlm && base::equalFoldUnicode(c.scheme, "ntlm")) ntlm = &c;
  }

  auto p = httpsProxy(kUser, "");
  authState afterBasic{.scheme = "basic", .ntlm = 0};
  auto next = nextAuth(afterBasic, false, p, challenges);
  if (next && (!ntlm || basic)) {
    failInvariant("Basic went on where NTLM alone was not offered", input);
  }

  authState afterNegotiate{.scheme = "ntlm", .ntlm = 1};
  next = nextAuth(afterNegotiate, true, p, challenges);
  if (!next) {
    if (!base::as<DialError>(next.error())) failInvariant("a failure without a dial error", input);
    return;
  }
  if (!ntlm || ntlm->data.empty()) failInvariant("an NTLM answer without an NTLM challenge", input);
  auto raw = base::base64Decode(ntlm->data, base::Base64Alphabet::standard, true);
  if (!raw) failInvariant("an NTLM answer to a challenge that is no Base64", input);
  auto ch = parseNTLMChallenge(fuzz::bytesOf(*raw));
  if (!ch) failInvariant("an NTLM answer to a challenge that does not parse", input);
  if (!next->starts_with("NTLM ")) failInvariant("an NTLM answer of another scheme", input);
  auto msg =
      base::base64Decode(std::string_view(*next).substr(5), base::Base64Alphabet::standard, true);
  if (!msg) failInvariant("an NTLM answer that is no Base64", input);
  checkAuthenticate(fuzz::bytesOf(*msg), *ch, input);
}

// ---- the tunnel ----

// The forwarder under the proxy: each connection it opens is a memory pipe whose far end
// sends the next scripted bytes and half-closes; past the script it refuses.
class ScriptedHops final : public Dialer {
 public:
  ScriptedHops(std::deque<std::string> conns, base::PipeOptions opts)
      : conns_(std::move(conns)), opts_(std::move(opts)) {}

  std::vector<std::string> used;  // the bytes of each connection opened, in order

  base::Task<base::Result<base::StreamPtr>> DialContext(base::Call, std::string,
                                                        std::string) override {
    if (conns_.empty()) co_return base::fail(base::Error::New("connection refused"));
    auto ex = co_await asio::this_coro::executor;
    auto [near, far] = base::memoryPipe(ex, opts_);
    used.push_back(std::move(conns_.front()));
    conns_.pop_front();
    asio::co_spawn(ex, fuzz::sendThenClose(far, used.back()), fuzz::rethrow);
    co_return base::StreamPtr(near);
  }
  base::Task<base::Result<PacketConnPtr>> ListenPacket(base::Call) override {
    co_return base::fail(errUDPUnsupported());
  }
  std::string Name() const override { return "scripted"; }
  bool SupportsUDP() const override { return false; }

 private:
  std::deque<std::string> conns_;
  base::PipeOptions opts_;
};

struct TunnelOutcome {
  base::Error err;
  std::string data;  // what the tunnel gave until its end
  base::Error end;   // how the tunnel ended
};

base::Task<void> runTunnel(std::shared_ptr<httpsDialer> d, std::optional<TunnelOutcome>* out) {
  auto r = co_await d->tunnel(base::Call(), std::nullopt, nullptr, "example.com:443");
  TunnelOutcome o;
  if (!r) {
    o.err = r.error();
    *out = std::move(o);
    co_return;
  }
  std::array<char, 512> buf{};
  for (;;) {
    auto n = co_await (*r)->readSome(asio::buffer(buf));
    if (!n) {
      o.end = n.error();
      break;
    }
    o.data.append(buf.data(), *n);
  }
  (*r)->close();
  *out = std::move(o);
}

// The status code of a reply that starts "HTTP/1.0 " or "HTTP/1.1 " and three digits,
// then a space or CR; else -1.
int statusOf(std::string_view r) {
  if (r.size() < 13 || !r.starts_with("HTTP/1.") || (r[7] != '0' && r[7] != '1') || r[8] != ' ') {
    return -1;
  }
  int code = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (r[i] < '0' || r[i] > '9') return -1;
    code = code * 10 + (r[i] - '0');
  }
  return r[12] == ' ' || r[12] == '\r' ? code : -1;
}

void tunnel(fuzz::Input& in) {
  static const char* const kAuth[][2] = {
      {"", ""}, {"me", ""}, {kUser.c_str(), "NTLM"}, {"me", "basic"}};
  const auto* sel = kAuth[in.byte() % 4];
  base::PipeOptions opts;
  opts.maxChunk = in.byte() + 1u;
  std::deque<std::string> conns;
  while (!in.empty()) conns.push_back(in.take(in.u16()));
  const std::string first = conns.empty() ? std::string() : conns.front();

  auto set = std::make_shared<setCore>(nullptr, Options{});
  auto hops = std::make_shared<ScriptedHops>(std::move(conns), opts);
  auto d = newHTTPSDialer(proxyBase(set, httpsProxy(sel[0], sel[1]), hops));
  std::optional<TunnelOutcome> out;
  {
    asio::io_context io;
    asio::co_spawn(io, runTunnel(d, &out), fuzz::rethrow);
    io.run();
  }
  const std::string_view input = in.all();
  if (!out) failInvariant("the client still waits after the proxy's last byte", input);
  int status = statusOf(first);
  bool refused = (status >= 0 && (status < 200 || status > 299) && status != 407) ||
                 (status == 407 && sel[0][0] == '\0');
  if (out->err) {
    if (!base::as<DialError>(out->err) || !out->err.message().starts_with(d->name() + ": ")) {
      failInvariant("a failure that is not a dial error of the proxy", input);
    }
    return;
  }
  if (refused) failInvariant("a refused tunnel succeeded", input);
  if (!base::is(out->end, base::ErrEOF())) {
    failInvariant("the tunnel did not end with the proxy", input);
  }
  const std::string& last = hops->used.back();
  size_t head = last.find("\r\n\r\n");
  if (head == std::string::npos || !last.ends_with(out->data) ||
      last.size() - out->data.size() < head + 4) {
    failInvariant("tunnel bytes that are not what followed a reply head", input);
  }
  if (hops->used.size() == 1 && status >= 200 && status <= 299 &&
      out->data != last.substr(head + 4)) {
    failInvariant("a granted tunnel that lost or kept bytes of the reply", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  switch (in.byte() % 3) {
    case 0:
      tunnel(in);
      break;
    case 1:
      challengeLines(in.rest(), in.all());
      break;
    default:
      challengeMessage(in.rest(), in.all());
      break;
  }
  return 0;
}
