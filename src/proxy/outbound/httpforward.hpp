// The dialer of plain HTTP proxies that forward requests: the application speaks HTTP/1.x
// to its destination, and the connection to the proxy rewrites each request header on the
// fly into the form a forwarding proxy expects (absolute URL in the request line, the
// proxy's own credentials), while bodies, chunk framing and the proxy's answers pass as
// they are. TLS from the application and CONNECT requests are refused. After a request
// with an Upgrade header, what the application writes is held back until the proxy's
// answer shows whether the protocol was switched; after a switch the bytes go raw.
//
// The write side is a state machine without I/O (httpForwardMachine, driven by byte
// tables in the tests); httpForwardConn moves the bytes around it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"
#include "proxy/outbound/dialer.hpp"
#include "proxy/outbound/proxy.hpp"
#include "proxy/outbound/target.hpp"

namespace orvo::proxy::outbound {

// "Client requested HTTPS connection. Please define a separate HTTPS proxy for this.": the
// application began TLS, sent CONNECT or asked for an https:// URL. Compare with base::is.
const base::Error& errHTTPSRequested();

// The Proxy-Authorization value: "Basic " and the padded standard Base64 of user ":"
// password; "" when the user name is empty, whatever the password.
std::string forwardAuthz(std::string_view user, std::string_view password);

// Whether s is an HTTP token: one or more characters from 0x21 to 0x7E, none of them a
// separator ()<>@,;:\"/[]?={}.
bool isToken(std::string_view s);

// The status of a response header: its first line (up to CR LF) split at blanks needs at
// least two fields, the first starting with "HTTP/", the second three decimal digits; else 0.
int statusCode(std::string_view header);

// What the two sides of a forwarding connection share: whether the read side is to watch
// the answers for the verdict on an Upgrade request, the verdict (0 not known yet, 1
// switched, 2 not switched), and whether the write side holds bytes back until then.
struct upgradeFlags {
  std::atomic<bool> watch{false};
  std::atomic<int> verdict{0};
  std::atomic<bool> hasHeld{false};
};

// The read side's watch on the answer to an Upgrade request. Not thread-safe: its owner
// guards it.
class responseWatch {
 public:
  static constexpr size_t kMaxWatched = 65536;

  // Takes bytes read from the proxy while flags.watch is on. When they settle the verdict
  // (101 switched; any other final status, no status, or more than kMaxWatched bytes
  // without a header end: not switched; 1xx other than 101 skipped), clears the buffer,
  // turns the watch off and stores the verdict. True when a verdict landed while the write
  // side holds bytes back: they are to be flushed now.
  bool observe(upgradeFlags& flags, std::span<const uint8_t> bytes);

  size_t buffered() const { return rbuf_.size(); }

 private:
  std::string rbuf_;
};

// The write side of a forwarding connection, without I/O. write() takes what the
// application writes and gives what is to go to the proxy in one write.
class httpForwardMachine {
 public:
  static constexpr size_t kMaxHeader = 65536;
  static constexpr size_t kMaxChunkLine = 4096;
  static constexpr uint64_t kMaxChunkSize = uint64_t(1) << 40;
  static constexpr size_t kMaxHeld = 65536;

  // defHost: the dial's target as "host:port", for origin-form requests without Host.
  // authz: forwardAuthz of the proxy's credentials.
  httpForwardMachine(std::string defHost, std::string authz);

  // The steps of one application write: fails with the stored error; takes the held
  // bytes back in front of data once a verdict has come; runs rewrite. The bytes to send
  // are data itself or a part of it when no header ends inside (no copy), else the
  // machine's own buffer; valid until the next call. A failure is stored and repeated by
  // every later call.
  base::Result<std::span<const uint8_t>> write(std::span<const uint8_t> data);
  // Stores the failure of sending what write gave, for every later write.
  void fail(base::Error err);

  upgradeFlags& flags() { return flags_; }
  int state() const { return st_; }
  bool pending() const { return pending_; }
  size_t held() const { return held_.size(); }
  const base::Error& err() const { return err_; }

 private:
  // Runs the states over data, collecting the output.
  base::Status rewrite(std::span<const uint8_t> data);
  // Rewrites one complete header (its final CR LF CR LF included) into out_.
  base::Status request(std::string_view header);
  // When pending and a verdict has arrived: clears pending, moves to raw on a switch, and
  // gives the held bytes (empty otherwise).
  bool takeVerdict(std::string& into);

  // Adds bytes to the output: a range of the input while nothing else has been added.
  void emit(std::span<const uint8_t> b);
  // The output in the machine's own buffer, from here on.
  std::string& owned();

  std::string defHost_;
  std::string authz_;
  upgradeFlags flags_;

  int st_ = 0;
  std::string hdr_;
  std::string line_;
  int64_t left_ = 0;
  bool started_ = false;
  base::Error err_;
  bool pending_ = false;
  std::string held_;

  // The output of one write: [outStart_, outStart_ + outLen_) of the input while
  // !outOwned_, else out_.
  std::span<const uint8_t> in_;
  bool outOwned_ = false;
  const uint8_t* outStart_ = nullptr;
  size_t outLen_ = 0;
  std::string out_;
};

// The connection to a forwarding proxy as the application sees it. Reads pass the proxy's
// bytes unchanged and feed the Upgrade watch while it is on; writes go through the
// machine, one application write becoming at most one write to the proxy. closeWrite
// half-closes the connection to the proxy; inner() is it. spliceFd is not forwarded: the
// write side changes bytes.
class httpForwardConn final : public base::StreamWrapper {
 public:
  httpForwardConn(base::StreamPtr proxyConn, std::string defHost, std::string authz);
  ~httpForwardConn() override;

  base::Task<base::Result<size_t>> readSome(asio::mutable_buffer buf) override;
  std::optional<base::Result<size_t>> tryReadSome(asio::mutable_buffer buf) override;
  // A write deadline already past fails a write before the machine sees its bytes, so
  // the write side stays whole; one that passes during the write ends it for good.
  base::Task<base::Status> writeAll(asio::const_buffer buf) override;
  base::Status setWriteDeadline(std::optional<base::TimePoint> t) override;

  // The write side, shared with the task that sends held bytes after a verdict.
  struct writeSide {
    writeSide(std::string defHost, std::string authz) : m(std::move(defHost), std::move(authz)) {}
    base::AsyncMutex mu;
    httpForwardMachine m;
  };

 private:
  // Feeds bytes just read to the watch; starts the flush when a verdict releases held
  // bytes.
  void observed(const uint8_t* p, size_t n);

  std::shared_ptr<writeSide> ws_;
  std::optional<base::TimePoint> wdeadline_;
  std::mutex rmu_;
  responseWatch watch_;
  base::TaskGroup flushes_;
};

// The dialer of "http" proxies: the proxy base alone. The host is never resolved here (the
// proxy does it), and nothing is sent before the application writes.
class httpDialer final : public proxyDialer {
 public:
  explicit httpDialer(proxyBase b);

  base::Task<base::Result<PacketConnPtr>> ListenPacket(base::Call call) override;
  bool SupportsUDP() const override { return false; }
  base::Task<base::Result<base::StreamPtr>> dial(base::Call call, target t,
                                                 std::optional<base::TimePoint> hop) const override;

 private:
  std::string authz_;
};

}  // namespace orvo::proxy::outbound
