/*
 * Downloads rule sets and subscriptions over HTTP or HTTPS and writes them into the engine's
 * profile. fetch resolves and dials each hop through the service's dialer and resolver, and runs
 * TLS and the request on the connection's executor. It follows redirects and reports a 304 as not
 * modified. updateRuleSet and updateSubscription read a copy of the profile, download, parse on
 * the blocking pool, and then apply an edit through UpdateProfile that again matches both ID and
 * URL, since the profile may have changed in the meantime. refreshLoop periodically updates the
 * sources that are due, and registerRefresh exposes forced updates as RPC methods and starts that
 * loop.
 */
#include "proxy/service/refresh.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstring>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "base/http1.hpp"
#include "base/json.hpp"
#include "base/netaddr.hpp"
#include "base/url.hpp"
#include "proxy/importer/importer.hpp"
#include "proxy/importer/links.hpp"
#include "proxy/importer/ruleset.hpp"
#include "proxy/service/service.hpp"

namespace orvo::proxy::service {

using base::Call;
using base::Error;
using base::fail;
using base::Result;
using base::Status;
using base::Task;
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Appended by editSubscription to the notes of a rule whose proxy action was turned into "block"
// because its proxy is gone.
constexpr std::string_view kLeftNote = " (its proxy left the subscription; set a new action)";

// Only these exact lowercase prefixes pass; an empty URL fails here with kOnlyHTTP.
bool fetchable(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

Error downloadFailed(std::string_view shown, const Error& cause) {
  return base::wrapf(cause, "download from {} failed", shown);
}

// For SHA-256, EVP_Digest sets n to 32, so the result is 64 lowercase hex characters.
std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// A last line without a newline still counts: "a\nb" has one newline and gives 2, and "a\nb\n"
// also gives 2.
int64_t lineCount(std::string_view text) {
  if (text.empty()) return 0;
  auto n = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? n : n + 1;
}

std::string nowText() { return base::formatRFC3339(base::wallNow()); }

// 304 is not a redirect here; fetch handles it separately as not modified.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One hop of a download, on the stream's loop: the TLS handshake when asked, the request,
// the response's head; the reader keeps the connection for the body.
struct hopInput {
  dnsproxy::HTTPRequest req;
  bool tls = false;
  std::string host;  // the name or address the certificate must be for
  // Trust roots handed to the TLS client configuration.
  std::shared_ptr<const base::CertPool> roots;
};

// On any TLS failure the connection is closed here. On success the returned reader has consumed
// the response head and holds the stream, TLS when used, for the body.
Task<Result<std::shared_ptr<base::http1Reader>>> exchangeHop(Call call, base::StreamPtr conn,
                                                             hopInput in) {
  base::StreamPtr s = conn;
  if (in.tls) {
    base::TlsClientConfig cfg;
    cfg.serverName = in.host;
    cfg.roots = in.roots;
    auto ctx = base::TlsClientContext::make(std::move(cfg));
    if (!ctx) {
      conn->close();
      co_return fail(ctx.error());
    }
    // The handshake limit is derived from call, so cancelling the request also stops the
    // handshake; stop() runs on both outcomes.
    auto [hs, stop] = call.withTimeout(kHandshakeLimit);
    auto tls = co_await base::tlsClient(hs, conn, *ctx);
    if (!tls) {
      Error e = base::wrap(base::underCall(hs, tls.error()), "TLS handshake");
      stop();
      conn->close();
      co_return fail(e);
    }
    stop();
    s = *tls;
  }
  // The reader wraps s, which is the TLS stream after a handshake, so the body is read decrypted.
  auto reader = std::make_shared<base::http1Reader>(s);
  std::string head = dnsproxy::toHTTP1(in.req);
  {
    // bindContext ties the call to the stream only for the write; the hook is reset as soon as
    // writeAll returns.
    auto hook = base::bindContext(call, s);
    if (!hook) co_return fail(hook.error());
    Status w = co_await s->writeAll(asio::buffer(head));
    hook->reset();
    if (!w) co_return fail(base::underCall(call, w.error()));
  }
  if (Status st = co_await reader->head(call); !st) co_return fail(st.error());
  co_return reader;
}

Task<Result<std::string>> readBodyOn(Call call, std::shared_ptr<base::http1Reader> reader,
                                     size_t limit) {
  // This error is handed to the reader's body read for a body longer than limit.
  Error tooLarge = Error::New(std::string(kTooLarge));
  co_return co_await reader->body(std::move(call), limit, tooLarge);
}

// The request of one hop.
dnsproxy::HTTPRequest getRequest(const boost::urls::url& u, const std::string& etag) {
  // "Connection: close" matches fetch, which dials a new connection for every hop.
  dnsproxy::HTTPRequest req;
  req.method = "GET";
  req.url = u;
  req.headers.push_back(base::HTTPHeader{"User-Agent", std::string(kUserAgent)});
  if (!etag.empty()) req.headers.push_back(base::HTTPHeader{"If-None-Match", etag});
  req.headers.push_back(base::HTTPHeader{"Connection", "close"});
  return req;
}

// The host (brackets off) and port of a request URL.
std::pair<std::string, std::string> hostPortOf(const boost::urls::url& u) {
  // An IPv6 host comes bracketed, as in "[::1]"; the brackets are removed so the host works as a
  // TLS name and fetch can bracket it again when joining the port.
  std::string host(u.encoded_host_address());
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string port(u.port());
  // Without an explicit port, https uses 443 and everything else 80.
  if (port.empty()) port = u.scheme() == "https" ? "443" : "80";
  return {host, port};
}

Result<boost::urls::url> requestURL(std::string_view text) {
  auto v = boost::urls::parse_uri(text);
  // The URL must pass both boost's parser, with a non-empty host, and base::parseUrl; the fragment
  // is removed because it is never sent.
  if (!v || !v->has_authority() || v->encoded_host().empty()) {
    return fail(Error::New("not a URL"));
  }
  if (!base::parseUrl(text)) return fail(Error::New("not a URL"));
  boost::urls::url u(*v);
  u.remove_fragment();
  return u;
}

struct idParams {
  std::string ID;
};
// Tells the JSON decoder to read the "ID" field into p.ID.
template <class F>
void jsonFields(F& f, idParams& p) {
  f.name("service.idParams");
  f("ID", p.ID);
}

// The last record of the list with that id, or null.
template <class T>
const T* lastWithID(const std::optional<std::vector<T>>& list, const std::string& id) {
  // The scan does not stop at a match, so a later duplicate ID wins.
  const T* found = nullptr;
  if (list) {
    for (const auto& x : *list) {
      if (x.ID == id) found = &x;
    }
  }
  return found;
}

template <class R>
using updateFn = Task<Result<R>> (*)(std::shared_ptr<Service>, Call, std::string, bool);

// Unreadable params give an empty id, which matches only a record whose ID is empty.
std::string idOf(const base::json::RawJSON& raw) {
  idParams p;
  if (!base::json::decode(raw.text, p)) return {};
  return p.ID;
}

}  // namespace

// ---- when, and what is shown ----

bool due(std::string_view updated, int64_t interval, base::Time now) {
  // An unreadable or zero timestamp counts as due. The interval is in hours, and 0 or less means
  // 24: updated at 10:00 with interval 6 is due from 16:00 on.
  auto t = base::parseRFC3339(updated);
  if (!t) return true;
  if (*t == base::kZeroTime) return true;
  auto hours = std::chrono::hours(interval <= 0 ? 24 : interval);
  return now - *t >= hours;
}

// ---- dialling ----

Task<Result<base::StreamPtr>> dialResolved(Call call, outbound::BasePtr dialer,
                                           core::ResolverPtr res, std::string network,
                                           std::string address) {
  // A literal IP is dialled as given; a name is resolved through res and each address is tried in
  // order until one connects.
  auto hp = base::splitHostPort(address);
  if (!hp) co_return fail(hp.error());
  if (base::parseAddr(hp->host)) co_return co_await dialer->DialContext(call, network, address);
  auto ips = co_await res->LookupIP(call, hp->host);
  if (!ips) co_return fail(base::wrapf(ips.error(), "look up {}", hp->host));
  if (ips->empty()) co_return fail(base::errorf("{} has no addresses", hp->host));
  Error last;
  for (const base::Addr& ip : *ips) {
    std::string text = ip.toString();
    // IPv6 addresses contain ':' and need brackets before the port.
    std::string target = text.find(':') != std::string::npos
                             ? fmt::format("[{}]:{}", text, hp->port)
                             : fmt::format("{}:{}", text, hp->port);
    auto conn = co_await dialer->DialContext(call, network, target);
    if (conn) co_return std::move(*conn);
    last = conn.error();
    // After cancellation or expiry of call, no further addresses are tried. last is always set
    // here because ips is non-empty.
    if (call.err()) break;
  }
  co_return fail(last);
}

// ---- the download ----

Task<Result<downloaded>> fetch(Call call, fetchDeps deps, std::string url, std::string etag) {
  if (!fetchable(url)) co_return fail(Error::New(std::string(kOnlyHTTP)));
  // Errors name the URL only in the form redactURL gives.
  const std::string shown = redactURL(url);
  auto parsed = requestURL(url);
  if (!parsed) co_return fail(base::errorf("invalid address {}", shown));
  // One deadline spans every hop, including dialling, the exchange and the body; stop() is called
  // on each exit path.
  auto [rc, stop] = call.withTimeout(kRequestLimit);
  boost::urls::url cur = std::move(*parsed);
  for (int redirects = 0;; ++redirects) {
    auto [host, port] = hostPortOf(cur);
    std::string hostPort = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                               : fmt::format("{}:{}", host, port);
    auto conn = co_await dialResolved(rc, deps.dialer, deps.res, "tcp", hostPort);
    if (!conn) {
      Error e = downloadFailed(shown, base::underCall(rc, conn.error()));
      stop();
      co_return fail(e);
    }
    hopInput in;
    in.req = getRequest(cur, etag);
    in.tls = cur.scheme() == "https";
    in.host = host;
    in.roots = deps.roots;
    auto ex = (*conn)->executor();
    // The exchange and later the body read run on the connection's own executor.
    auto reader = co_await base::runOn(ex, exchangeHop(rc, *conn, std::move(in)));
    if (!reader) {
      Error e = downloadFailed(shown, reader.error());
      stop();
      co_return fail(e);
    }
    const auto& head = (*reader)->parsed();
    std::string location = (*reader)->header("Location");
    if (isRedirect(head.status) && !location.empty()) {
      // Releases this hop's reader and its connection before the next hop is dialled.
      reader->reset();
      // redirects counts the hops already followed, so once kMaxRedirects have been followed, one
      // more redirect fails.
      if (redirects == kMaxRedirects) {
        stop();
        co_return fail(
            downloadFailed(shown, base::errorf("stopped after {} redirects", kMaxRedirects)));
      }
      boost::urls::url next;
      auto ref = boost::urls::parse_uri_reference(location);
      // A relative Location is resolved against the current URL.
      if (!ref || !boost::urls::resolve(cur, *ref, next)) {
        stop();
        co_return fail(downloadFailed(shown, Error::New("the redirect's address is invalid")));
      }
      next.remove_fragment();
      std::string nextText(next.buffer());
      // The resolved target must still be http or https and have a host.
      if (!fetchable(nextText) || next.encoded_host().empty()) {
        stop();
        co_return fail(downloadFailed(shown, Error::New(std::string(kOnlyHTTP))));
      }
      // Moving from https to http is refused; moving from http to https is allowed.
      if (cur.scheme() == "https" && next.scheme() == "http") {
        stop();
        co_return fail(downloadFailed(shown, Error::New("redirect from https to http refused")));
      }
      cur = std::move(next);
      continue;
    }
    // A 304 keeps the ETag that was sent and has no content, so callers leave the stored entries
    // alone.
    if (head.status == 304) {
      reader->reset();
      stop();
      downloaded d;
      d.etag = etag;
      d.notModified = true;
      co_return d;
    }
    // Any other status fails, including a redirect status without a Location header.
    if (head.status != 200) {
      Error e = base::errorf("the server answered {} {}", head.status, head.reason);
      reader->reset();
      stop();
      co_return fail(e);
    }
    // The ETag is read before the body; when it is absent it is stored empty, and the next update
    // sends no If-None-Match.
    std::string tag = (*reader)->header("ETag");
    auto content = co_await base::runOn(ex, readBodyOn(rc, *reader, kMaxDownload));
    reader->reset();
    stop();
    // The deadline is released before the result is checked, so it is freed on failure too.
    if (!content) co_return fail(content.error());
    downloaded d;
    d.content = std::move(*content);
    d.etag = std::move(tag);
    co_return d;
  }
}

// ---- the subscription edit ----

Status editSubscription(model::Profile& p, const subscriptionUpdate& u) {
  // This marker ties proxies to this subscription; only proxies carrying it are replaced.
  const std::string marker = "sub:" + u.id;
  model::Subscription* sub = nullptr;
  if (p.Subscriptions) {
    for (auto& s : *p.Subscriptions) {
      // Every entry matching both ID and URL is stamped, and sub points to the last one. If the
      // URL changed during the download, nothing matches and the edit fails.
      if (s.ID != u.id || s.URL != u.url) continue;
      s.Updated = u.updated;
      s.ETag = u.etag;
      sub = &s;
    }
  }
  if (sub == nullptr) return fail(Error::New("no such subscription"));
  // A not-modified answer only stamps the time and the ETag.
  if (u.notModified) return base::ok();

  // Host regardless of case, port and type form the key that carries an old ID over to the same
  // server in the fresh list.
  auto keyOf = [](const model::Proxy& x) {
    return fmt::format("{}|{}|{}", base::toLowerUnicode(x.Host), x.Port, x.Type);
  };
  std::vector<model::Proxy> kept;
  std::unordered_map<std::string, std::string> byKey;
  std::unordered_map<std::string, std::string> byLabel;
  std::unordered_set<std::string> sharedLabels;
  std::unordered_set<std::string> previous;
  // The proxy list is taken out of the profile and rebuilt at p.Proxies below.
  std::vector<model::Proxy> all = std::move(p.Proxies).value_or(std::vector<model::Proxy>());
  for (auto& x : all) {
    if (x.Imported != marker) {
      kept.push_back(std::move(x));
      continue;
    }
    // With duplicate keys the later old proxy's ID wins.
    byKey[keyOf(x)] = x.ID;
    std::string label(base::trimSpaceUnicode(x.Label));
    // A label used by two or more old proxies is removed and recorded in sharedLabels, so an
    // ambiguous label never passes on an ID. Two old "Tokyo" proxies mean neither ID is reused by
    // label.
    if (!label.empty() && !sharedLabels.contains(label)) {
      if (byLabel.contains(label)) {
        byLabel.erase(label);
        sharedLabels.insert(label);
      } else {
        byLabel[label] = x.ID;
      }
    }
    previous.insert(x.ID);
  }
  // IDs held by other sources' proxies and by groups cannot be reused; every ID handed out below
  // is added, so no two fresh proxies share one.
  std::unordered_set<std::string> taken;
  for (const auto& x : kept) taken.insert(x.ID);
  for (const auto& g : p.Groups.value_or(std::vector<model::Group>{})) taken.insert(g.ID);

  std::vector<model::Proxy> fresh = u.fresh;
  std::vector<bool> named(fresh.size(), false);
  // First pass: match by key; the second pass tries the label only for proxies still unnamed.
  for (size_t i = 0; i < fresh.size(); ++i) {
    auto it = byKey.find(keyOf(fresh[i]));
    if (it == byKey.end() || taken.contains(it->second)) continue;
    fresh[i].ID = it->second;
    taken.insert(it->second);
    named[i] = true;
  }
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (named[i]) continue;
    std::string label(base::trimSpaceUnicode(fresh[i].Label));
    auto it = byLabel.find(label);
    if (label.empty() || it == byLabel.end() || taken.contains(it->second)) continue;
    fresh[i].ID = it->second;
    taken.insert(it->second);
    named[i] = true;
  }
  // New IDs take the form "<subscription id>-<n>" and skip IDs that are taken or were used by this
  // subscription before. That way, references to a vanished proxy are cleaned up below instead of
  // pointing to another server: with previous {s-1, s-2}, the next is s-3.
  int64_t n = 1;
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (named[i]) continue;
    std::string id;
    for (;; ++n) {
      id = fmt::format("{}-{}", u.id, n);
      if (!taken.contains(id) && !previous.contains(id)) break;
    }
    ++n;
    fresh[i].ID = id;
    taken.insert(id);
  }
  std::vector<std::string> freshIDs;
  freshIDs.reserve(fresh.size());
  for (auto& x : fresh) {
    x.Imported = marker;
    freshIDs.push_back(x.ID);
  }

  // Proxies from other sources keep their order, and the fresh ones follow in subscription order.
  std::vector<model::Proxy> proxies = std::move(kept);
  proxies.reserve(proxies.size() + fresh.size());
  std::move(fresh.begin(), fresh.end(), std::back_inserter(proxies));
  p.Proxies = std::move(proxies);
  all.clear();

  // In the subscription's group, this subscription's old members are removed and the fresh IDs are
  // appended in order. A reused ID keeps its Enabled flag; new IDs start enabled.
  if (!sub->Group.empty() && p.Groups) {
    for (auto& g : *p.Groups) {
      if (g.ID != sub->Group) continue;
      std::unordered_map<std::string, bool> was;
      std::vector<model::Member> members;
      for (auto& m : g.Members.value_or(std::vector<model::Member>{})) {
        if (previous.contains(m.Ref)) {
          was[m.Ref] = m.Enabled;
          continue;
        }
        members.push_back(std::move(m));
      }
      for (const auto& id : freshIDs) {
        auto it = was.find(id);
        model::Member m;
        m.Ref = id;
        m.Enabled = it == was.end() ? true : it->second;
        members.push_back(std::move(m));
      }
      g.Members = std::move(members);
    }
  }

  // Members naming neither a proxy nor a group are dropped from every group, not only the
  // subscription's.
  std::unordered_set<std::string> names;
  for (const auto& x : *p.Proxies) names.insert(x.ID);
  if (p.Groups) {
    for (const auto& g : *p.Groups) names.insert(g.ID);
    for (auto& g : *p.Groups) {
      if (!g.Members) continue;
      std::erase_if(*g.Members, [&](const model::Member& m) { return !names.contains(m.Ref); });
    }
  }
  if (p.Rules) {
    for (auto& r : *p.Rules) {
      // Proxy actions whose reference is gone become "block" with a note; the trim drops the
      // leading space when Notes was empty.
      if (r.Action.Type != "proxy" || names.contains(r.Action.Ref)) continue;
      r.Action.Type = "block";
      r.Action.Ref.clear();
      r.Notes = std::string(base::trimSpaceUnicode(r.Notes + std::string(kLeftNote)));
    }
  }
  return base::ok();
}

// ---- the updates ----

Task<Result<ruleSetUpdated>> updateRuleSet(std::shared_ptr<Service> sv, Call call, std::string id,
                                           bool force) {
  // Works on a copy; the download and the parse happen before the edit, so the edit matches ID and
  // URL again.
  model::Profile copy = sv->eng->Profile();
  const model::RuleSet* found = lastWithID(copy.RuleSets, id);
  if (found == nullptr) co_return fail(Error::New("no such rule set"));
  if (found->URL.empty()) co_return fail(Error::New("this rule set has no address to update from"));
  const std::string url = found->URL;
  const std::string format = found->Format;
  // A forced update sends no ETag, so the server cannot answer 304.
  std::string sent = force ? std::string() : found->ETag;
  auto got = co_await sv->download(call, url, sent);
  if (!got) co_return fail(got.error());

  ruleSetUpdated out;
  out.Updated = !got->notModified;
  std::string entries;
  std::string sum;
  if (!got->notModified) {
    // The hash is over the raw downloaded bytes, before parsing.
    sum = sha256Hex(got->content);
    // The content moves into the job, which runs on the blocking pool.
    auto parse = [content = std::move(got->content), format]() {
      return importer::ParseRuleSet(content, format);
    };
    auto parsed = co_await base::blocking(call, std::move(parse));
    if (!parsed) co_return fail(parsed.error());
    entries = std::move(parsed->entries);
    out.Warnings = std::move(parsed->warnings);
  }
  const std::string updated = nowText();
  int64_t count = 0;
  const bool notModified = got->notModified;
  const std::string tag = got->etag;
  // When not modified, only Updated changes; in both cases count comes from the stored entries of
  // the last matching record.
  auto edit = [&](model::Profile& p) -> Status {
    bool matched = false;
    if (p.RuleSets) {
      for (auto& r : *p.RuleSets) {
        if (r.ID != id || r.URL != url) continue;
        matched = true;
        r.Updated = updated;
        if (!notModified) {
          r.Entries = entries;
          r.ETag = tag;
          r.SHA256 = sum;
        }
        count = lineCount(r.Entries);
      }
    }
    if (!matched) return fail(Error::New("no such rule set"));
    return base::ok();
  };
  std::function<Status(model::Profile&)> change = edit;
  Status st = co_await sv->eng->UpdateProfile(change);
  if (!st) co_return fail(st.error());
  sv->logf("info", fmt::format("rule set {} updated ({} entries)", id, count));
  out.Entries = count;
  co_return out;
}

Task<Result<subscriptionUpdated>> updateSubscription(std::shared_ptr<Service> sv, Call call,
                                                     std::string id, bool force) {
  model::Profile copy = sv->eng->Profile();
  const model::Subscription* found = lastWithID(copy.Subscriptions, id);
  // There is no empty-URL check here; fetch rejects an empty URL as not http.
  if (found == nullptr) co_return fail(Error::New("no such subscription"));
  const std::string url = found->URL;
  std::string sent = force ? std::string() : found->ETag;
  auto got = co_await sv->download(call, url, sent);
  if (!got) co_return fail(got.error());

  subscriptionUpdated out;
  out.Updated = !got->notModified;
  subscriptionUpdate u;
  u.id = id;
  u.url = url;
  u.etag = got->etag;
  u.notModified = got->notModified;
  if (!got->notModified) {
    auto read = [content = std::move(got->content)]() {
      std::vector<model::Proxy> proxies;
      std::vector<std::string> warnings;
      auto imported = importer::Import(content, "subscription");
      // A full import comes first. When it yields no proxies, the content is read with
      // ParseLinksAs and "socks5", and that path's warnings replace the import's.
      if (imported && imported->profile.Proxies && !imported->profile.Proxies->empty()) {
        proxies = std::move(*imported->profile.Proxies);
        warnings = std::move(imported->warnings);
      } else {
        auto links = importer::ParseLinksAs(content, "socks5");
        if (links.proxies) proxies = std::move(*links.proxies);
        warnings = std::move(links.warnings);
      }
      return std::make_pair(std::move(proxies), std::move(warnings));
    };
    auto parsed = co_await base::blocking(call, std::move(read));
    if (!parsed) co_return fail(parsed.error());
    // An empty result fails before UpdateProfile, leaving the profile unchanged.
    if (parsed->first.empty()) {
      co_return fail(Error::New("the subscription contains no proxies this app can use"));
    }
    u.fresh = std::move(parsed->first);
    out.Warnings = std::move(parsed->second);
    for (const auto& x : u.fresh) {
      // Insecure proxies are still imported; each one only adds a warning.
      if (x.TLS && x.TLS->Insecure) {
        out.Warnings.push_back(
            fmt::format("proxy {}: the subscription turns certificate verification off for it",
                        base::quote(x.Label)));
      }
    }
    out.Proxies = static_cast<int64_t>(u.fresh.size());
  }
  u.updated = nowText();
  std::function<Status(model::Profile&)> edit = [&u](model::Profile& p) {
    return editSubscription(p, u);
  };
  Status st = co_await sv->eng->UpdateProfile(edit);
  if (!st) co_return fail(st.error());
  co_return out;
}

// ---- the schedule ----

namespace {

// Updates each source of the list that has an address and is due, one after another; a
// failure is logged as "<what> %q: %v" unless the service is stopping.
template <class T, class R>
Task<void> updateEachDue(std::shared_ptr<Service> sv, std::vector<T> sources, std::string what,
                         updateFn<R> update) {
  // One "now" for the whole pass. sources is a snapshot, so sources added during the pass wait for
  // the next one.
  const base::Time now = base::wallNow();
  for (const auto& s : sources) {
    if (s.URL.empty() || !due(s.Updated, s.Interval, now)) continue;
    // Checked before each update so a stopping service starts no new downloads.
    if (sv->ctx().err()) co_return;
    auto done = co_await update(sv, sv->ctx(), s.ID, false);
    if (!done && !sv->ctx().err()) {
      sv->logf("warn", fmt::format("{} {}: {}", what, base::quote(s.Name), done.error()));
    }
  }
}

}  // namespace

// Rule sets are updated before subscriptions, one at a time.
Task<void> refreshDue(std::shared_ptr<Service> sv) {
  model::Profile copy = sv->eng->Profile();
  std::vector<model::RuleSet> sets =
      std::move(copy.RuleSets).value_or(std::vector<model::RuleSet>());
  std::vector<model::Subscription> subs =
      std::move(copy.Subscriptions).value_or(std::vector<model::Subscription>());
  co_await updateEachDue<model::RuleSet, ruleSetUpdated>(sv, std::move(sets), "rule set",
                                                         updateRuleSet);
  co_await updateEachDue<model::Subscription, subscriptionUpdated>(
      sv, std::move(subs), "subscription", updateSubscription);
}

// Holds only a weak pointer and locks it for each pass, so the loop does not keep the service
// alive; it ends when the service is gone or its context ends.
Task<void> refreshLoop(std::weak_ptr<Service> weak) {
  Call ctx;
  {
    auto sv = weak.lock();
    if (!sv) co_return;
    ctx = sv->ctx();
  }
  // The first check comes kFirstCheck after start, later ones every kCheckEvery; wake is the
  // earliest of the two pending times.
  const base::TimePoint start = base::Clock::now();
  const base::TimePoint first = start + kFirstCheck;
  bool firstDone = false;
  base::TimePoint tick = start + kCheckEvery;
  for (;;) {
    base::TimePoint wake = firstDone ? tick : std::min(first, tick);
    base::TimePoint now = base::Clock::now();
    if (wake > now) {
      // A failed sleep means ctx ended, and the loop returns.
      if (Status slept = co_await base::sleepFor(ctx, wake - now); !slept) co_return;
    }
    if (ctx.err()) co_return;
    now = base::Clock::now();
    // With interval I, tick at T and a pass ending at T+2.5I, tick moves to T+3I.
    if (!firstDone && first <= now) firstDone = true;
    // A ticker keeps one tick that came during a check; the others are dropped.
    while (tick <= now) tick += kCheckEvery;
    auto sv = weak.lock();
    if (!sv) co_return;
    co_await refreshDue(sv);
  }
}

// ---- the control methods ----

namespace {

// A forced update of the source named by the parameters' "ID" (parameters that cannot be
// read name none), under the request's call.
template <class R>
Task<Result<internal::rpc::Value>> forcedUpdate(std::weak_ptr<Service> weak, Call call,
                                                base::json::RawJSON params, updateFn<R> update) {
  // The parameters' ID is passed with force set to true.
  auto sv = weak.lock();
  if (!sv) co_return fail(Error::New("the service has stopped"));
  auto done = co_await update(sv, call, idOf(params), true);
  if (!done) co_return fail(done.error());
  // The update's result becomes the RPC reply value.
  co_return internal::rpc::Value(*done);
}

}  // namespace

void registerRefresh(const std::shared_ptr<Service>& sv, internal::rpc::Server& server) {
  // The handlers and the loop capture only a weak pointer, so registering them does not keep the
  // service alive.
  std::weak_ptr<Service> weak = sv;
  server.Handle("rulesets.update", [weak](Call call, std::shared_ptr<internal::rpc::Conn>,
                                          base::json::RawJSON params) {
    return forcedUpdate<ruleSetUpdated>(weak, std::move(call), std::move(params), updateRuleSet);
  });
  server.Handle("subscriptions.update", [weak](Call call, std::shared_ptr<internal::rpc::Conn>,
                                               base::json::RawJSON params) {
    return forcedUpdate<subscriptionUpdated>(weak, std::move(call), std::move(params),
                                             updateSubscription);
  });
  sv->spawn("refresh", refreshLoop(weak));
}

}  // namespace orvo::proxy::service
