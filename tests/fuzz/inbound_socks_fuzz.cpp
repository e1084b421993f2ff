// libFuzzer target for the SOCKS4/4a and SOCKS5 sides of the local proxy port (scripts/fuzz
// inbound_socks). The first byte picks what runs:
//   bit 0   0: a client's handshake (the rest is what it sends, then its end); 1: the SOCKS5
//           UDP header of a datagram from the client (the rest is the datagram)
//   bit 1   the server asks for a user name and password
//   bit 2   every dial fails (blocked by a rule)
//   bit 3   opening a UDP association's relay socket fails
//   bits 4-7  the most bytes one read of the client's stream brings (0: no limit)
// A handshake whose first byte is not a SOCKS version is the HTTP side's (inbound_http).
//
// Besides crashes and sanitizer reports it checks what hostile input must not break: the
// replies the server writes are well formed and end the exchange as the outcome says (a
// connection granted only after a successful dial and with a success reply, a refusal never
// with one); every dialled destination written as a SOCKS5 address reads back as the same
// address (IPv4-mapped addresses as IPv4, zones dropped, as appendAddr documents); with
// sign-in required no dial happens without the right user name, and SOCKS4 dials nothing. A
// datagram header's payload lies inside the datagram, its destination is one the server would
// accept, and the header written for it again reads back as the same destination; a refused
// header fails with one of the reader's errors.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr.hpp"
#include "inbound_session.hpp"
#include "invariant.hpp"
#include "proxy/inbound/socks.hpp"
#include "proxy/inbound/socks_udp.hpp"

namespace base = orvo::base;
namespace inbound = orvo::proxy::inbound;
using orvo::fuzz::SessionOutcome;

namespace {

std::span<const uint8_t> spanOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The peer as a SOCKS5 address field carries it: an IPv4-mapped address as IPv4, without a
// zone.
base::PacketAddr carried(const base::PacketAddr& p) {
  if (p.isName()) return p;
  return base::AddrPort(p.addrPort().addr().unmap().withZone(""), p.port());
}

// A dialled destination ("host:port") written as a SOCKS5 address must read back as itself.
void checkDestination(std::string_view dst, std::string_view input) {
  auto hp = base::splitHostPort(dst);
  if (!hp) failInvariant("a dialled destination is not host:port", input);
  if (!inbound::validHost(hp->host)) {
    failInvariant("a dialled host is one the server refuses", input);
  }
  uint32_t port = 0;
  const char* end = hp->port.data() + hp->port.size();
  auto [at, ec] = std::from_chars(hp->port.data(), end, port);
  if (ec != std::errc() || at != end || port > 65535) {
    failInvariant("a dialled port is no port", input);
  }
  base::PacketAddr want = base::PacketAddr::named(hp->host, static_cast<uint16_t>(port));
  if (auto ip = base::parseAddr(hp->host)) {
    want = carried(base::AddrPort(*ip, static_cast<uint16_t>(port)));
  }

  std::vector<uint8_t> encoded;
  inbound::appendAddr(encoded, dst);
  auto back = inbound::decodeAddr(encoded);
  if (!back || back->second != encoded.size()) {
    failInvariant("a dialled destination written as a SOCKS5 address does not read back", input);
  }
  if (!(back->first == want)) {
    failInvariant("a dialled destination reads back as another address", input);
  }
}

void checkDials(const SessionOutcome& out, bool signIn, std::string_view protocol,
                std::string_view input) {
  if (out.dials.size() > 1) failInvariant("one handshake dialled twice", input);
  for (const auto& d : out.dials) {
    const auto& r = d.request;
    if (r.Network != "tcp" || r.Protocol != protocol) {
      failInvariant("a dial of another kind", input);
    }
    if (r.User != (signIn ? orvo::fuzz::kUser : "")) failInvariant("a dial without sign-in", input);
    checkDestination(r.Dst, input);
  }
  bool answered = !out.dials.empty() && out.dials[0].answered;
  if (out.granted != answered) failInvariant("granted without a connection, or not granted", input);
}

void checkSocks4(const SessionOutcome& out, bool signIn, std::string_view input) {
  checkDials(out, signIn, "socks4", input);
  if (signIn && !out.dials.empty()) {
    failInvariant("SOCKS4 dialled though sign-in is required", input);
  }
  if (out.relaySockets != 0) failInvariant("SOCKS4 opened a relay socket", input);
  const std::string& r = out.reply;
  if (r.empty()) {
    if (out.granted) failInvariant("granted without a reply", input);
    return;
  }
  if (r.size() != 8 || r[0] != 0 || r.find_first_not_of('\0', 2) != std::string::npos) {
    failInvariant("a malformed SOCKS4 reply", input);
  }
  const auto status = static_cast<uint8_t>(r[1]);
  if (status != inbound::kSocks4Granted && status != inbound::kSocks4Rejected) {
    failInvariant("a SOCKS4 reply of an unknown status", input);
  }
  if ((status == inbound::kSocks4Granted) != out.granted) {
    failInvariant("the SOCKS4 reply says otherwise than the outcome", input);
  }
}

void checkSocks5(const SessionOutcome& out, bool signIn, const base::Error& dialError,
                 std::string_view input) {
  checkDials(out, signIn, "socks5", input);
  if (out.relaySockets > 1) failInvariant("one handshake opened two relay sockets", input);
  const auto r = spanOf(out.reply);
  auto done = [&](size_t at) {  // the server wrote nothing after this reply
    if (at != r.size()) failInvariant("bytes after the last SOCKS5 reply", input);
    if (out.granted || !out.dials.empty() || out.relaySockets != 0) {
      failInvariant("the exchange went on after the server's last reply", input);
    }
  };
  if (r.empty()) return done(0);
  if (r.size() < 2 || r[0] != 5) failInvariant("a malformed method choice", input);
  const uint8_t method = r[1];
  if (method != inbound::kMethodNone && method != inbound::kMethodPassword &&
      method != inbound::kMethodUnacceptable) {
    failInvariant("a method the server does not offer", input);
  }
  if (signIn && method == inbound::kMethodNone) failInvariant("sign-in skipped", input);
  size_t at = 2;
  if (method == inbound::kMethodUnacceptable) return done(at);
  if (method == inbound::kMethodPassword) {
    if (at == r.size()) return done(at);  // a sign-in of another version, or cut short
    if (r.size() < at + 2 || r[at] != 1 || r[at + 1] > 1) {
      failInvariant("a malformed sign-in status", input);
    }
    const bool passed = r[at + 1] == 0;
    at += 2;
    if (!passed) return done(at);
  }
  if (at == r.size()) return done(at);  // the request was cut short or of another version
  if (r.size() < at + 3 || r[at] != 5 || r[at + 2] != 0) {
    failInvariant("a malformed SOCKS5 reply", input);
  }
  const uint8_t code = r[at + 1];
  auto addr = inbound::decodeAddr(r.subspan(at + 3));
  if (!addr || at + 3 + addr->second != r.size()) {
    failInvariant("a SOCKS5 reply's address is malformed or followed by bytes", input);
  }
  const bool associated = out.relaySockets == 1;
  if (code == inbound::kRepSucceeded) {
    if (!out.granted && !associated) failInvariant("a success reply but nothing granted", input);
    if (out.granted && associated) failInvariant("a connection and an association at once", input);
  } else {
    if (out.granted || associated) failInvariant("a failure reply but something granted", input);
    if (dialError && !out.dials.empty() && code != inbound::socks5Code(dialError)) {
      failInvariant("a blocked dial answered with another code", input);
    }
  }
}

void fuzzDatagram(std::span<const uint8_t> d, std::string_view input) {
  auto req = inbound::parseUDPRequest(d);
  if (!req) {
    const std::string& m = req.error().message();
    if (m != "malformed datagram header" && m != "truncated address" && m != "empty host name" &&
        m != "invalid host name" && !m.starts_with("unknown address type ")) {
      failInvariant("a refused datagram header without one of the reader's errors", input);
    }
    return;
  }
  if (req->payload < 4 || req->payload > d.size()) {
    failInvariant("the payload lies outside the datagram", input);
  }
  if (!req->dst.isValid()) failInvariant("an accepted header without a destination", input);
  if (req->dst.isName()) {
    const std::string& h = req->dst.host();
    if (h.empty() || h.size() > 255 || !inbound::validHost(h)) {
      failInvariant("an accepted header names a host the server refuses", input);
    }
  }
  // An answer from that destination goes back behind a header naming it; the client's reader
  // must read the same destination and payload from it.
  std::vector<uint8_t> buf(inbound::kUDPHeadRoom + d.size() - req->payload);
  uint8_t* payload = buf.data() + inbound::kUDPHeadRoom;
  std::copy(d.begin() + static_cast<std::ptrdiff_t>(req->payload), d.end(), payload);
  uint8_t* head = inbound::putUDPHeader(payload, req->dst);
  if (head < buf.data()) failInvariant("a header written past its room", input);
  auto again = inbound::parseUDPRequest(std::span<const uint8_t>(head, buf.data() + buf.size()));
  if (!again) failInvariant("a written header does not read back", input);
  if (again->payload != static_cast<size_t>(payload - head)) {
    failInvariant("a written header reads back with another length", input);
  }
  if (!(again->dst == carried(req->dst))) {
    failInvariant("a written header names another peer", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view rest = input.substr(1);
  if (sel & 1) {
    fuzzDatagram(spanOf(rest), input);
    return 0;
  }
  if (rest.empty() || (rest[0] != 4 && rest[0] != 5)) return 0;
  orvo::fuzz::SessionSetup setup;
  setup.client = std::string(rest);
  setup.signIn = (sel & 2) != 0;
  if (sel & 4) setup.dialError = base::wrap(inbound::ErrBlocked(), "rule 3");
  setup.relayFails = (sel & 8) != 0;
  setup.maxChunk = sel >> 4;
  SessionOutcome out = orvo::fuzz::runSession(setup);
  if (rest[0] == 4) {
    checkSocks4(out, setup.signIn, input);
  } else {
    checkSocks5(out, setup.signIn, setup.dialError, input);
  }
  return 0;
}
