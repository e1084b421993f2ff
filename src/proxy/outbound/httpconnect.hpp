// The dialer of HTTPS proxies: one HTTP/1.1 CONNECT request asks the proxy for a tunnel,
// with Basic or NTLMv2 sign-in when the proxy answers 407, over at most five request
// rounds; the tunnel's raw bytes are the connection handed back. No UDP. Replies are
// parsed by Boost.Beast's basic_parser (header callbacks; the body only counted, through
// base::BodyCountingParser) fed from one 4096-byte read buffer per connection; bytes read
// past the reply reach the caller first, through a wire::bufConn.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "proxy/outbound/dialer.hpp"
#include "proxy/outbound/proxy.hpp"
#include "proxy/outbound/target.hpp"

namespace orvo::proxy::outbound {

// ---- the wire texts (pure; errors carry no proxy name) ----

// One challenge of a Proxy-Authenticate header.
struct authChallenge {
  std::string scheme;                         // as received
  std::string data;                           // the token68 after the scheme, or ""
  std::map<std::string, std::string> params;  // lower-case names, unquoted values

  friend bool operator==(const authChallenge&, const authChallenge&) = default;
};

// Every challenge of the Proxy-Authenticate lines, in order. Commas inside double quotes
// (a backslash there escapes the next character) do not split, unless the line never closes
// the quote; parameters before the first challenge are dropped.
std::vector<authChallenge> parseChallenges(const std::vector<std::string>& lines);
// " (it offers Basic, NTLM)" with the schemes as received, or "" when there are none.
std::string offered(const std::vector<authChallenge>& challenges);
// The text without NUL, CR and LF and without surrounding white space.
std::string headerSafe(std::string_view s);
// Whether some comma-separated token of the values equals token, without regard to case.
bool headerHasToken(const std::vector<std::string>& values, std::string_view token);
// The CONNECT request for target ("host:port"), in one piece; the User-Agent line only when
// userAgent is not empty after headerSafe, the Proxy-Authorization line only with
// credentials.
std::string connectRequest(std::string_view target, std::string_view userAgent,
                           std::string_view credentials);
// The error of a reply status other than 2xx and 407; statusText is the status line after
// the version (the code alone when that is empty).
base::Error connectStatusError(int status, std::string_view statusText);

// The sign-in state of one dial: the scheme of the next credentials and how far NTLM got
// (0 nothing sent, 1 the negotiate message goes with this request, 2 the authenticate
// message does).
struct authState {
  std::string scheme;  // "basic", "ntlm" or "" (none)
  int ntlm = 0;
};

// The credentials of the first request ("Basic ...", "NTLM <negotiate>" or ""); NTLM moves
// the state to 1.
std::string firstCredentials(authState& st, const model::Proxy& p);
// The credentials after a 407 with these challenges, moving the state on, or the failure.
// isExplicit: the scheme was configured, so Basic never switches to NTLM by itself.
base::Result<std::string> nextAuth(authState& st, bool isExplicit, const model::Proxy& p,
                                   const std::vector<authChallenge>& challenges);

// ---- the dialer ----

class httpsDialer final : public proxyDialer {
 public:
  // auth: the proxy's auth in lower case; "basic" when that is empty and there is a user
  // name; "" without a user name. explicit: auth was configured.
  explicit httpsDialer(proxyBase b);

  base::Task<base::Result<PacketConnPtr>> ListenPacket(base::Call call) override;
  bool SupportsUDP() const override { return false; }

  // Resolves here when the proxy must not see names, then the tunnel rounds.
  base::Task<base::Result<base::StreamPtr>> dial(base::Call call, target t,
                                                 std::optional<base::TimePoint> hop) const override;
  // The tunnel to targetText ("host:port") through conn, an open connection to the proxy
  // (TLS done where the proxy uses it), or through a new one when conn is null. Rounds that
  // carry the NTLM negotiate message are also held to hop. Closes the connection on
  // failure.
  base::Task<base::Result<base::StreamPtr>> tunnel(base::Call call,
                                                   std::optional<base::TimePoint> hop,
                                                   base::StreamPtr conn,
                                                   std::string targetText) const;

  const std::string& auth() const { return auth_; }
  bool isExplicit() const { return explicit_; }

 private:
  std::string auth_;
  bool explicit_;
};

std::shared_ptr<httpsDialer> newHTTPSDialer(proxyBase b);

}  // namespace orvo::proxy::outbound
