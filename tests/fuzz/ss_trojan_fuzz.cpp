// libFuzzer target for what the Shadowsocks and Trojan clients read from a server
// (scripts/fuzz ss_trojan). The first byte picks the reader:
//   0  the Shadowsocks chunk stream. Then the cipher, the way of reading (bit 0: the
//      relay's tryReadSome and waitReadable instead of readSome; the rest: the reader's
//      buffer), the most one read brings (n squared bytes for n from 1 to 256), a two-byte
//      offset where the server's bytes end (0xFFFF: after the last chunk), and chunks,
//      each a two-byte length field as sent (its top bits set or not), a flags byte (bit
//      0: the sealed length is tampered with, bit 1: the sealed payload; the other bits
//      pick the byte) and the payload (what the input lacks of it is filled in).
//   1  Shadowsocks datagrams. Then the cipher, the reader's buffer (0 to 4335 bytes), and
//      datagrams, each a flags byte (bit 0: sealed here; the other bits fill its salt), a
//      two-byte length and the plaintext (a SOCKS5 address and the payload), or the raw
//      datagram when it is not sealed.
//   2  the head of a Trojan datagram frame (the rest).
//   3  the Trojan datagram reader. Then the most one read brings, the reader's buffer, and
//      what the server sends before it closes.
//
// The AEAD readers are reached past their decryption by sealing here, with the client's
// own key, what the input describes: the salt with a fixed value, then the chunks (or each
// datagram) under the subkey as a server seals them; a tampered byte stands for everything
// that does not open.
//
// Besides crashes and sanitizer reports it checks each reader against a plain reading of
// what was sent: the stream gives exactly the payloads before the first chunk that is cut
// or does not open, then the error that says which (a server that stops in its salt has
// not answered; one that stops between chunks ends the stream), and repeats it; a datagram
// is read only when it opens and names its sender, its payload the bytes behind that
// address, cut to the reader's buffer, its sender re-encoding alike; a frame head lies
// inside the bytes, and a frame written again from it reads back the same; frames are read
// from the stream as a plain reading of all the bytes at once finds them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "outbound_client.hpp"
#include "proxy/outbound/build.hpp"
#include "proxy/outbound/shadowsocks.hpp"
#include "proxy/outbound/trojan.hpp"

namespace asio = boost::asio;
namespace base = orvo::base;
namespace fuzz = orvo::fuzz;
using namespace orvo::proxy::outbound;

namespace {

const ssCipher& cipherOf(uint8_t b) {
  const auto& names = SSCiphers();
  return *lookupSSCipher(names[b % names.size()]);
}

ssSaltSource fixedSalt(uint8_t fill) {
  return [fill](std::span<uint8_t> out) -> base::Status {
    std::fill(out.begin(), out.end(), fill);
    return base::ok();
  };
}

// Seals plain under the cipher with the nonce, appending ciphertext and tag to out.
void sealInto(ssAEAD& a, const ssNonce& nonce, std::string_view plain, std::string& out,
              std::string_view input) {
  size_t at = out.size();
  out.append(plain);
  out.append(kSSTagLen, '\0');
  if (!a.seal(nonce, reinterpret_cast<uint8_t*>(out.data() + at), plain.size())) {
    failInvariant("the test's own sealing failed", input);
  }
}

// ---- the chunk stream ----

struct StreamRead {
  std::string data;
  base::Error err;
  base::Error again;  // a read after the error
};

// Reads until the stream fails, with readSome or the relay's way, then once more.
base::Task<StreamRead> readStream(base::StreamPtr s, const ssCipher* c, std::vector<uint8_t> key,
                                  bool relayWay, size_t bufSize) {
  std::vector<uint8_t> header = {1, 127, 0, 0, 1, 0, 80};
  auto conn = std::make_shared<ssConn>(s, *c, std::move(key), std::move(header), fixedSalt(0x11));
  StreamRead out;
  std::vector<char> buf(bufSize);
  for (;;) {
    std::optional<base::Result<size_t>> n;
    if (relayWay) {
      n = conn->tryReadSome(asio::buffer(buf));
      if (!n) {
        auto ready = co_await conn->waitReadable();
        if (!ready) {
          out.err = ready.error();
          break;
        }
        continue;
      }
    } else {
      n = co_await conn->readSome(asio::buffer(buf));
    }
    if (!*n) {
      out.err = n->error();
      break;
    }
    if (**n == 0 || **n > bufSize) {
      out.err = base::errorf("a read of {} bytes into {}", **n, bufSize);
      break;
    }
    out.data.append(buf.data(), **n);
  }
  auto again = co_await conn->readSome(asio::buffer(buf));
  out.again = again ? base::Error::New("a read after the error succeeded") : again.error();
  co_return out;
}

void chunkStream(fuzz::Input& in) {
  const ssCipher& c = cipherOf(in.byte());
  uint8_t way = in.byte();
  base::PipeOptions opts;
  // Chunks run to 16 KiB: short reads as small as one byte, but seldom.
  size_t most = in.byte() + 1u;
  opts.maxChunk = most * most;
  uint16_t cut = in.u16();
  const auto key = ssKey("fuzz", c.keyLen);
  const std::string salt(c.keyLen, '\x5A');
  const std::string_view input = in.all();

  auto sub = subkey(c, key, fuzz::bytesOf(salt));
  if (!sub) failInvariant("no subkey", input);
  std::string sent = salt;
  ssNonce nonce{};
  struct Piece {
    size_t from, to;
    bool tampered;
    bool isLength;
    std::string payload;
  };
  std::vector<Piece> pieces;
  while (!in.empty()) {
    uint16_t field = in.u16();
    uint8_t flags = in.byte();
    size_t n = field & kSSMaxPayload;
    std::string payload = in.take(n);
    for (size_t i = payload.size(); i < n; ++i) payload.push_back(static_cast<char>(i * 7));
    std::string len = {static_cast<char>(field >> 8), static_cast<char>(field & 0xFF)};
    size_t at = sent.size();
    sealInto(**sub, nonce, len, sent, input);
    incrementNonce(nonce);
    pieces.push_back({at, sent.size(), (flags & 1) != 0, true, {}});
    if (flags & 1) sent[at + (flags >> 2) % (sent.size() - at)] ^= 0x20;
    at = sent.size();
    sealInto(**sub, nonce, payload, sent, input);
    incrementNonce(nonce);
    pieces.push_back({at, sent.size(), (flags & 2) != 0, false, payload});
    if (flags & 2) sent[at + (flags >> 2) % (sent.size() - at)] ^= 0x01;
  }
  size_t end = sent.size();
  if (cut != 0xFFFF && cut < end) end = cut;
  sent.resize(end);

  // The plain reading: the payloads before the first piece that is cut or does not open,
  // and the error it ends with.
  std::string want;
  std::string wantErr;
  if (end < salt.size()) {
    wantErr =
        "shadowsocks: the server closed the connection before answering (wrong password or "
        "cipher, or the destination is unreachable)";
  } else {
    wantErr = "EOF";
    for (const Piece& p : pieces) {
      if (end == p.from && p.isLength) break;  // the stream ends between chunks
      if (end < p.to) {
        wantErr = "shadowsocks: truncated chunk: unexpected EOF";
        break;
      }
      if (p.tampered) {
        wantErr = "shadowsocks: decryption failed (wrong password or cipher?)";
        break;
      }
      want += p.payload;
    }
  }

  size_t bufSize = (way >> 1) == 0 ? 1 : (way >> 1) * 131;
  bool relayWay = (way & 1) != 0;
  auto got = fuzz::runAgainst<StreamRead>(input, std::move(sent), opts,
                                          [&c, &key, relayWay, bufSize](base::StreamPtr s) {
                                            return readStream(s, &c, key, relayWay, bufSize);
                                          });
  if (got.data != want) failInvariant("the stream's bytes differ from the payloads sent", input);
  if (got.err.message() != wantErr) failInvariant("the stream ended with another error", input);
  if (got.again.message() != got.err.message()) failInvariant("the error did not stick", input);
}

// ---- Shadowsocks datagrams ----

void ssDatagrams(fuzz::Input& in) {
  const ssCipher& c = cipherOf(in.byte());
  size_t bufSize = size_t{in.byte()} * 17;
  const auto key = ssKey("fuzz", c.keyLen);
  const std::string_view input = in.all();
  std::deque<fuzz::ScriptedPacketConn::Datagram> script;
  std::vector<fuzz::DatagramWant> want;
  const base::PacketAddr server(base::AddrPort(base::Addr::from4({192, 0, 2, 1}), 8388));
  while (!in.empty()) {
    uint8_t flags = in.byte();
    std::string body = in.take(in.u16());
    if ((flags & 1) == 0) {
      script.push_back({std::move(body), server});
      continue;
    }
    std::string salt(c.keyLen, static_cast<char>(flags >> 1));
    auto sub = subkey(c, key, fuzz::bytesOf(salt));
    if (!sub) failInvariant("no subkey", input);
    std::string d = salt;
    sealInto(**sub, ssNonce{}, body, d, input);
    if (auto a = parseSOCKSAddr(fuzz::bytesOf(body))) {
      want.push_back({body.substr(a->second), a->first});
    }
    script.push_back({std::move(d), server});
  }

  std::vector<fuzz::DatagramRead> reads;
  base::Error end;
  {
    asio::io_context io;
    auto pc = std::make_shared<ssPacketConn>(
        std::make_shared<fuzz::ScriptedPacketConn>(io.get_executor(), std::move(script)), server, c,
        key, fixedSalt(0x22));
    asio::co_spawn(io, fuzz::readDatagrams(pc, bufSize, &reads, &end), fuzz::rethrow);
    pc.reset();
    io.run();
  }
  if (!base::is(end, base::ErrClosed())) {
    failInvariant("the reads did not end with the socket's error", input);
  }
  fuzz::checkDatagrams(reads, want, bufSize, input);
}

// ---- Trojan ----

void frameHead(const std::string& rest, std::string_view input) {
  auto b = fuzz::bytesOf(rest);
  auto h = parseTrojanFrameHead(b);
  auto addr = parseSOCKSAddr(b);
  if (!h) {
    if (addr || base::is(addr.error(), errTruncatedAddress())) {
      failInvariant("a frame head refused whose address reads", input);
    }
    return;
  }
  if (!*h) {
    if (addr && b.size() >= addr->second + 4) failInvariant("a whole frame head not read", input);
    return;
  }
  const trojanFrameHead& head = **h;
  if (!addr || head.size != addr->second + 4 || head.size > b.size() ||
      !(head.from == addr->first) ||
      head.length != (size_t{b[addr->second]} << 8 | b[addr->second + 1])) {
    failInvariant("a frame head that is not the bytes", input);
  }
  if (!fuzz::socksRoundTrips(head.from)) {
    failInvariant("a sender that does not re-encode alike", input);
  }
  std::string payload = rest.substr(head.size, head.length);
  std::vector<uint8_t> again;
  appendTrojanFrame(again, head.from, fuzz::bytesOf(payload));
  auto back = parseTrojanFrameHead(again);
  if (!back || !*back || !((*back)->from == head.from) || (*back)->length != payload.size() ||
      (*back)->size != head.size) {
    failInvariant("a frame written again that reads back otherwise", input);
  }
}

struct FramesRead {
  std::vector<fuzz::DatagramRead> reads;
  base::Error end;
};

base::Task<FramesRead> readFrames(base::StreamPtr s, size_t bufSize) {
  auto pc = std::make_shared<trojanPacketConn>(s, trojanKey("fuzz"));
  FramesRead out;
  co_await fuzz::readDatagrams(pc, bufSize, &out.reads, &out.end);
  co_return out;
}

void trojanDatagrams(fuzz::Input& in) {
  base::PipeOptions opts;
  opts.maxChunk = in.byte() + 1u;
  size_t bufSize = size_t{in.byte()} * 17;
  const std::string sent = in.rest();
  const std::string_view input = in.all();

  // A plain reading of all the bytes at once.
  std::vector<fuzz::DatagramWant> want;
  std::string wantErr = "EOF";
  for (std::string_view left = sent;;) {
    auto h = parseTrojanFrameHead(fuzz::bytesOf(left));
    if (!h) {
      wantErr = h.error().message();
      break;
    }
    if (!*h) {
      if (!left.empty()) wantErr = "unexpected EOF";
      break;
    }
    if (left.size() < (*h)->size + (*h)->length) {
      wantErr = "unexpected EOF";
      break;
    }
    want.push_back({std::string(left.substr((*h)->size, (*h)->length)), (*h)->from});
    left.remove_prefix((*h)->size + (*h)->length);
  }

  auto got = fuzz::runAgainst<FramesRead>(
      input, sent, opts, [bufSize](base::StreamPtr s) { return readFrames(s, bufSize); });
  if (got.end.message() != wantErr) failInvariant("the frames ended with another error", input);
  fuzz::checkDatagrams(got.reads, want, bufSize, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  switch (in.byte() % 4) {
    case 0:
      chunkStream(in);
      break;
    case 1:
      ssDatagrams(in);
      break;
    case 2:
      frameHead(in.rest(), in.all());
      break;
    default:
      trojanDatagrams(in);
      break;
  }
  return 0;
}
