// The HTTP probe of health checks and latency tests: one GET written straight onto a
// connection dialled through the node under test, of which only the status line is read.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/tls.hpp"
#include "proxy/outbound/dialer.hpp"

namespace orvo::proxy::outbound {

// The User-Agent every probe sends.
inline constexpr std::string_view kProbeUserAgent = "OrvoProxy-HealthCheck/1";

// What one probe found. latency runs from before the dial to the first byte of the
// answer; it is kept with an error that came after that byte.
struct probeResult {
  std::chrono::nanoseconds latency{};
  int status = 0;
  base::Error err;
};

// GETs url (http or https, any letter case) through d and reads the status line. roots:
// the trusted roots of an https URL; null: the system's. The call's deadline and end cover
// every step; the connection is closed on every way out.
base::Task<probeResult> probeHTTP(base::Call call, DialerPtr d, std::string url,
                                  std::shared_ptr<const base::CertPool> roots);

// Whether a probe's status means the node works: 407 and 502 to 504 do not; any other
// status does (a test URL that answers 404 still went through the node).
base::Error probeVerdict(int status);

// The request target of an http(s) URL as written: the path with its escaping ("/" when
// empty), then "?" and the query when there is one. Bytes a request line cannot carry are
// percent-escaped.
std::string requestURI(std::string_view url);

}  // namespace orvo::proxy::outbound
