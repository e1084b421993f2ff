// One accepted client connection of the local proxy port while its handshake runs, and the
// buffered, budgeted reader every protocol side reads the client through.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "proxy/inbound/server.hpp"

namespace orvo::proxy::inbound {

// Reads a stream through a buffer of 4096 bytes, at most `budget` bytes from the stream in
// all (the handshake budget): a read with no budget left fails with errHeaderTooLarge(). The
// buffer is allocated on the first read, grows only while a message head does not fit
// (more()), and is freed once it is empty again after growing, and by take().
class handshakeReader {
 public:
  static constexpr size_t kSize = 4096;

  handshakeReader(base::StreamPtr s, int64_t budget) : s_(std::move(s)), budget_(budget) {}

  // The next byte, left in the buffer.
  base::Task<base::Result<uint8_t>> peek();
  // Exactly out.size() bytes: ErrEOF() when the stream ended before the first,
  // ErrUnexpectedEOF() when it ended in the middle.
  base::Task<base::Status> readFull(std::span<uint8_t> out);
  // Bytes up to a NUL, which is consumed and not returned; "field too long" when more than
  // `most` bytes come before it.
  base::Task<base::Result<std::string>> readNulTerminated(size_t most);

  // The bytes held and not handed out yet; consume(n) hands out the first n.
  std::span<const uint8_t> data() const { return {buf_.get() + start_, end_ - start_}; }
  void consume(size_t n);
  // Reads what the stream has (at least one byte) behind the bytes held, making room
  // (the buffer doubles when the held bytes fill it).
  base::Task<base::Status> more();
  // Puts bytes read past the reader back in front of it; only while it holds none.
  void hold(std::span<const uint8_t> bytes);

  // Bytes that may still be read from the stream; unlimit() lifts the budget.
  void setBudget(int64_t n) { budget_ = n; }
  void unlimit() { budget_ = std::numeric_limits<int64_t>::max(); }
  // Bytes read from the stream and not handed out yet.
  size_t buffered() const { return end_ - start_; }
  // Hands out the buffered bytes and frees the buffer.
  std::vector<uint8_t> take();
  base::Stream& stream() const { return *s_; }

 private:
  void reserve(size_t size);

  base::StreamPtr s_;
  int64_t budget_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
};

template <bool isRequest>
class messageParser;
using httpRequest = messageParser<true>;
struct upstreamHTTP;

// What every connection of one server shares: the options (read-only) and the handler.
struct serverShared {
  Options o;
  HandlerPtr h;
};

// One accepted client while its protocol side runs; owned by its connection task.
class session {
 public:
  session(base::Call call, base::StreamPtr client, std::shared_ptr<const serverShared> shared)
      : ctx(std::move(call)),
        c(std::move(client)),
        br(c, kHandshakeBudget),
        sh(std::move(shared)),
        o(sh->o) {}

  // Admission, the handshake deadline, then the protocol side the first byte picks: the
  // upstream to relay the client to once the client has its reply, null when the
  // connection ends here, or the error of the read or write that ended it.
  base::Task<base::Result<base::StreamPtr>> handshake();

  // Asks the handler for a connection to target, then gives the client a fresh handshake
  // deadline for the reply. A failure is logged.
  base::Task<base::Result<base::StreamPtr>> dial(std::string target, std::string protocol);
  // Readies the client for the relay (budget lifted, deadline cleared) and returns it as
  // the relay must see it: with the bytes still buffered in front.
  base::StreamPtr forRelay();
  void logf(std::string line) const {
    if (o.Logf) o.Logf(line);
  }

  // The SOCKS sides: the upstream of a granted CONNECT; null when the protocol ended the
  // connection (a refusal, sent or not); the error of a read or write that failed.
  base::Task<base::Result<base::StreamPtr>> socks4();
  base::Task<base::Result<base::StreamPtr>> socks5();
  // Runs a SOCKS5 UDP association for a client that announced this address ("host:port")
  // for its datagrams, until the client's connection ends (socks_udp.cpp). Fails only with
  // the error of the reply's write.
  base::Task<base::Status> socks5UDP(std::string announced);
  // The SOCKS5 sign-in: whether it passed (its status sent), or the error of a read or write.
  base::Task<base::Result<bool>> socks5Auth();
  // Sends a SOCKS5 reply with this code and address ("" or not an IP: the zero address).
  base::Task<base::Status> socks5Reply(uint8_t code, std::string address);
  // A SOCKS5 address of this type as "host:port": errUnknownAddrType(), errInvalidHost(),
  // "empty host name" or the read's error.
  base::Task<base::Result<std::string>> readAddr(uint8_t type);

  // The HTTP side (http.cpp): the request loop, which ends like a SOCKS side (the error
  // that ended it may also be the end of the client's stream between requests).
  base::Task<base::Result<base::StreamPtr>> http();
  bool httpAuthorized(const httpRequest& req);
  // Answers 407 after draining a short body: whether the connection stays open.
  base::Task<base::Result<bool>> httpDenied(httpRequest& req);
  // Writes an error answer; the connection ends after it.
  base::Task<base::Status> httpError(int status, std::string message);
  base::Task<base::Result<base::StreamPtr>> httpConnect(httpRequest& req);
  // Forwards one request over the kept upstream (dialled or replaced as needed): whether the
  // client connection stays open. After a protocol switch relayTo is the upstream to relay.
  base::Task<base::Result<bool>> httpForward(httpRequest& req, std::unique_ptr<upstreamHTTP>& kept,
                                             base::StreamPtr& relayTo);

  base::Call ctx;
  base::StreamPtr c;
  handshakeReader br;
  std::shared_ptr<const serverShared> sh;
  const Options& o;
  std::string user;
};

}  // namespace orvo::proxy::inbound
