/*
 * The engine's DNS resolver. configure and capture set the server lists under mu_. upstreams picks
 * the first non-empty list (the profile's, then the captured system servers, then the two
 * fallbacks while bound) and reuses or makes one client per server text. Exchange tries those
 * clients in order, first reading the system's servers on the blocking pool when no list is
 * chosen. LookupIP sends A and AAAA queries through Exchange, or uses the operating system's
 * resolver when there is no list.
 */
#include "proxy/service/resolver.hpp"

#include <array>
#include <utility>

#include "base/task.hpp"
#include "base/text.hpp"
#include "internal/sysnet/dns.hpp"

namespace orvo::proxy::service {

namespace dns = base::dns;

// A function-local static, built on first use; every call returns the same object.
const base::Error& errNoSystemDNS() {
  static const base::Error e = base::Error::New("no system DNS servers");
  return e;
}

const base::Error& errNoUsableDNS() {
  static const base::Error e = base::Error::New("no usable DNS servers");
  return e;
}

namespace {

// The default SystemServers: the Defaults list of the system DNS reading, or that reading's error.
base::Result<std::vector<std::string>> systemDefaults(base::Call call) {
  auto found = internal::sysnet::GetSystemDNS(call);
  if (!found) return base::fail(found.error());
  return std::move(found->Defaults);
}

}  // namespace

// A null system function is replaced by systemDefaults, so system_ is never empty afterwards.
resolver::resolver(std::shared_ptr<baseDialer> b, SystemServers system)
    : b_(std::move(b)), system_(system ? std::move(system) : SystemServers(systemDefaults)) {}

void resolver::configure(const std::vector<std::string>& servers) {
  std::vector<std::string> kept;
  for (const std::string& s : servers) {
    std::string_view t = base::trimSpaceUnicode(s);
    if (t.empty() || base::equalFoldUnicode(t, "system")) continue;
    kept.emplace_back(t);
  }
  std::lock_guard lock(mu_);
  servers_ = std::move(kept);
}

void resolver::capture(bool bound, std::vector<std::string> servers) {
  std::lock_guard lock(mu_);
  bound_ = bound;
  sys_ = std::move(servers);
  // Clients are closed and dropped, so one made for the previous network is never handed out
  // again.
  for (auto& [address, up] : ups_) up->Close();
  ups_.clear();
}

base::Result<std::vector<dnsproxy::UpstreamPtr>> resolver::upstreams() {
  std::lock_guard lock(mu_);
  std::vector<std::string> fallback;
  const std::vector<std::string>* list = nullptr;
  if (!servers_.empty()) {
    list = &servers_;
  } else if (!sys_.empty()) {
    list = &sys_;
  } else if (bound_) {
    // The fallback lives only in this call; list points at it until the loop below ends.
    fallback = {std::string(kFallback1), std::string(kFallback2)};
    list = &fallback;
  } else {
    // No list at all is an empty result, not an error: the callers take it as the cue to use the
    // system's way.
    return std::vector<dnsproxy::UpstreamPtr>{};
  }
  std::vector<dnsproxy::UpstreamPtr> out;
  for (const std::string& address : *list) {
    if (auto it = ups_.find(address); it != ups_.end()) {
      out.push_back(it->second);
      continue;
    }
    dnsproxy::UpstreamOptions opts;
    opts.Timeout = kTimeout;
    opts.Dial = baseDialer::dialFunc(b_);
    auto up = dnsproxy::NewUpstream(address, std::move(opts));
    // A client that cannot be made is not cached, so the next call tries to make it again.
    if (!up) continue;  // tried again on the next call
    ups_.emplace(address, *up);
    out.push_back(std::move(*up));
  }
  if (out.empty()) return base::fail(errNoUsableDNS());
  return out;
}

base::Task<base::Result<dns::Message>> resolver::Exchange(base::Call call, dns::Message query) {
  auto ups = upstreams();
  if (!ups) co_return base::fail(ups.error());
  // The servers read here are stored in sys_, so the second upstreams call chooses them.
  if (ups->empty()) {
    // No list: the system's servers, read once and kept until the next capture.
    auto read = [system = system_, call] { return system(call); };
    auto found = co_await base::blocking(call, std::move(read));
    if (!found || found->empty()) co_return base::fail(errNoSystemDNS());
    {
      std::lock_guard lock(mu_);
      sys_ = std::move(*found);
    }
    ups = upstreams();
    if (!ups || ups->empty()) co_return base::fail(errNoUsableDNS());
  }
  base::Error last;
  for (const dnsproxy::UpstreamPtr& up : *ups) {
    auto reply = co_await up->Exchange(call, query);
    if (reply) co_return reply;
    last = reply.error();
    // Once the call has ended, the remaining servers are skipped and the last error is returned.
    if (call.done()) break;
  }
  co_return base::fail(last);
}

base::Task<base::Result<std::vector<base::Addr>>> resolver::LookupIP(base::Call call,
                                                                     std::string host) {
  if (auto literal = base::parseAddr(host)) co_return std::vector<base::Addr>{*literal};
  auto ups = upstreams();
  if (!ups) co_return base::fail(ups.error());
  if (ups->empty()) {
    // The operating system's resolver, on the lookup pool.
    outbound::SystemBase os;
    co_return co_await os.LookupHost(std::move(call), std::move(host));
  }
  std::string fqdn = host;
  // The query name is made fully qualified, e.g. "example.com" becomes "example.com.".
  if (!fqdn.ends_with('.')) fqdn += '.';
  std::vector<base::Addr> out;
  base::Error last;
  static constexpr std::array<uint16_t, 2> kTypes{dns::kTypeA, dns::kTypeAAAA};
  for (uint16_t type : kTypes) {
    auto query = dns::newQuery(fqdn, type);
    if (!query) {
      last = query.error();
      continue;
    }
    auto reply = co_await Exchange(call, std::move(*query));
    if (!reply) {
      last = reply.error();
      continue;
    }
    for (const dns::Record& r : reply->answers) {
      if (r.type != dns::kTypeA && r.type != dns::kTypeAAAA) continue;
      const base::Addr a = r.address();
      if (!a.isValid()) continue;  // data of another length
      // A answers are unmapped so they come out as plain IPv4 addresses.
      out.push_back(r.type == dns::kTypeA ? a.unmap() : a);
    }
  }
  // Addresses from either query win over an error from the other; the error matters only when both
  // gave nothing.
  if (!out.empty()) co_return out;
  if (last) co_return base::fail(last);
  co_return base::fail(base::errorf("{} has no addresses", host));
}

}  // namespace orvo::proxy::service
