// The HTTP transport a DNS-over-HTTPS upstream makes for itself: TLS connections to the
// upstream's addresses (never through a proxy), HTTP/2 when the server takes it (nghttp2,
// driven over our own TLS stream, no socket of its own), HTTP/1.1 otherwise.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/task.hpp"
#include "base/tls.hpp"
#include "dnsproxy/http.hpp"
#include "dnsproxy/upstream.hpp"

namespace orvo::dnsproxy {

// Connections are made on demand and shared:
// - an HTTP/2 connection carries exchanges up to the server's SETTINGS_MAX_CONCURRENT_STREAMS
//   at once, then another connection is dialled; an HTTP/1.1 one carries one exchange at a
//   time and is kept alive between them;
// - at most kMaxIdle connections are kept without an exchange (an HTTP/2 one without an open
//   stream), each closed once idle for kIdleClose;
// - an HTTP/2 connection from which no frame came for kPingAfter is pinged, and closed when
//   the ping stays unanswered for kPingWait.
// Each connection is read by one task on its own loop, where everything touching it runs;
// writes are serialised there. Times are the engine clock's.
class dohTransport final : public HTTPTransport, public std::enable_shared_from_this<dohTransport> {
 public:
  static constexpr size_t kMaxIdle = 4;
  static constexpr base::Duration kIdleClose = std::chrono::seconds(90);
  static constexpr base::Duration kPingAfter = std::chrono::seconds(30);
  static constexpr base::Duration kPingWait = std::chrono::seconds(10);
  static constexpr base::Duration kHandshakeLimit = std::chrono::seconds(10);

  // Dials the server's addresses (or its host's, through d's bootstrap) with the TLS
  // settings given, to which it adds ALPN "h2" and "http/1.1"; a settings error is every
  // exchange's error.
  dohTransport(std::shared_ptr<const upstreamSpec> spec, std::shared_ptr<const dialer> d,
               const base::Result<std::shared_ptr<const base::TlsClientContext>>& tls);
  ~dohTransport() override;

  base::Task<base::Result<HTTPResponse>> RoundTrip(base::Call call, HTTPRequest req) override;

  // Closes the connections that carry no exchange; the others finish theirs.
  void CloseIdleConnections();

  // Connections open now, those of them without an exchange, and those whose ping has not
  // been answered yet (tests).
  size_t connections() const;
  size_t idleConnections() const;
  size_t pingsUnanswered() const;

  class conn;

 private:
  class h2conn;
  class h1conn;
  friend class h2conn;
  friend class h1conn;

  static base::Task<base::Result<std::shared_ptr<conn>>> acquire(std::shared_ptr<dohTransport> self,
                                                                 base::Call call);
  static base::Task<base::Result<std::shared_ptr<conn>>> dial(std::shared_ptr<dohTransport> self,
                                                              base::Call call);
  // Under mu_: a connection with room for one more exchange, its slot taken.
  std::shared_ptr<conn> takeLocked();
  // An exchange on c has ended; reusable: whether c may carry another.
  void release(const std::shared_ptr<conn>& c, bool reusable);
  // c is closed (by itself or by us): out of the pool.
  void forget(const conn* c);

  const std::shared_ptr<const upstreamSpec> spec_;
  const std::shared_ptr<const dialer> d_;
  std::shared_ptr<const base::TlsClientContext> tls_;
  base::Error tlsErr_;
  const std::shared_ptr<base::TaskGroup> tasks_;

  mutable std::mutex mu_;  // guards what follows; never held while dialling, reading or writing
  std::vector<std::shared_ptr<conn>> conns_;
  bool dialing_ = false;
  bool sawH1_ = false;   // a dial settled on HTTP/1.1: dials are not shared any more
  base::Call dialDone_;  // ends when the dial that runs ends
};

}  // namespace orvo::dnsproxy
