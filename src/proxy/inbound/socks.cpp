/*
 * Builds and reads the SOCKS wire forms and runs the SOCKS4/4a and SOCKS5 handshakes of a session.
 * Each handshake reads through the session's handshakeReader br and checks the requested address
 * with validHost and peerOf. It then asks session::dial for an upstream and writes one reply.
 * refused and granted turn that reply's write into the handshake's result: a refusal ends with no
 * upstream, and a grant hands the upstream on to the relay. SOCKS5 adds the method choice and the
 * optional user name and password sign-in, and it hands UDP ASSOCIATE to socks5UDP.
 */
#include "proxy/inbound/socks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "proxy/inbound/session.hpp"
#include "proxy/wire/socks_addr.hpp"

namespace orvo::proxy::inbound {

using base::Error;
using base::fail;
using base::ok;
using base::Result;
using base::Status;
using base::StreamPtr;
using base::Task;

// A function-local static built on first use, so every call returns the same Error object and
// callers can match it with base::is.
const Error& errEmptyHost() {
  static const Error e = Error::New("empty host name");
  return e;
}

namespace {

constexpr uint8_t kCmdConnect = 0x01;
constexpr uint8_t kCmdUDPAssociate = 0x03;
constexpr uint8_t kSocks5Version = 0x05;
constexpr uint8_t kAuthVersion = 0x01;

// Most bytes of a SOCKS4 user id and of a SOCKS4a host name.
constexpr size_t kMaxUserID = 512;
constexpr size_t kMaxHostName = 255;

// A writable view of the string's own characters, so readFull can fill a std::string sized in
// advance without a separate buffer.
std::span<uint8_t> bytesOf(std::string& s) {
  return {reinterpret_cast<uint8_t*>(s.data()), s.size()};
}

// Big-endian, as the wire carries ports: hi 0x1F and lo 0x90 give 8080.
uint16_t port16(uint8_t hi, uint8_t lo) { return static_cast<uint16_t>((hi << 8) | lo); }

std::string hostPort(std::string_view host, uint16_t port) {
  return base::joinHostPort(host, std::to_string(port));
}

// host without one pair of brackets around it (an address literal's), else host.
std::string_view unbracketed(std::string_view host) {
  // Needs more than two characters, so "[]" stays as it is, while "[::1]" gives "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// The peer a client names by a host that validHost accepts: an address literal (brackets
// allowed) is that address, IPv4-mapped as IPv4 as in the address forms; any other name is
// kept as written.
base::PacketAddr namedPeer(std::string_view name, uint16_t port) {
  if (auto parsed = base::parseAddr(unbracketed(name))) {
    return base::AddrPort(parsed->unmap(), port);
  }
  return base::PacketAddr::named(std::string(name), port);
}

// Whether the pair is equal, comparing every byte when the lengths match.
bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every differing bit is ORed into diff, so the loop runs over the whole length wherever the
  // first mismatch is: "ab" and "ac" give 'b'^'c' = 1 and so false.
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<uint8_t>(diff | (static_cast<uint8_t>(a[i]) ^ static_cast<uint8_t>(b[i])));
  }
  return diff == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Wire forms

uint8_t chooseMethod(bool needSignIn, std::span<const uint8_t> offered) {
  auto has = [&offered](uint8_t m) {
    return std::find(offered.begin(), offered.end(), m) != offered.end();
  };
  // With a user name configured, only the password method is acceptable. Otherwise no-auth wins
  // over password when both are offered, so {0x02, 0x00} gives 0x00.
  if (needSignIn) return has(kMethodPassword) ? kMethodPassword : kMethodUnacceptable;
  if (has(kMethodNone)) return kMethodNone;
  if (has(kMethodPassword)) return kMethodPassword;
  return kMethodUnacceptable;
}

std::string ipText(std::span<const uint8_t> ip) {
  // unmap makes an IPv4-mapped IPv6 address print as dotted IPv4.
  return base::Addr::fromBytes(ip).unmap().toString();
}

bool validHost(std::string_view host) {
  const std::string_view bare = unbracketed(host);
  // The brackets are stripped only to test for an address literal. A literal passes when it has no
  // zone or when its zone is itself a valid domain name.
  if (auto ip = base::parseAddr(bare)) {
    return ip->zone().empty() || wire::ValidDomain(ip->zone());
  }
  // A non-literal is checked as written, brackets included, with only one trailing dot dropped. So
  // "example.com." is checked as "example.com", while the host that callers keep still ends in the
  // dot.
  std::string_view name = host;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return wire::ValidDomain(name);
}

void appendAddr(std::vector<uint8_t>& out, std::string_view text) {
  // Both a host:port split and a decimal port are needed. A host that parses as an IP gives the
  // address form; any other host gives the name form.
  auto hp = base::splitHostPort(text);
  if (auto port = hp ? base::parsePort(hp->port) : std::nullopt) {
    if (auto ip = base::parseAddr(hp->host)) {
      wire::appendSocksIP(out, *ip, *port);
    } else {
      wire::appendSocksName(out, hp->host, *port);
    }
    return;
  }
  // The zero address: the text is not usable.
  wire::appendSocksIP(out, base::Addr::ipv4Unspecified(), 0);
}

namespace {

// The peer a client names by a SOCKS5 address: errEmptyHost(), errInvalidHost() for a name
// validHost refuses.
Result<base::PacketAddr> peerOf(const wire::SocksAddr& a) {
  // IPv4 and IPv6 address types need no check. For a name, the empty test comes before validHost,
  // so an empty name reports errEmptyHost rather than errInvalidHost.
  if (!a.isName()) return base::PacketAddr(base::AddrPort(a.addr, a.port));
  if (a.name.empty()) return fail(errEmptyHost());
  if (!validHost(a.name)) return fail(errInvalidHost());
  return namedPeer(a.name, a.port);
}

}  // namespace

Result<std::pair<base::PacketAddr, size_t>> decodeAddr(std::span<const uint8_t> b) {
  auto parsed = wire::parseSocksAddr(b);
  if (!parsed) return fail(parsed.error());
  auto peer = peerOf(parsed->first);
  if (!peer) return fail(peer.error());
  // The second member is the count of bytes parseSocksAddr consumed, type byte included, which
  // tells callers where what follows the address begins.
  return std::pair(std::move(*peer), parsed->second);
}

std::optional<base::AddrPort> addrPort(std::string_view address) {
  auto ap = base::parseAddrPort(address);
  if (!ap) return std::nullopt;
  return base::AddrPort(ap->addr().is4In6() ? ap->addr().unmap() : ap->addr(), ap->port());
}

std::vector<uint8_t> socks5ReplyBytes(uint8_t code, std::string_view address) {
  std::vector<uint8_t> out{kSocks5Version, code, 0x00};
  if (auto ap = addrPort(address)) {
    appendAddr(out, ap->toString());
  } else {
    appendAddr(out, "");
  }
  return out;
}

std::vector<uint8_t> socks4ReplyBytes(uint8_t status) { return {0x00, status, 0, 0, 0, 0, 0, 0}; }

bool credentialsMatch(std::string_view user, std::string_view password, std::string_view wantUser,
                      std::string_view wantPassword) {
  // Both comparisons are stored in separate variables before the &&, so the password is compared
  // even when the user name already differs.
  bool userOK = sameBytes(user, wantUser);
  bool passwordOK = sameBytes(password, wantPassword);
  return userOK && passwordOK;
}

// ---------------------------------------------------------------------------------------
// SOCKS4 and SOCKS4a

namespace {

// How a handshake ends once its refusal went out (or failed to): no upstream, or the
// write's error.
Result<StreamPtr> refused(const Status& sent) {
  // A null StreamPtr with no error means the protocol ended the handshake and nothing is relayed.
  if (!sent) return fail(sent.error());
  return StreamPtr();
}

// How it ends once the reply that grants a CONNECT went out: the upstream to relay, or the
// write's error (the upstream closed).
Result<StreamPtr> granted(const Status& sent, StreamPtr upstream) {
  if (!sent) {
    // The upstream is closed here because no caller receives it once the grant could not be
    // written.
    upstream->close();
    return fail(sent.error());
  }
  return upstream;
}

}  // namespace

Task<Result<StreamPtr>> session::socks4() {
  // The fixed SOCKS4 head: version, command, a two-byte port, then four IPv4 bytes.
  std::array<uint8_t, 8> head{};
  auto got = co_await br.readFull(head);
  if (!got) co_return fail(got.error());
  auto userID = co_await br.readNulTerminated(kMaxUserID);  // not used
  if (!userID) co_return fail(userID.error());

  uint16_t port = port16(head[2], head[3]);
  std::string target;
  // SOCKS4a signals a host name with the address 0.0.0.x, where x is non-zero. The name then
  // follows the user id, NUL-terminated and at most kMaxHostName bytes. A name that fails to read,
  // is empty or fails validHost is answered with the rejected status, and the read's own error is
  // not returned.
  bool named = head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0;
  std::vector<uint8_t> rejected = socks4ReplyBytes(kSocks4Rejected);
  if (named) {
    auto name = co_await br.readNulTerminated(kMaxHostName);
    if (!name || name->empty() || !validHost(*name)) {
      co_return refused(co_await c->writeAll(asio::buffer(rejected)));
    }
    target = namedPeer(*name, port).toString();
  } else {
    target = hostPort(ipText(std::span<const uint8_t>(head).subspan(4, 4)), port);
  }

  // The command is checked only after the whole request, including the user id and any name, has
  // been read.
  if (head[1] != kCmdConnect) co_return refused(co_await c->writeAll(asio::buffer(rejected)));
  // SOCKS4 carries no password, so with a user name configured every SOCKS4 request is refused.
  if (!o.Username.empty()) {
    logf(fmt::format("refused SOCKS4 client {}: SOCKS4 cannot authenticate (use SOCKS5 or HTTP)",
                     c->remoteAddress()));
    co_return refused(co_await c->writeAll(asio::buffer(rejected)));
  }
  auto up = co_await dial(target, "socks4");
  // Every dial failure gives the same rejected status, whatever its cause.
  if (!up) co_return refused(co_await c->writeAll(asio::buffer(rejected)));
  std::vector<uint8_t> grant = socks4ReplyBytes(kSocks4Granted);
  // The grant's port and address bytes are all zero. The upstream is returned only after this
  // write succeeds.
  co_return granted(co_await c->writeAll(asio::buffer(grant)), std::move(*up));
}

// ---------------------------------------------------------------------------------------
// SOCKS5

Task<Result<std::string>> session::readAddr(uint8_t type) {
  if (type == wire::kAddrName) {
    // An empty name is refused as soon as its length byte is in.
    auto length = co_await br.peek();
    if (!length) co_return fail(length.error());
    if (*length == 0) co_return fail(errEmptyHost());
  }
  auto readFull = [this](std::span<uint8_t> out) { return br.readFull(out); };
  // The address type byte was already read with the request, so readSocksAddrWith starts at the
  // next byte and reads through the reader's budget.
  auto read = co_await wire::readSocksAddrWith(readFull, type);
  if (!read) co_return fail(read.error());
  auto peer = peerOf(*read);
  if (!peer) co_return fail(peer.error());
  // Returned as "host:port" text, the form that dial and socks5UDP take.
  co_return peer->toString();
}

Task<Status> session::socks5Reply(uint8_t code, std::string address) {
  std::vector<uint8_t> reply = socks5ReplyBytes(code, address);
  co_return co_await c->writeAll(asio::buffer(reply));
}

Task<Result<bool>> session::socks5Auth() {
  std::array<uint8_t, 2> head{};
  auto got = co_await br.readFull(head);
  if (!got) co_return fail(got.error());
  // Only sub-negotiation version 0x01 is understood. Any other version ends the sign-in as failed,
  // with no status written.
  if (head[0] != kAuthVersion) co_return false;
  // Each length is a single byte, so the name and the password are each at most 255 bytes.
  std::string name(head[1], '\0');
  got = co_await br.readFull(bytesOf(name));
  if (!got) co_return fail(got.error());
  std::array<uint8_t, 1> plen{};
  got = co_await br.readFull(plen);
  if (!got) co_return fail(got.error());
  std::string password(plen[0], '\0');
  got = co_await br.readFull(bytesOf(password));
  if (!got) co_return fail(got.error());

  bool passed = true;
  // With no user name configured, any credentials pass and user stays unset. On a match, user
  // records the name the client signed in with.
  if (!o.Username.empty()) {
    passed = credentialsMatch(name, password, o.Username, o.Password);
    if (passed) user = name;
  }
  if (!passed) {
    logf(fmt::format("refused SOCKS5 client {}: wrong user name or password", c->remoteAddress()));
  }
  // Status 0x00 tells the client it passed and 0x01 that it failed. The status is written either
  // way before the result is returned.
  std::array<uint8_t, 2> status{kAuthVersion, static_cast<uint8_t>(passed ? 0x00 : 0x01)};
  auto sent = co_await c->writeAll(asio::buffer(status));
  if (!sent) co_return fail(sent.error());
  co_return passed;
}

Task<Result<StreamPtr>> session::socks5() {
  std::array<uint8_t, 2> head{};
  auto got = co_await br.readFull(head);
  if (!got) co_return fail(got.error());
  // head[1] is the count of offered methods, so at most 255 method bytes follow.
  std::vector<uint8_t> methods(head[1]);
  got = co_await br.readFull(methods);
  if (!got) co_return fail(got.error());

  uint8_t method = chooseMethod(!o.Username.empty(), methods);
  std::array<uint8_t, 2> choice{kSocks5Version, method};
  // The choice, 0xFF included, is written before the unacceptable case is handled. refused then
  // returns the write's error or no upstream.
  auto sent = co_await c->writeAll(asio::buffer(choice));
  if (method == kMethodUnacceptable) {
    logf(fmt::format("refused SOCKS5 client {}: no acceptable authentication method",
                     c->remoteAddress()));
    co_return refused(sent);
  }
  if (!sent) co_return fail(sent.error());
  if (method == kMethodPassword) {
    auto signedIn = co_await socks5Auth();
    if (!signedIn) co_return fail(signedIn.error());
    // A failed sign-in ends the handshake without an error and without an upstream.
    if (!*signedIn) co_return StreamPtr();
  }

  // The request head is version, command, a reserved byte and the address type; the address itself
  // follows.
  std::array<uint8_t, 4> req{};
  got = co_await br.readFull(req);
  if (!got) co_return fail(got.error());
  // A wrong version in the request ends the connection without a reply.
  if (req[0] != kSocks5Version) co_return StreamPtr();
  auto target = co_await readAddr(req[3]);
  if (!target) {
    // An unknown address type or a refused name gets reply 8 and ends without an error. An empty
    // name gets reply 1 and also ends without an error. Any other read error is returned once
    // reply 1 is out.
    bool unsupported = base::is(target.error(), errUnknownAddrType()) ||
                       base::is(target.error(), errInvalidHost());
    sent = co_await socks5Reply(unsupported ? kRepAddressNotSupported : kRepGeneralFailure, "");
    // A read that failed ends the handshake with its error once the reply is out.
    if (!sent || unsupported || base::is(target.error(), errEmptyHost())) co_return refused(sent);
    co_return fail(target.error());
  }

  // A UDP association gives no upstream even when it succeeds, since its datagrams go through the
  // association instead of a stream relay.
  if (req[1] == kCmdUDPAssociate) {
    // Runs until the client's connection ends; nothing is relayed afterwards.
    co_return refused(co_await socks5UDP(std::move(*target)));
  }
  // Any command other than CONNECT and UDP ASSOCIATE gets reply 7, command not supported.
  if (req[1] != kCmdConnect) {
    // BIND is not served.
    co_return refused(co_await socks5Reply(kRepCommandNotSupported, ""));
  }
  auto up = co_await dial(*target, "socks5");
  // socks5Code picks the reply code for the dial's error.
  if (!up) co_return refused(co_await socks5Reply(socks5Code(up.error()), ""));
  // The success reply names the upstream's local address when that is an ip:port, and the zero
  // address otherwise.
  sent = co_await socks5Reply(kRepSucceeded, (*up)->localAddress());
  co_return granted(sent, std::move(*up));
}

}  // namespace orvo::proxy::inbound
