// DNS over HTTPS (RFC 8484): each query one request, by POST or GET, through the upstream's
// own transport (doh_transport.hpp) or one the caller supplies.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "dnsproxy/doh_transport.hpp"
#include "dnsproxy/upstream.hpp"

namespace orvo::dnsproxy {

class dohUpstream final : public Upstream, public std::enable_shared_from_this<dohUpstream> {
 public:
  // rt: the supplied transport, or null for one of its own (own_).
  dohUpstream(std::shared_ptr<const upstreamSpec> spec, bool get, HTTPTransportPtr rt,
              std::shared_ptr<dohTransport> own, base::Duration timeout)
      : spec_(std::move(spec)),
        get_(get),
        rt_(std::move(rt)),
        own_(std::move(own)),
        timeout_(timeout) {}

  std::string Address() const override { return spec_->display; }
  // Closes the idle connections of its own transport; exchanges go on working.
  void Close() override {
    if (own_) own_->CloseIdleConnections();
  }
  // The padded query with id 0, by GET ("dns=" and unpadded base64url) or POST, Accept
  // and Content-Type "application/dns-message", no User-Agent, Basic authentication from
  // the address's user information. "HTTP status %s", "unexpected content type %q",
  // "response larger than a DNS message", "malformed response: %w", "response ID does not
  // match the query", "response does not match the query".
  base::Task<base::Result<base::dns::Message>> Exchange(base::Call call,
                                                        base::dns::Message query) override;

  // Its own transport, null when one was supplied (tests).
  const std::shared_ptr<dohTransport>& own() const { return own_; }

 private:
  static base::Task<base::Result<base::dns::Message>> exchange(std::shared_ptr<dohUpstream> self,
                                                               base::Call call,
                                                               base::dns::Message query);
  base::Result<HTTPRequest> request(const base::dns::Message& query) const;

  const std::shared_ptr<const upstreamSpec> spec_;
  const bool get_;
  const HTTPTransportPtr rt_;
  const std::shared_ptr<dohTransport> own_;
  const base::Duration timeout_;
};

// The upstream for an https spec: the supplied transport as it is (no TLS settings, no
// pins), else its own over newTLSConfig(tlsConfig, host, pins) offering "h2" and
// "http/1.1". Cannot fail: a settings error is every exchange's.
std::shared_ptr<dohUpstream> newDoHUpstream(std::shared_ptr<const upstreamSpec> spec,
                                            std::shared_ptr<const dialer> d, base::Duration timeout,
                                            bool useGET, HTTPTransportPtr transport,
                                            const std::optional<base::TlsClientConfig>& tlsConfig);

// The answer in a 200 response's body (query: the caller's): "response larger than a DNS
// message" from 65536 bytes, "malformed response: %w", "response ID does not match the
// query" unless its id is 0, then the caller's id put back and "response does not match
// the query" for another question.
base::Result<base::dns::Message> dohAnswer(const base::dns::Message& query,
                                           std::span<const uint8_t> body);

// Whether a Content-Type value names the DNS message type: its media type (parameters
// aside, letter case ignored) is "application/dns-message"; a value that does not parse
// as a media type with parameters never does.
bool isDnsMessageType(std::string_view contentType);

}  // namespace orvo::dnsproxy
