// libFuzzer target for the readers of the Linux process and socket tables (scripts/fuzz
// procinfo). The first byte picks the reader (its low two bits) and its options (the bits
// above them); the rest is what the kernel would have given:
//   0 a /proc/net table (bit 2: UDP, bit 3: IPv6, bit 4: :: carries IPv4)
//   1 a /proc/PID/stat line
//   2 a sock_diag reply (bit 2: UDP; its first four bytes are the number of the request)
//   3 the query for one socket, from which the request is made and answered as the kernel
//     answers it
//
// Besides crashes and sanitizer reports (the input ends where libFuzzer's buffer ends, so a
// read past it is caught) it checks that what a reader gives keeps to the input:
// entries of the protocol and family asked for, addresses in their normal form, the short
// name of a process as the line holds it, errors of a reply that carry an errno only with a
// real one; and that the answer to a request for one socket is that very socket.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "internal/procinfo/linux_system.hpp"
#include "internal/procinfo/resolver.hpp"
#include "invariant.hpp"

namespace base = orvo::base;
using namespace orvo::internal::procinfo;

namespace {

std::string_view textOf(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool normal(const base::AddrPort& ap) { return normAddrPort(ap.addr(), ap.port()) == ap; }

void entryKeepsToTheQuestion(const sockEntry& e, proto p, std::string_view input) {
  if (e.proto != p) failInvariant("an entry of another protocol", input);
  if (!normal(e.local) || !normal(e.remote)) {
    failInvariant("an entry's endpoint is not in its normal form", input);
  }
  if (p == kUDP && e.state != kStateUnknown) failInvariant("a UDP entry with a state", input);
  // (A wildcard without a port has no local endpoint at all.)
  if (e.dual && e.local.addr().isValid() && !e.local.addr().isUnspecified()) {
    failInvariant("a socket bound to one address carries both families", input);
  }
}

void procNet(std::span<const uint8_t> bytes, uint8_t options, std::string_view input) {
  const proto p = (options & 1) != 0 ? kUDP : kTCP;
  const bool v6 = (options & 2) != 0;
  const bool dual = (options & 4) != 0;
  const std::string_view text = textOf(bytes);
  auto entries = parseProcNet(text, p, v6, dual);
  if (!entries) return;
  size_t lines = 0;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  if (entries->size() > lines) failInvariant("more entries than lines after the first", input);
  for (const sockEntry& e : *entries) {
    entryKeepsToTheQuestion(e, p, input);
    if (e.dual && !(v6 && dual)) failInvariant("a dual socket the table cannot have", input);
    if (!v6 && ((e.local.addr().isValid() && !e.local.addr().is4()) ||
                (e.remote.addr().isValid() && !e.remote.addr().is4()))) {
      failInvariant("an IPv6 address in an IPv4 table", input);
    }
  }
}

void procStatLine(std::span<const uint8_t> bytes, std::string_view input) {
  const std::string_view text = textOf(bytes);
  auto st = parseProcStat(text);
  if (!st) return;
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      st->comm != text.substr(open + 1, close - open - 1)) {
    failInvariant("the short name is not what the parentheses hold", input);
  }
  if (text.substr(close + 1).find(st->state) == std::string_view::npos) {
    failInvariant("the state is not taken from the line", input);
  }
}

uint32_t load32(std::span<const uint8_t> b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

void store32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// A reply fails with the operation's words; an errno it carries is one.
void replyFailure(const base::Error& err, proto p, std::string_view input) {
  const std::string op = "procinfo: sock_diag " + protoText(p) + ": ";
  if (!err.message().starts_with(op)) failInvariant("a failure without its operation", input);
  if (const auto* os = base::as<base::OsError>(err)) {
    if (os->code.value() < 1 || os->code.value() > 4095) {
      failInvariant("a failure carries a number that is no errno", input);
    }
  }
}

void sockDiagReply(std::span<const uint8_t> bytes, uint8_t options, std::string_view input) {
  const proto p = (options & 1) != 0 ? kUDP : kTCP;
  if (bytes.size() < 4) return;
  const uint32_t seq = load32(bytes, 0);
  const std::span<const uint8_t> reply = bytes.subspan(4);
  auto got = parseSockDiagReply(reply, p, seq);
  if (!got) {
    replyFailure(got.error(), p, input);
  } else if (*got) {
    entryKeepsToTheQuestion(**got, p, input);
  }
  // The messages of a dump are read alike.
  if (auto e = parseInetDiagMsg(reply, p)) {
    entryKeepsToTheQuestion(*e, p, input);
    if (e->dual && reply[0] != 10) failInvariant("an IPv4 socket carries both families", input);
  }
}

// Takes the next n bytes (zeros past the end).
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  std::vector<uint8_t> take(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n && at_ < b_.size(); ++i) out[i] = b_[at_++];
    return out;
  }
  uint8_t byte() { return take(1)[0]; }
  uint16_t port() {
    auto b = take(2);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
  }
  base::Addr addr(bool v4) {
    if (v4) {
      auto b = take(4);
      return base::Addr::from4({b[0], b[1], b[2], b[3]});
    }
    std::array<uint8_t, 16> a{};
    auto b = take(16);
    std::memcpy(a.data(), b.data(), a.size());
    return base::Addr::from16(a);
  }

 private:
  std::span<const uint8_t> b_;
  size_t at_ = 0;
};

void oneSocket(std::span<const uint8_t> bytes, std::string_view input) {
  Reader r(bytes);
  const uint8_t flags = r.byte();
  const proto p = (flags & 1) != 0 ? kUDP : kTCP;
  const bool v4Local = (flags & 2) != 0;
  const bool v4Remote = (flags & 4) != 0;
  const base::AddrPort local(r.addr(v4Local), r.port());
  const base::AddrPort remote(r.addr(v4Remote), r.port());
  const auto seq = r.take(4);
  const uint8_t state = r.byte();
  const auto uidInode = r.take(8);
  auto q = newQuery(p, local, remote);
  if (!q) return;
  uint32_t number = 0;
  std::memcpy(&number, seq.data(), sizeof number);
  auto req = sockDiagRequest(*q, number);
  if (req.has_value() != exactQuery(*q)) failInvariant("a request for no one socket", input);
  if (!req) return;
  if (req->size() != 72 || load32(*req, 0) != req->size() || load32(*req, 8) != number) {
    failInvariant("the request's header does not frame it", input);
  }

  // The kernel answers with the socket's identity as the request gave it.
  std::vector<uint8_t> answer(16 + 72);
  store32(answer, 0, static_cast<uint32_t>(answer.size()));
  answer[4] = 20;  // SOCK_DIAG_BY_FAMILY
  store32(answer, 8, number);
  answer[16] = (*req)[16];  // the family
  answer[17] = state;
  std::memcpy(answer.data() + 16 + 4, req->data() + 24, 48);
  std::memcpy(answer.data() + 16 + 64, uidInode.data(), uidInode.size());
  auto got = parseSockDiagReply(answer, p, number);
  if (!got || !*got) failInvariant("the answer to a request is refused", input);
  if (!exactAnswer(*q, **got)) failInvariant("the answer is not the socket asked for", input);
  auto other = parseSockDiagReply(answer, p, number + 1);
  if (other) failInvariant("the answer to another request is taken", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::span<const uint8_t> rest(data + 1, size - 1);
  const uint8_t options = data[0] >> 2;
  switch (data[0] & 3) {
    case 0:
      procNet(rest, options, input);
      break;
    case 1:
      procStatLine(rest, input);
      break;
    case 2:
      sockDiagReply(rest, options, input);
      break;
    case 3:
      oneSocket(rest, input);
      break;
  }
  return 0;
}
