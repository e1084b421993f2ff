// libFuzzer target for the HTTP side of the local proxy port (scripts/fuzz inbound_http): the
// request heads, their targets and bodies a client sends, and what the destinations answer.
// The first byte picks the server's settings:
//   bit 0     the server asks for a user name and password
//   bits 1-2  dials succeed (0), are blocked by a rule (1), time out (2), fail otherwise (3)
//   bits 3-7  the most bytes one read of the client's stream brings (0: no limit)
// The next two bytes (big-endian) say how many bytes at the end of the input every dialled
// destination sends; the bytes between are what the client sends, then its end. Input whose
// first client byte is a SOCKS version is the SOCKS side's (inbound_socks).
//
// Besides crashes and sanitizer reports it checks what hostile input must not break: every
// dialled destination is a host and port the server accepts, and asked for again as the
// target of a request it reads as itself; with sign-in required no dial happens without the
// right user name; what reaches a destination reads as requests in origin form with one Host
// field naming it and no hop-by-hop field but those of a protocol switch, and trailers
// without the fields a trailer may not carry, so neither the client's credentials nor a
// second, smuggled request get through; a connection is granted
// only after a tunnel opened or a protocol switch; the proxy's own answers read as complete
// responses with an error status, and a client that sent a request always gets one.
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "inbound_session.hpp"
#include "invariant.hpp"
#include "proxy/inbound/http.hpp"

namespace asio = boost::asio;
namespace base = orvo::base;
namespace beasthttp = boost::beast::http;
namespace inbound = orvo::proxy::inbound;
using orvo::fuzz::SessionOutcome;

namespace {

// Parses one message of `p`'s kind from the start of `bytes`: how many bytes it took, or
// npos when the bytes end before the message does. A parse error breaks the promise `what`.
template <bool isRequest>
size_t parseMessage(inbound::messageParser<isRequest>& p, std::string_view bytes, const char* what,
                    std::string_view input) {
  p.eager(true);
  size_t used = 0;
  while (!p.is_done()) {
    if (used == bytes.size()) return std::string_view::npos;
    boost::beast::error_code ec;
    size_t n = p.feed(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec && ec != beasthttp::error::need_more) failInvariant(what, input);
    if (n == 0) return std::string_view::npos;  // the rest of the message has not come
  }
  return used;
}

// The destination is one the server hands on, and a request naming it reads back as it.
void checkDestination(const std::string& dst, std::string_view input) {
  if (!inbound::validHostPort(dst) || !inbound::validPort(dst)) {
    failInvariant("a dialled destination the server refuses", input);
  }
  const std::string again = "CONNECT " + dst + " HTTP/1.1\r\n\r\n";
  inbound::httpRequest p;
  if (parseMessage(p, again, "a dialled destination is no request target", input) != again.size()) {
    failInvariant("a request naming a dialled destination is incomplete", input);
  }
  if (inbound::withDefaultPort(p.url.authority, "443") != dst) {
    failInvariant("a dialled destination reads back as another", input);
  }
}

// What a destination read: requests in origin form for it, without hop-by-hop fields.
void checkUpload(const std::string& upload, const inbound::Request& dial, std::string_view input) {
  std::string_view rest = upload;
  while (!rest.empty()) {
    inbound::httpRequest p;
    size_t n = parseMessage(p, rest, "a forwarded request does not parse", input);
    if (p.is_header_done()) {
      if (!p.target.starts_with('/')) {
        failInvariant("a forwarded request not in origin form", input);
      }
      int hosts = 0;
      for (const auto& f : p.fields.all()) {
        if (f.name == "Host") {
          ++hosts;
          if (inbound::withDefaultPort(f.value, "80") != dial.Dst) {
            failInvariant("a forwarded request names another host", input);
          }
          continue;
        }
        for (std::string_view h : inbound::kHopByHop) {
          if (f.name != h) continue;
          if (h == "Connection" || h == "Upgrade") continue;  // kept for a protocol switch
          // The proxy's own framing.
          if (h == "Transfer-Encoding" && f.value == "chunked") continue;
          failInvariant("a hop-by-hop field reached a destination", input);
        }
      }
      if (hosts != 1) failInvariant("a forwarded request without exactly one Host field", input);
      for (const auto& f : p.trailer.all()) {
        if (inbound::droppedFromTrailer(f.name)) {
          failInvariant("a forwarded trailer carries a field acted on before the body", input);
        }
      }
    }
    if (n == std::string_view::npos) break;  // cut short when the client's stream ended
    rest.remove_prefix(n);
  }
}

// The proxy's own answers: complete responses with an error status, after which the
// connection ended (or, last, the tunnel's opening when granted).
void checkAnswers(const SessionOutcome& out, bool tunnel, std::string_view input) {
  std::string_view rest = out.reply;
  if (tunnel) {
    if (!rest.ends_with(inbound::kTunnelOpen)) {
      failInvariant("a tunnel granted without its answer", input);
    }
    rest.remove_suffix(inbound::kTunnelOpen.size());
  }
  while (!rest.empty()) {
    inbound::httpResponse p;
    size_t n = parseMessage(p, rest, "an answer of the proxy does not parse", input);
    if (n == std::string_view::npos) failInvariant("an answer of the proxy is incomplete", input);
    if (p.status < 400) failInvariant("the proxy answered a refused request with success", input);
    rest.remove_prefix(n);
  }
}

void check(const SessionOutcome& out, bool signIn, std::string_view client,
           std::string_view input) {
  bool forwarded = false;
  bool tunnel = false;
  for (const auto& d : out.dials) {
    const auto& r = d.request;
    if (r.Network != "tcp") failInvariant("a dial of another network", input);
    if (r.Protocol != "http" && r.Protocol != "http-connect") {
      failInvariant("a dial of another protocol", input);
    }
    if (r.User != (signIn ? orvo::fuzz::kUser : "")) failInvariant("a dial without sign-in", input);
    checkDestination(r.Dst, input);
    if (!d.answered) continue;
    if (r.Protocol == "http") {
      forwarded = true;
      checkUpload(*d.upload, r, input);
    } else {
      if (tunnel) failInvariant("two tunnels for one client", input);
      tunnel = true;
    }
  }
  if (tunnel && (!out.granted || out.dials.back().request.Protocol != "http-connect")) {
    failInvariant("a tunnel opened but the connection not granted to it", input);
  }
  if (out.granted && !tunnel && !forwarded) failInvariant("granted without a destination", input);
  if (!forwarded) {
    // Nothing but the proxy's own answers reached the client.
    checkAnswers(out, tunnel, input);
    if (out.reply.empty() && !client.empty() && !out.granted &&
        !base::is(out.err, base::ErrEOF()) && !base::is(out.err, base::ErrUnexpectedEOF())) {
      failInvariant("a request refused without an answer", input);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const uint8_t sel = data[0];
  std::string_view rest = input.substr(3);
  const size_t originSize = std::min<size_t>((size_t(data[1]) << 8) | data[2], rest.size());
  const std::string_view client = rest.substr(0, rest.size() - originSize);
  if (!client.empty() && (client[0] == 4 || client[0] == 5)) return 0;

  orvo::fuzz::SessionSetup setup;
  setup.client = std::string(client);
  setup.origin = std::string(rest.substr(client.size()));
  setup.signIn = (sel & 1) != 0;
  switch ((sel >> 1) & 3) {
    case 1:
      setup.dialError = base::wrap(inbound::ErrBlocked(), "rule 3");
      break;
    case 2:
      setup.dialError = base::ErrTimeout();
      break;
    case 3:
      setup.dialError = base::Error::New("no route");
      break;
    default:
      break;
  }
  setup.maxChunk = sel >> 3;
  check(orvo::fuzz::runSession(setup), setup.signIn, client, input);
  return 0;
}
