/*
 * Implements the client side of SOCKS4/4a and SOCKS5, including TCP connects and SOCKS5 UDP
 * associations. The wire-exchange functions write a request and then read a fixed-size reply
 * through readExactly. A short or failed read becomes a handshake error, with a hint from
 * guessServer about what kind of server actually answered. socks4Dialer and socks5Dialer connect
 * to the proxy and run an exchange under a Guard; on failure they close the connection and put the
 * proxy's name on the error. socks5Dialer::associate opens a control connection, sends UDP
 * ASSOCIATE and settles the relay address with relayAddr. It then wraps the forwarder's datagram
 * socket in a socks5PacketConn, which adds and strips the SOCKS5 UDP header and closes when its
 * watch sees the control connection end.
 */
#include "proxy/outbound/socks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "base/task.hpp"
#include "base/text.hpp"
#include "proxy/outbound/direct.hpp"
#include "proxy/outbound/error.hpp"
#include "proxy/outbound/guard.hpp"

namespace orvo::proxy::outbound {

namespace {

// Request command bytes of SOCKS5 (CONNECT also serves as the SOCKS4 command); kMethodRefused is
// the method byte a SOCKS5 proxy sends when it accepts none of the offered methods.
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kCmdAssociate = 3;
constexpr uint8_t kMethodNone = 0;
constexpr uint8_t kMethodPassword = 2;
constexpr uint8_t kMethodRefused = 0xFF;

// got counts the bytes that arrived before a failure, so callers can pass that partial reply to
// replyError for a hint.
struct readOutcome {
  size_t got = 0;
  base::Error err;  // ErrEOF() when nothing came, ErrUnexpectedEOF() when the end cut it short
};

// Reads exactly buf's size; how much came when it failed.
base::Task<readOutcome> readExactly(base::StreamPtr conn, asio::mutable_buffer buf) {
  auto* p = static_cast<char*>(buf.data());
  size_t got = 0;
  // readSome may deliver fewer bytes than asked, so the loop keeps reading into the unfilled tail
  // until the whole buffer is full.
  while (got < buf.size()) {
    auto n = co_await conn->readSome(asio::buffer(p + got, buf.size() - got));
    if (!n) {
      base::Error err = n.error();
      // An end of stream after some bytes means the reply was cut short. An end before any byte
      // stays ErrEOF, which socks5Handshake reads as a proxy that closed after the credentials.
      // Example: an 8-byte SOCKS4 reply that stops after 3 bytes gives got=3 with
      // ErrUnexpectedEOF.
      if (base::is(err, base::ErrEOF()) && got > 0) err = base::ErrUnexpectedEOF();
      co_return readOutcome{got, err};
    }
    got += *n;
  }
  co_return readOutcome{got, {}};
}

// Used when a request's reply times out before its first byte: the proxy took the request but
// never reported the connection result, so the error is filed at the target stage rather than the
// handshake stage.
base::Error noResultInTime(const base::Error& cause) {
  return makeError({.Stage = Stage::Target,
                    .Reason = 4,
                    .Msg = "the proxy did not report the connection result in time",
                    .Err = cause});
}

std::span<const uint8_t> bytesOf(const uint8_t* p, size_t n) { return {p, n}; }

base::Status failed(const base::Error& e) { return base::fail(e); }

}  // namespace

// ---- wire exchanges ----

std::string guessServer(std::span<const uint8_t> got) {
  // With no bytes there is nothing to judge, so no hint is added.
  if (got.empty()) return {};
  // An HTTP status line starts with "HTTP".
  if (got.size() >= 2 && got[0] == 'H' && got[1] == 'T') {
    return " (it answered like an HTTP server: is it an HTTPS or HTTP proxy?)";
  }
  // 21 and 22 are the TLS record types for an alert and a handshake, the first byte a TLS server
  // sends.
  if (got[0] == 21 || got[0] == 22) return " (it answered with TLS: enable TLS for this proxy)";
  // An SSH server's version banner starts with "SSH-".
  if (got.size() >= 2 && got[0] == 'S' && got[1] == 'S') return " (it is an SSH server)";
  if (got[0] == 5) return " (it answered like a SOCKS5 proxy)";
  // A SOCKS4 reply has version byte 0 and a code from 90 to 93.
  if (got.size() >= 2 && got[0] == 0 && got[1] >= 90 && got[1] <= 93) {
    return " (it answered like a SOCKS4 proxy)";
  }
  return {};
}

base::Error replyError(std::string_view protocol, std::span<const uint8_t> got,
                       const base::Error& err) {
  std::string msg;
  // Checks run in order: a time-out, then any error that is not an end of stream, and only then a
  // guess. A hint is therefore only built from the bytes of a connection the server closed.
  if (isTimeout(err)) {
    msg = fmt::format("the proxy did not answer the {} handshake (timed out)", protocol);
  } else if (!base::is(err, base::ErrEOF()) && !base::is(err, base::ErrUnexpectedEOF())) {
    msg = fmt::format("the {} handshake failed", protocol);
  } else if (std::string guess = guessServer(got); !guess.empty()) {
    msg = fmt::format("the server is not a {} proxy{}", protocol, guess);
  } else {
    msg = fmt::format("the proxy closed the connection during the {} handshake", protocol);
  }
  return handshakeError(std::move(msg), err);
}

base::Task<base::Status> readReply(base::StreamPtr conn, asio::mutable_buffer buf,
                                   std::string protocol) {
  auto r = co_await readExactly(conn, buf);
  if (!r.err) co_return base::ok();
  // Only the r.got bytes that actually arrived are passed on to the hint.
  auto got = bytesOf(static_cast<const uint8_t*>(buf.data()), r.got);
  co_return failed(replyError(protocol, got, r.err));
}

std::optional<base::AddrPort> remoteAddrPort(const base::Stream& conn) {
  auto ap = base::parseAddrPort(conn.remoteAddress());
  // A peer address that fails to parse or is unspecified gives nullopt; unmap turns an IPv4-mapped
  // IPv6 address into plain IPv4 so that later text and comparisons use the IPv4 form.
  if (!ap || ap->addr().isUnspecified()) return std::nullopt;
  return base::AddrPort(ap->addr().unmap(), ap->port());
}

base::Task<base::Status> socks4Request(base::StreamPtr conn, target t, std::string userID) {
  // The SOCKS4 request has only a 4-byte address field, so only an IPv4 address or a host name
  // (SOCKS4a) can be carried.
  if (!t.isDomain() && !t.addr.is4()) {
    co_return failed(makeError({.Stage = Stage::Target,
                                .Reason = 8,
                                .Msg = "SOCKS4 doesn't support IPv6 addresses."}));
  }
  // The layout is version 4, command, then the port in big-endian order. Example: port 443 gives
  // the bytes 0x01, 0xBB.
  std::vector<uint8_t> req = {4, kCmdConnect, static_cast<uint8_t>(t.port >> 8),
                              static_cast<uint8_t>(t.port & 0xFF)};
  if (t.isDomain()) {
    // The SOCKS4a marker address 0.0.0.x, with a non-zero last byte, tells the server that a host
    // name follows the user id.
    req.insert(req.end(), {0, 0, 0, 1});
  } else {
    auto ip = t.addr.as4();
    req.insert(req.end(), ip.begin(), ip.end());
  }
  req.insert(req.end(), userID.begin(), userID.end());
  // The user id ends with a zero byte; an empty id is sent as that single zero.
  req.push_back(0);
  if (t.isDomain()) {
    // The SOCKS4a host name comes after the terminated user id and is terminated with a zero byte
    // as well.
    req.insert(req.end(), t.host.begin(), t.host.end());
    req.push_back(0);
  }
  auto sent = co_await conn->writeAll(asio::buffer(req));
  if (!sent) co_return failed(handshakeError("cannot send the SOCKS4 request", sent.error()));

  std::array<uint8_t, 8> rep{};
  auto r = co_await readExactly(conn, asio::buffer(rep));
  if (r.err) {
    // A time-out before any reply byte means the request went out but no result came back; a
    // time-out partway through falls to replyError.
    if (isTimeout(r.err) && r.got == 0) co_return failed(noResultInTime(r.err));
    co_return failed(replyError("SOCKS4", bytesOf(rep.data(), r.got), r.err));
  }
  // Version 0 is what SOCKS4 servers send in a reply; 4 is accepted as well. Any other first byte
  // is judged by all 8 reply bytes.
  if (rep[0] != 0 && rep[0] != 4) {
    co_return failed(handshakeError("the server is not a SOCKS4 proxy" + guessServer(rep)));
  }
  // 90 grants the request; 91 to 93 are the standard SOCKS4 rejections, and any other code is
  // reported as unknown.
  switch (rep[1]) {
    case 90:
      co_return base::ok();
    case 91:
      co_return failed(makeError(
          {.Stage = Stage::Target,
           .Reason = 1,
           .Code = 91,
           .Msg = "the proxy rejected the request or could not connect (SOCKS4 reply 91)"}));
    case 92:
      co_return failed(makeError(
          {.Stage = Stage::Auth,
           .Code = 92,
           .Msg = "the proxy rejected the request because it cannot reach the identd service on "
                  "this computer (SOCKS4 reply 92)"}));
    case 93:
      co_return failed(makeError({.Stage = Stage::Auth,
                                  .Code = 93,
                                  .Msg = "the proxy rejected the request: identd reported a "
                                         "different user id (SOCKS4 reply 93)"}));
    default:
      co_return failed(makeError({.Stage = Stage::Handshake,
                                  .Code = rep[1],
                                  .Msg = fmt::format("unknown SOCKS4 reply code {}", rep[1])}));
  }
}

base::Task<base::Result<uint8_t>> socks5Handshake(base::StreamPtr conn, std::string user,
                                                  std::string password) {
  // Without a user name only "no authentication" is offered. A proxy that still picks password
  // sign-in is then refused at the check after the switch.
  bool signIn = !user.empty();
  // The greeting is version 5, the number of methods, then the methods offered.
  std::vector<uint8_t> greeting = signIn ? std::vector<uint8_t>{5, 2, kMethodNone, kMethodPassword}
                                         : std::vector<uint8_t>{5, 1, kMethodNone};
  auto sent = co_await conn->writeAll(asio::buffer(greeting));
  if (!sent) co_return base::fail(handshakeError("cannot send the SOCKS5 greeting", sent.error()));
  std::array<uint8_t, 2> rep{};
  auto got = co_await readReply(conn, asio::buffer(rep), "SOCKS5");
  if (!got) co_return base::fail(got.error());
  if (rep[0] != 5) {
    co_return base::fail(handshakeError("the server is not a SOCKS5 proxy" + guessServer(rep)));
  }
  switch (rep[1]) {
    case kMethodNone:
      co_return kMethodNone;
    case kMethodPassword:
      break;
    case kMethodRefused:
      co_return base::fail(makeError(
          {.Stage = Stage::Auth,
           .Msg = signIn ? "the proxy accepts none of the offered authentication methods"
                         : "the proxy requires authentication: enter a user name and password"}));
    default:
      co_return base::fail(handshakeError(fmt::format(
          "the proxy chose an authentication method that was not offered (0x{:02x})", rep[1])));
  }
  if (!signIn) {
    co_return base::fail(handshakeError(
        "the proxy chose user name/password authentication, which was not offered"));
  }
  // RFC 1929 carries each length in a single byte, so a longer value cannot be encoded.
  if (user.size() > 255 || password.size() > 255) {
    co_return base::fail(handshakeError(
        "cannot send the SOCKS5 credentials: the user name and the password may have at most "
        "255 bytes each"));
  }
  // The sign-in message is subnegotiation version 1, user length, user, password length, password.
  std::vector<uint8_t> creds = {1, static_cast<uint8_t>(user.size())};
  creds.insert(creds.end(), user.begin(), user.end());
  creds.push_back(static_cast<uint8_t>(password.size()));
  creds.insert(creds.end(), password.begin(), password.end());
  auto sentCreds = co_await conn->writeAll(asio::buffer(creds));
  if (!sentCreds) {
    co_return base::fail(handshakeError("cannot send the SOCKS5 credentials", sentCreds.error()));
  }
  std::array<uint8_t, 2> status{};
  auto r = co_await readExactly(conn, asio::buffer(status));
  if (r.err) {
    // A proxy that closes right after the credentials, without sending a status, is reported as a
    // failed sign-in rather than a broken handshake.
    if (r.got == 0 && base::is(r.err, base::ErrEOF())) {
      co_return base::fail(makeError({.Stage = Stage::Auth,
                                      .Msg = "authentication failed: check the user name and "
                                             "password",
                                      .Err = r.err}));
    }
    co_return base::fail(replyError("SOCKS5", bytesOf(status.data(), r.got), r.err));
  }
  // Only the status byte is judged: any non-zero value is a refusal, and the version byte is not
  // checked.
  if (status[1] != 0) {
    co_return base::fail(
        makeError({.Stage = Stage::Auth,
                   .Code = status[1],
                   .Msg = "authentication failed: check the user name and password"}));
  }
  co_return kMethodPassword;
}

base::Task<base::Result<target>> socks5Request(base::StreamPtr conn, uint8_t command, target t) {
  // The request is version 5, the command, a reserved zero, then the destination address in SOCKS
  // form.
  std::vector<uint8_t> req = {5, command, 0};
  t.appendSOCKS(req);
  auto sent = co_await conn->writeAll(asio::buffer(req));
  if (!sent) co_return base::fail(handshakeError("cannot send the SOCKS5 request", sent.error()));
  std::array<uint8_t, 4> head{};
  auto r = co_await readExactly(conn, asio::buffer(head));
  if (r.err) {
    if (isTimeout(r.err) && r.got == 0) co_return base::fail(noResultInTime(r.err));
    co_return base::fail(replyError("SOCKS5", bytesOf(head.data(), r.got), r.err));
  }
  if (head[0] != 5) {
    co_return base::fail(handshakeError("malformed SOCKS5 reply" + guessServer(head)));
  }
  if (head[1] != 0) {
    // Reply codes 1 to 8 become the Reason directly; larger ones fall back to 1, while Code keeps
    // the raw value. Example: reply 10 gives Reason 1 and Code 10.
    Reason reason = head[1] <= 8 ? head[1] : 1;
    co_return base::fail(
        makeError({.Stage = Stage::Target,
                   .Reason = reason,
                   .Code = head[1],
                   .Msg = fmt::format("the proxy could not connect: {} (SOCKS5 reply {})",
                                      reasonText(reason), head[1])}));
  }
  // head[3] is the address type of the bound address, and the rest of the reply is read from the
  // stream in that form.
  auto bound = co_await readSOCKSAddrType(*conn, head[3]);
  if (!bound) co_return base::fail(handshakeError("malformed SOCKS5 reply", bound.error()));
  co_return std::move(*bound);
}

// ---- SOCKS4 ----

base::Task<base::Result<PacketConnPtr>> socks4Dialer::ListenPacket(base::Call) {
  co_return base::fail(errUDPUnsupported());
}

base::Task<base::Result<target>> socks4Dialer::socks4Target(base::Call call, target t) const {
  if (t.isDomain()) {
    // A host name is passed to the proxy only for SOCKS4a with sendHostname; otherwise localName
    // resolves it here.
    if (proxy().SOCKS4A && sendHostname()) co_return t;
    co_return co_await localName(call, t, true);
  }
  if (t.addr.is4()) co_return t;
  co_return base::fail(makeError({.Proxy = name(),
                                  .Stage = Stage::Target,
                                  .Reason = 8,
                                  .Msg = "SOCKS4 doesn't support IPv6 addresses."}));
}

base::Task<base::Result<base::StreamPtr>> socks4Dialer::dial(
    base::Call call, target t, std::optional<base::TimePoint> hop) const {
  // The destination is settled before the server is dialed, so a failed lookup or an IPv6
  // destination never opens a proxy connection.
  auto dest = co_await socks4Target(call, t);
  if (!dest) co_return base::fail(dest.error());
  auto conn = co_await dialServer(call, hop);
  if (!conn) co_return base::fail(conn.error());
  auto asked = co_await request(call, *conn, *dest);
  if (!asked) {
    (*conn)->close();
    co_return base::fail(asked.error());
  }
  co_return routed(*conn, **conn);
}

base::Task<base::Status> socks4Dialer::request(base::Call call, base::StreamPtr conn,
                                               target t) const {
  Guard g = guard(call, conn, std::nullopt);
  auto r = co_await socks4Request(conn, t, proxy().UserID);
  // finish receives the exchange's error (empty on success); whatever it returns decides success.
  base::Error err = g.finish(r ? base::Error() : r.error());
  if (!err) co_return base::ok();
  co_return failed(named(name(), Stage::Handshake, "", err));
}

// ---- SOCKS5 ----

base::Task<base::Result<base::StreamPtr>> socks5Dialer::open(
    base::Call call, std::optional<base::TimePoint> hop) const {
  auto conn = co_await dialServer(call, hop);
  if (!conn) co_return base::fail(conn.error());
  // The greeting and sign-in run under a guard held to the hop deadline, whereas the CONNECT
  // request that follows in dial uses a guard without one.
  Guard g = guard(call, *conn, hop);
  auto m = co_await socks5Handshake(*conn, proxy().Username, proxy().Password);
  base::Error err = g.finish(m ? base::Error() : m.error());
  if (err) {
    (*conn)->close();
    co_return base::fail(named(name(), Stage::Handshake, "the SOCKS5 handshake failed", err));
  }
  co_return std::move(*conn);
}

base::Task<base::Result<base::StreamPtr>> socks5Dialer::dial(
    base::Call call, target t, std::optional<base::TimePoint> hop) const {
  // serverTarget settles whether the proxy receives the host name or an address looked up here.
  auto forServer = co_await serverTarget(call, std::move(t));
  if (!forServer) co_return base::fail(forServer.error());
  t = std::move(*forServer);
  auto conn = co_await open(call, hop);
  if (!conn) co_return base::fail(conn.error());
  Guard g = guard(call, *conn, std::nullopt);
  auto bound = co_await socks5Request(*conn, kCmdConnect, t);
  base::Error err = g.finish(bound ? base::Error() : bound.error());
  if (err) {
    (*conn)->close();
    co_return base::fail(named(name(), Stage::Target, "", err));
  }
  co_return routed(*conn, **conn);
}

base::Task<base::Result<PacketConnPtr>> socks5Dialer::ListenPacket(base::Call call) {
  // Both the proxy's UDP switch and a forwarder that carries UDP are needed.
  if (!proxy().UDP || !fwdUDP()) co_return base::fail(errUDPUnsupported());
  if (auto open = set()->checkOpen(); !open) co_return base::fail(open.error());
  auto hop = hopDeadline(call);
  // bound yields a call tied to the set and the cancel function that releases it; that function
  // runs once the association attempt has finished, whatever its outcome.
  std::pair<base::Call, base::Call::CancelFn> bounded = set()->bound(call);
  auto pc = co_await associate(bounded.first, hop);
  record(bounded.first, pc ? base::Error() : pc.error());
  bounded.second();
  co_return pc;
}

base::Task<base::Result<PacketConnPtr>> socks5Dialer::associate(
    base::Call call, std::optional<base::TimePoint> hop) const {
  auto ctrl = co_await open(call, hop);
  if (!ctrl) co_return base::fail(ctrl.error());
  // A zero address and port tell the proxy that the client's UDP source is not known yet.
  target anywhere{.host = {}, .addr = base::Addr::ipv4Unspecified(), .port = 0};
  Guard g = guard(call, *ctrl, hop);
  auto bound = co_await socks5Request(*ctrl, kCmdAssociate, anywhere);
  base::Error err = g.finish(bound ? base::Error() : bound.error());
  if (err) {
    (*ctrl)->close();
    // A refusal reported at the target stage is moved to the handshake stage, with a message that
    // names UDP ASSOCIATE; errors from other stages stay as they are.
    auto refused = reshapeError(err, [](const DialError& e) -> std::optional<ErrorFields> {
      if (e.Stage != Stage::Target) return std::nullopt;
      ErrorFields f = e;
      f.Stage = Stage::Handshake;
      f.Msg = "the proxy refused UDP ASSOCIATE: " + reasonText(e.Reason);
      return f;
    });
    if (refused) err = *refused;
    co_return base::fail(named(name(), Stage::Handshake, "UDP ASSOCIATE failed", err));
  }
  std::string announced = relayHost(*bound);
  auto relay = co_await relayAddr(call, *ctrl, announced);
  if (!relay) {
    (*ctrl)->close();
    co_return base::fail(relay.error());
  }
  // The forwarder's own datagram socket carries the wrapped datagrams to the relay.
  auto pc = co_await forwarder()->ListenPacket(call);
  if (!pc) {
    (*ctrl)->close();
    co_return base::fail(makeError({.Proxy = name(),
                                    .Stage = Stage::Connect,
                                    .Msg = "cannot open a UDP socket towards the proxy",
                                    .Err = pc.error()}));
  }
  co_return PacketConnPtr(newSOCKS5PacketConn(*ctrl, *pc, *relay));
}

namespace {

// Without one trailing dot.
std::string_view withoutDot(std::string_view s) {
  // Only one trailing dot is removed: "host." gives "host", and "host.." gives "host.".
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

base::Task<base::Result<std::string>> socks5Dialer::relayAddr(base::Call call,
                                                              base::StreamPtr ctrl,
                                                              std::string relay) const {
  // Only a direct forwarder has the relay address settled here; with any other forwarder the relay
  // text passes through unchanged.
  const auto* direct = dynamic_cast<const directDialer*>(forwarder().get());
  if (!direct) co_return relay;
  auto hp = base::splitHostPort(relay);
  if (!hp) {
    co_return base::fail(
        makeError({.Proxy = name(),
                   .Stage = Stage::Handshake,
                   .Msg = "the proxy reported an unusable UDP relay address " + relay,
                   .Err = hp.error()}));
  }
  // A literal address is used as it is.
  if (base::parseAddr(hp->host)) co_return relay;
  std::string_view mine = proxy().Host;
  while (!mine.empty() && mine.front() == '[') mine.remove_prefix(1);
  while (!mine.empty() && mine.back() == ']') mine.remove_suffix(1);
  // When the relay is named by the proxy's own host name (case-insensitive, one trailing dot
  // ignored), the control connection's peer address is used, so datagrams reach the server that
  // the TCP connection reached.
  if (base::equalFoldUnicode(withoutDot(mine), withoutDot(hp->host))) {
    if (auto peer = remoteAddrPort(*ctrl)) {
      co_return base::joinHostPort(peer->addr().toString(), hp->port);
    }
  }
  // The lookup runs bound to the direct dialer's interface, as its traffic will.
  base::Call lookupCall = WithInterface(call, direct->iface());
  auto found = co_await set()->base()->LookupHost(lookupCall, hp->host);
  // An empty answer is treated as a failed lookup.
  if (!found || found->empty()) {
    co_return base::fail(makeError({.Proxy = name(),
                                    .Stage = Stage::Resolve,
                                    .Msg = "cannot resolve the proxy's UDP relay " + hp->host,
                                    .Err = found ? base::Error::New("no addresses")
                                                 : found.error()}));
  }
  // An IPv4 address, including an IPv4-mapped one (unmapped), is preferred; failing that, the
  // first address is used.
  base::Addr pick = found->front();
  for (const auto& a : *found) {
    if (a.is4() || a.is4In6()) {
      pick = a.unmap();
      break;
    }
  }
  co_return base::joinHostPort(pick.toString(), hp->port);
}

// ---- the association's datagram socket ----

socks5PacketConn::socks5PacketConn(base::StreamPtr ctrl, PacketConnPtr pc, std::string relay)
    : PacketConnWrapper(std::move(pc)),
      ctrl_(std::move(ctrl)),
      relay_(std::move(relay)),
      rbuf_(kBufSize) {
  // The relay's text is read once; a name stays a name for the forwarder's socket to
  // resolve. One that does not read as a destination leaves the peer unset, and sending
  // then fails with the forwarder's own error.
  if (auto t = parseTarget(relay_)) relayPeer_ = t->packetAddr();
  // relayAP_ is set only when the relay is a literal address; readFrom uses it to drop datagrams
  // from any other sender.
  if (auto ap = base::parseAddrPort(relay_)) {
    relayAP_ = base::AddrPort(ap->addr().unmap(), ap->port());
  }
}

socks5PacketConn::~socks5PacketConn() { close(); }

std::shared_ptr<socks5PacketConn> newSOCKS5PacketConn(base::StreamPtr ctrl, PacketConnPtr pc,
                                                      std::string relay) {
  auto c = std::make_shared<socks5PacketConn>(ctrl, std::move(pc), std::move(relay));
  // watch runs on the control connection's executor and holds only a weak pointer, so the running
  // watch does not keep the socket alive.
  c->tasks_.spawn(ctrl->executor(), "socks5 udp watch",
                  socks5PacketConn::watch(c->tasks_.call(), ctrl, c));
  return c;
}

base::Task<void> socks5PacketConn::watch(base::Call call, base::StreamPtr ctrl,
                                         std::weak_ptr<socks5PacketConn> self) {
  // Whatever arrives on the control connection is discarded; only its end matters.
  std::array<char, 256> sink{};
  for (;;) {
    // The loop ends on a read error, an end of stream, or when the task group's call is cancelled.
    auto n = co_await call.bound(ctrl->readSome(asio::buffer(sink)));
    if (!n) break;
  }
  // If the socket is already gone there is nothing left to close.
  if (auto c = self.lock()) c->close();
}

void socks5PacketConn::close() {
  // The exchange makes close run only once, whether it is reached from watch, the destructor or a
  // caller.
  if (closed_.exchange(true)) return;
  ctrl_->close();
  PacketConnWrapper::close();
}

base::Task<base::Result<base::PacketConn::Datagram>> socks5PacketConn::readFrom(
    asio::mutable_buffer buf) {
  // Reads are taken one at a time because they all share rbuf_.
  auto held = co_await rmu_.lock();
  if (!held) co_return base::fail(held.error());
  for (;;) {
    auto d = co_await innerPtr()->readFrom(asio::buffer(rbuf_));
    if (!d) co_return base::fail(d.error());
    // The sender is filtered only when the relay is a literal address and the sender is a valid
    // address and port; otherwise every sender is accepted.
    if (const auto& from = d->from.addrPort(); relayAP_ && from.isValid()) {
      if (from.addr().unmap() != relayAP_->addr() || from.port() != relayAP_->port()) continue;
    }
    size_t n = d->size;
    // The header must have two reserved zero bytes and fragment number 0; fragments and datagrams
    // shorter than 4 bytes are dropped.
    if (n < 4 || rbuf_[0] != 0 || rbuf_[1] != 0 || rbuf_[2] != 0) continue;
    // The sender address starts at byte 3 with its type byte; second is how many bytes it took.
    auto peer = parseSOCKSAddr(std::span<const uint8_t>(rbuf_.data() + 3, n - 3));
    if (!peer) continue;
    // Example: if the address took 7 bytes, the payload starts at 3 + 7 = 10.
    size_t at = 3 + peer->second;
    // A payload larger than buf is cut to fit, and the rest is lost.
    size_t copied = std::min(n - at, buf.size());
    if (copied > 0) std::memcpy(buf.data(), rbuf_.data() + at, copied);
    Datagram got{.size = copied, .from = peer->first.packetAddr()};
    co_return got;
  }
}

base::Task<base::Status> socks5PacketConn::writeTo(asio::const_buffer buf, base::PacketAddr to) {
  auto t = targetOf(to);
  if (!t) co_return base::fail(t.error());
  std::vector<uint8_t> d;
  d.reserve(buf.size() + 262);
  // The outgoing header is the two reserved zero bytes and fragment 0, followed by the destination
  // in SOCKS form.
  d.insert(d.end(), {0, 0, 0});
  t->appendSOCKS(d);
  const auto* p = static_cast<const uint8_t*>(buf.data());
  d.insert(d.end(), p, p + buf.size());
  // Every datagram goes to the relay, whatever the destination; the destination travels only in
  // the header.
  co_return co_await innerPtr()->writeTo(asio::buffer(d), relayPeer_);
}

}  // namespace orvo::proxy::outbound
