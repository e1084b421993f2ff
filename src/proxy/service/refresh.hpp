// Keeping the profile's rule sets and subscriptions current: downloads over HTTP or HTTPS
// (never through a proxy: every socket comes from the base dialer), on a schedule and when
// the app asks through "rulesets.update" and "subscriptions.update". A downloaded rule
// list replaces the rule set's entries; a downloaded subscription replaces its previous
// proxies, keeping the ids of the servers that are still there so that rules and groups
// naming them stay valid. Every change goes through Engine::UpdateProfile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "base/tls.hpp"
#include "base/url.hpp"
#include "dnsproxy/http.hpp"
#include "internal/rpc/rpc.hpp"
#include "proxy/core/engine.hpp"
#include "proxy/model/profile.hpp"
#include "proxy/outbound/dialer.hpp"

namespace orvo::proxy::service {

class Service;

// At most this much content is downloaded.
inline constexpr size_t kMaxDownload = 20 * 1024 * 1024;
inline constexpr std::string_view kTooLarge = "the file is larger than 20 MB";
inline constexpr std::string_view kOnlyHTTP = "only http and https addresses can be fetched";
inline constexpr std::string_view kUserAgent = "OrvoProxy/1.0";
inline constexpr base::Duration kHandshakeLimit = std::chrono::seconds(15);
inline constexpr base::Duration kRequestLimit = std::chrono::seconds(60);
// Redirects followed in one download; the next one fails it.
inline constexpr int kMaxRedirects = 10;
// The first scheduled check after start, then one every kCheckEvery from start.
inline constexpr base::Duration kFirstCheck = std::chrono::seconds(90);
inline constexpr base::Duration kCheckEvery = std::chrono::minutes(10);

// What a download gives: the content, the entity tag and whether the server answered that
// nothing changed (then no content, and the tag that was sent).
struct downloaded {
  std::string content;
  std::string etag;
  bool notModified = false;
};

// The download function: the URL and the entity tag to send ("" for none).
using FetchFn =
    std::function<base::Task<base::Result<downloaded>>(base::Call, std::string, std::string)>;

// What a download goes through: the base dialer, the resolver that names are looked up
// with, and the trusted roots of HTTPS (null: the system's).
struct fetchDeps {
  outbound::BasePtr dialer;
  core::ResolverPtr res;
  std::shared_ptr<const base::CertPool> roots;
};

// Whether a source updated at `updated` (RFC 3339; empty or unreadable: never) is due at
// now: `interval` hours have passed, 24 when interval is 0 or less.
bool due(std::string_view updated, int64_t interval, base::Time now);

// Messages never show more of a download address than redactURL does.
using base::redactURL;

// The dial function of the downloads: an IP literal is dialled directly; a name is looked
// up with res ("look up %s: %w") and its addresses dialled in order ("[v6]:port" for IPv6)
// until one answers, stopping early once the call has ended; the last error when all fail,
// "%s has no addresses" when there were none. Every socket comes from dialer.
base::Task<base::Result<base::StreamPtr>> dialResolved(base::Call call, outbound::BasePtr dialer,
                                                       core::ResolverPtr res, std::string network,
                                                       std::string address);

// Downloads url (see the file's comment): a GET with "User-Agent: OrvoProxy/1.0" and,
// when etag is not empty, "If-None-Match" with it unchanged. 304: not modified; 200: the
// body and the "ETag" header; any other status fails with "the server answered <code>
// <reason>". Redirects are followed up to kMaxRedirects, never from https to http, each hop
// checked like the first address. kHandshakeLimit for each TLS handshake, kRequestLimit
// for the whole download, both on the engine clock. Failures of the exchange read
// "download from <redactURL> failed: <cause>"; a failed body read is its error alone.
base::Task<base::Result<downloaded>> fetch(base::Call call, fetchDeps deps, std::string url,
                                           std::string etag);

// The subscription edit, applied to p: finds the subscription with id and url (the last
// one; none: "no such subscription"), sets its updated and etag, and unless notModified
// replaces its previous proxies (those imported with "sub:" + id) with fresh, keeping ids by
// key (host in lower case, port, type), then by unique trimmed label, else handing out
// "<id>-<n>"; updates the subscription's group, removes dangling members from every group
// and turns rules whose proxy left into blocking rules.
struct subscriptionUpdate {
  std::string id;
  std::string url;
  std::string etag;
  std::string updated;  // RFC 3339, UTC
  bool notModified = false;
  std::vector<model::Proxy> fresh;  // in download order
};
base::Status editSubscription(model::Profile& p, const subscriptionUpdate& u);

// The result of an update, as the control methods answer it.
struct ruleSetUpdated {
  bool Updated = false;
  int64_t Entries = 0;
  std::vector<std::string> Warnings;
};
struct subscriptionUpdated {
  bool Updated = false;
  int64_t Proxies = 0;
  std::vector<std::string> Warnings;
};

template <class F>
void jsonFields(F& f, ruleSetUpdated& r) {
  f.name("service.ruleSetUpdated");
  f("updated", r.Updated);
  f("entries", r.Entries);
  f("warnings", r.Warnings);
}
template <class F>
void jsonFields(F& f, subscriptionUpdated& r) {
  f.name("service.subscriptionUpdated");
  f("updated", r.Updated);
  f("proxies", r.Proxies);
  f("warnings", r.Warnings);
}

// Downloads the rule set with that id (its stored entity tag sent unless force) and puts
// the parsed entries into the profile; logs "rule set <id> updated (<n> entries)".
base::Task<base::Result<ruleSetUpdated>> updateRuleSet(std::shared_ptr<Service> sv, base::Call call,
                                                       std::string id, bool force);
// Downloads the subscription with that id and merges its proxies into the profile
// (editSubscription). Logs nothing.
base::Task<base::Result<subscriptionUpdated>> updateSubscription(std::shared_ptr<Service> sv,
                                                                 base::Call call, std::string id,
                                                                 bool force);

// Updates every rule set, then every subscription, that has an address and is due, one
// after another under the service context; failures logged at "warn".
base::Task<void> refreshDue(std::shared_ptr<Service> sv);

// The refresh task: refreshDue kFirstCheck after start and then every kCheckEvery, in this
// task (a check never overlaps another), until the service context ends.
base::Task<void> refreshLoop(std::weak_ptr<Service> sv);

// Registers "rulesets.update" and "subscriptions.update" (forced updates under the
// request's call; the failure is the answer) and starts the refresh task.
void registerRefresh(const std::shared_ptr<Service>& sv, internal::rpc::Server& server);

}  // namespace orvo::proxy::service
