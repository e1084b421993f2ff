// The step-by-step diagnostic of one proxy: a private set holding only that proxy, then
// resolving its host, connecting, TLS, the handshake and sign-in, a connection to a test
// destination, and on request a web page, a DNS query over UDP and a download through it.
// Every step is recorded with its status, a detail text and its duration; the first failure
// decides the summary and a recommendation the user can act on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/netaddr.hpp"
#include "base/stream.hpp"
#include "base/task.hpp"
#include "base/tls.hpp"
#include "proxy/model/profile.hpp"
#include "proxy/outbound/dialer.hpp"

namespace orvo::proxy::outbound {

// The status of one step: "ok", "fail" or "skip".
using StepStatus = std::string;
inline constexpr std::string_view kStepOK = "ok";
inline constexpr std::string_view kStepFail = "fail";
inline constexpr std::string_view kStepSkip = "skip";

// One step of a report.
struct Step {
  std::string Name;  // the step's title
  StepStatus Status;
  std::string Detail;                   // what happened, or why the step failed or was skipped
  std::chrono::nanoseconds Duration{};  // never written
  int64_t DurationMS = 0;               // Duration in whole milliseconds, truncated
};

template <class F>
void jsonFields(F& f, Step& s) {
  f.name("outbound.Step");
  f("name", s.Name);
  f("status", s.Status);
  f("detail", s.Detail);
  f("durationMs", s.DurationMS);
}

// What a check found.
struct Report {
  std::string Proxy;   // the proxy's display name (ProxyName)
  std::string Type;    // the proxy's type as given
  std::string Target;  // the test destination used
  bool OK = false;
  std::vector<Step> Steps;             // in the order they ran
  std::chrono::nanoseconds Latency{};  // never written
  int64_t LatencyMS = 0;               // Latency in whole milliseconds, truncated
  std::string Summary;
  std::string Recommendation;  // left out when empty
};

template <class F>
void jsonFields(F& f, Report& r) {
  f.name("outbound.Report");
  f("proxy", r.Proxy);
  f("type", r.Type);
  f("target", r.Target);
  f("ok", r.OK);
  f("steps", r.Steps);
  f("latencyMs", r.LatencyMS);
  f("summary", r.Summary);
  f("recommendation", r.Recommendation, base::json::kOmitEmpty);
}

// The options of one check; withDefaults fills what is not given.
struct CheckOptions {
  // "host:port" of the test destination; a public HTTPS site when empty.
  std::string Target{};
  // The URL of the HTTP request step; for "http" proxies a public plain-HTTP URL when
  // empty, for every other type none (the step is skipped).
  std::string HTTPURL{};
  // Whether the UDP step runs.
  bool UDP = false;
  // "address:port" of the DNS server of the UDP step; a public resolver when empty.
  std::string DNSServer{};
  // The name the UDP step asks for; a well-known domain when empty.
  std::string DNSName{};
  // The URL of the throughput step; empty: no throughput step.
  std::string DownloadURL{};
  // The most body bytes the throughput step reads; 1 MiB when not positive.
  int64_t DownloadBytes = 0;
  // The limit of each step, also the private set's connect and probe time-out; 10 s when
  // not positive.
  std::chrono::nanoseconds Timeout{};
  // Roots trusted by the steps' TLS connections and by the private set; null: the system's.
  std::shared_ptr<const base::CertPool> RootCAs{};
  // When set, the proxy is reached through this dialer instead of directly.
  DialerPtr Via{};

  // The options with every zero value replaced by its default; proxyType decides the
  // HTTP URL's.
  CheckOptions withDefaults(std::string_view proxyType) const;
};

// Tests proxy step by step through base (null: the system's sockets and resolver). Never
// fails: every failure is a step of the report. The call bounds the whole check, each
// step runs under Timeout more. Everything the check opens is closed before it returns.
base::Task<Report> Check(base::Call call, BasePtr base, model::Proxy proxy, CheckOptions opts);

// ---- the pieces of the steps ----

// The query for name's A record with id and recursion desired: the name with one trailing
// "." removed, each label 1 to 63 bytes long, else "bad DNS name %q".
base::Result<std::vector<uint8_t>> dnsQuestion(uint16_t id, std::string_view name);

struct dnsAnswer {
  std::vector<base::Addr> addrs;  // the A records, in order
  int rcode = 0;
};
// Reads an answer to the query with id: "not the answer" for a message that is shorter
// than a header, carries another id or is no response; "truncated DNS message" when its
// questions do not read. The A records read before a record that is cut off are kept.
base::Result<dnsAnswer> parseDNSAnswer(std::span<const uint8_t> msg, uint16_t id);

// The A records of name asked from server through pc: three tries, each waiting at most
// one second (and never past the call's deadline, or 5 s when it has none) for the answer,
// other datagrams ignored. Errors: "bad DNS name %q", "sending the DNS query failed: %w",
// "the DNS server answered with error code %d", "no DNS answer came back through the
// proxy[: %w]".
base::Task<base::Result<std::vector<base::Addr>>> udpDNSQuery(base::Call call, PacketConnPtr pc,
                                                              base::PacketAddr server,
                                                              std::string name);

// The addresses joined by ", ", or "no addresses".
std::string joinAddrs(const std::vector<base::Addr>& addrs);

// What a download read.
struct downloadResult {
  int64_t bytes = 0;
  std::chrono::nanoseconds elapsed{};  // from the end of the response head
  base::Error err;                     // null once the body ended or the limit was read
};
// GETs url over stream (TLS first for https, with roots and ALPN "http/1.1") and reads at
// most limit bytes of a 200 answer's body, dropping them as they come. Another status is
// the error "HTTP %d". The stream is left for the caller to close.
base::Task<downloadResult> download(base::Call call, base::StreamPtr stream, std::string url,
                                    std::shared_ptr<const base::CertPool> roots, int64_t limit);

// "1023 bytes", "1.0 KB", "1024.0 KB", "1.0 MB".
std::string formatBytes(int64_t n);

// The text of a step's failure: an outbound Error's message, with its cause's in
// parentheses when the message does not hold it already; any other error's own text.
std::string explain(const base::Error& err);

}  // namespace orvo::proxy::outbound
