// Share links ("scheme://...") and plain proxy lines ("host:port", "user:pass@host:port",
// "host port user pass", ...) turned into proxies, with one warning for everything that could
// not be carried over. Also a whole list given as one base64 body.
//
// Parsing is pure; calls are independent and may run at once. Warnings and errors never quote
// a password: the user information of a line is shown as "user:***".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "proxy/importer/util.hpp"
#include "proxy/model/profile.hpp"

namespace orvo::proxy::importer {

// What a list parse gives: the proxies and the warnings. The proxies are absent only when the
// whole call failed (input too large, more than kMaxListProxies proxies, an internal fault);
// the last warning then says why.
struct linksResult {
  std::optional<std::vector<model::Proxy>> proxies;
  std::vector<std::string> warnings;
};

// A list stops being read once it yields more proxies than this, far above any real
// subscription: it keeps the memory of one list bounded whatever a server sends.
inline constexpr size_t kMaxListProxies = 100000;
inline constexpr std::string_view kTooManyProxies = "the list holds more than 100000 proxies";

// ParseLinksAs with the bare-line type "socks5".
linksResult ParseLinks(std::string_view text);
// Reads every line of the text (or of its base64 decoding); lines without a scheme become
// proxies of `bareType` ("socks5", "socks4", "http" or "https"; empty means "socks5"). Never
// fails and never throws: every problem is a warning.
linksResult ParseLinksAs(std::string_view text, std::string_view bareType);

// One row of the share-link scheme table.
struct linkScheme {
  std::string_view type;  // the proxy type; empty for a refused scheme
  int defaultPort = 0;    // 0: the link must carry a port
};
// The row of a lower-case scheme, or nullptr when the table has none.
const linkScheme* lookupScheme(std::string_view scheme);
// The length of the scheme when the line begins with "scheme://" (letters, digits, "+", "-"
// and "." before the first "://"), else 0.
size_t schemePrefix(std::string_view line);

// The decoded query of a link: each key with its values in order.
using queryValues = std::map<std::string, std::vector<std::string>, std::less<>>;
queryValues parseQuery(std::string_view query);

// Fills `out` from one link; on failure `out` is left as it was.
base::Status parseLink(std::string_view scheme, std::string_view rest, warnings& w,
                       model::Proxy& out);
// Fills `out` from one line without a scheme; on failure `out` is left as it was.
base::Status parseBulkLine(std::string_view line, std::string_view type, model::Proxy& out);
// Whether one of the first 2,001 lines is a link or a bare SOCKS5 line.
bool anyProxyLine(const std::vector<std::string>& lines);

struct hostAndPort {
  std::string host;
  int port = 0;
};
// "host", "host:port" or "[v6]:port"; defaultPort 0 means the port is required.
base::Result<hostAndPort> splitHostPortLoose(std::string_view text, int defaultPort);
base::Status checkProxyHost(std::string_view host);
bool isIPv6(std::string_view text);
// Percent escapes decoded as in a URL path segment ("+" stays); a malformed escape leaves the
// whole text unchanged.
std::string linkUnescape(std::string_view text);

struct ssCredentials {
  std::string cipher;  // lower case
  std::string password;
};
base::Result<ssCredentials> ssUserinfo(std::string_view userinfo);
void ssWarnings(const queryValues& query, warnings& w, const model::Proxy& p);

// The line with the password of its user information replaced by "***", as messages quote it.
std::string redactLine(std::string_view line);

}  // namespace orvo::proxy::importer
