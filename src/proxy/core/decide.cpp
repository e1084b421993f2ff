#include "proxy/core/decide.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "proxy/core/engine.hpp"

namespace orvo::proxy::core {

using base::Addr;
using base::Result;
using base::Task;

namespace {

// A fixed decision's rule: enabled, sent directly, its name resolved locally.
std::shared_ptr<const model::Rule> fixedRule(std::string_view name) {
  auto rule = std::make_shared<model::Rule>();
  rule->Name = std::string(name);
  rule->Enabled = true;
  rule->Action.Type = "direct";
  rule->DNS = "local";
  return rule;
}

const std::shared_ptr<const model::Rule>& otherUserRule() {
  static const std::shared_ptr<const model::Rule> rule = fixedRule(kOtherUserRule);
  return rule;
}

const std::shared_ptr<const model::Rule>& excludedRule() {
  static const std::shared_ptr<const model::Rule> rule = fixedRule(kExcludedRule);
  return rule;
}

// Whether a rule of the list looks at destination addresses, so that a name must be
// resolved before matching. Disabled rules count too.
bool needsAddrs(const Matcher& m) {
  for (const compiledRule& r : m.rules()) {
    if ((r.hosts && r.hosts->hasIPs()) || (r.ruleSet && r.ruleSet->hasIPs())) return true;
  }
  return false;
}

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

const base::Error& ErrBlocked() {
  static const base::Error err = base::Error::New("blocked by a rule");
  return err;
}

const base::Error& errLANForbidden() {
  static const base::Error err = base::Error::New(
      "other devices may not reach this computer's own services (loopback, link-local or its "
      "own addresses) through the proxy");
  return err;
}

const base::Error& errConnectionLoop() {
  static const base::Error err = base::Error::New("connection loop");
  return err;
}

const base::Error& errInternal() {
  static const base::Error err = base::Error::New("internal error: the connection was closed");
  return err;
}

std::string nameOfRef(std::string_view ref, const model::Profile& profile) {
  if (profile.Proxies) {
    for (const model::Proxy& p : *profile.Proxies) {
      if (p.ID != ref) continue;
      if (!p.Label.empty()) return p.Label;
      return fmt::format("{} {}", base::joinHostPort(p.Host, std::to_string(p.Port)),
                         upperASCII(p.Type));
    }
  }
  if (profile.Groups) {
    for (const model::Group& g : *profile.Groups) {
      if (g.ID == ref) return g.Name;
    }
  }
  return std::string(ref);
}

ConnInfo connInfo(std::string_view network, const Request& request, const decision& d) {
  ConnInfo row;
  row.Network = std::string(network);
  row.Inbound = request.Inbound;
  row.App = displayName(d.input);
  if (row.App.empty() && request.Inbound == "lan" && request.Src.isValid()) {
    // Another device's connections are shown by its address.
    row.App = request.Src.addr().unmap().toString();
  }
  row.PID = d.input.PID;
  row.Path = d.input.Path;
  row.Bundle = d.input.Bundle;
  row.User = d.input.User;
  row.Host = d.input.Host;
  if (d.input.IP.isValid()) row.IP = d.input.IP.toString();
  row.Port = request.Port;
  row.Sniffed = request.Sniffed;
  if (d.rule) {
    row.Rule = d.rule->Name;
    row.RuleID = d.rule->ID;
    row.Action = d.rule->Action.Type;
  }
  row.Via = d.via;
  return row;
}

std::string targetString(const matchInput& input) {
  std::string host = input.Host;
  if (host.empty() && input.IP.isValid()) host = input.IP.toString();
  return base::joinHostPort(host, std::to_string(input.Port));
}

bool Engine::notOwner(const Request& request, const AppInfo& app,
                      const model::Profile& profile) const {
  if (profile.Options.OtherUsers || !deps_.IsOwner || request.Inbound == "lan") return false;
  // A TUN connection whose process cannot be found counts as another account's; on the
  // local proxy port it counts as the owner's.
  if (app.PID == 0) return request.Inbound == "tun";
  return !deps_.IsOwner(app);
}

std::string Engine::dnsModeFor(std::string_view host) const { return dnsModeFor(*state(), host); }

std::string Engine::dnsModeFor(const State& st, std::string_view host) const {
  if (host.empty() || dnsModeOf(st) == "local") return "local";
  // Without onlyListed the listed names are resolved locally and all others remotely; with
  // it only the listed names are resolved remotely.
  const bool listed = st.dnsList && st.dnsList->Match(host, Addr());
  return st.profile->DNS.OnlyListed == listed ? "remote" : "local";
}

Task<Result<std::vector<Addr>>> Engine::resolve(base::Call call, std::string host) {
  if (std::optional<std::vector<Addr>> cached = resolveC_.get(host)) co_return std::move(*cached);
  if (!deps_.Resolver) co_return base::fail("no local resolver");
  ResolverPtr resolver = deps_.Resolver;
  auto [limited, cancel] = call.withTimeout(kResolveTimeout);
  Result<std::vector<Addr>> found = co_await limited.bound(resolver->LookupIP(limited, host));
  cancel();
  if (!found) co_return found;
  resolveC_.put(host, *found);
  for (const Addr& a : *found) pdns_.put(a, host);
  co_return found;
}

Task<std::pair<std::string, Addr>> Engine::proxyDst(base::Call call, const decision& d) {
  // Copied before the first suspension: the caller's decision need not outlive it.
  const std::string host = d.input.Host;
  const Addr addr = d.input.IP;
  if (!host.empty() && d.dns == "remote") co_return std::make_pair(host, Addr());
  if (addr.isValid()) co_return std::make_pair(addr.toString(), addr);
  if (host.empty()) co_return std::make_pair(std::string(), Addr());
  Result<std::vector<Addr>> found = co_await resolve(call, host);
  if (!found || found->empty()) co_return std::make_pair(host, Addr());
  const Addr first = found->front();
  co_return std::make_pair(first.toString(), first);
}

Task<decision> Engine::decide(base::Call call, Request request) {
  // The owning process; another device's clients are never looked up.
  AppInfo app;
  if (deps_.Lookup && request.Src.isValid() && request.Inbound != "lan") {
    // Answered here when the lookup knows it at once (what it keeps of the applications
    // that connected before): a hop to the blocking pool and back costs more than that.
    std::optional<Result<AppInfo>> found;
    if (deps_.LookupAtOnce) found = deps_.LookupAtOnce(request.Network, request.Src, request.Local);
    if (!found) {
      // The full lookup reads kernel tables and process files: it runs on the blocking pool.
      auto lookup = [fn = deps_.Lookup, network = request.Network, src = request.Src,
                     local = request.Local] { return fn(network, src, local); };
      found = co_await base::blocking(call, std::move(lookup));
    }
    if (*found) app = std::move(**found);
  }
  std::string_view rawHost = request.Host;
  if (rawHost.ends_with('.')) rawHost.remove_suffix(1);
  std::string host = base::toLowerUnicode(rawHost);
  Addr address = request.IP.unmap();

  // Everything read from the state in force comes from this one snapshot.
  const std::shared_ptr<const State> st = state();

  // A placeholder never takes part in matching or dialling: it stands for its name.
  if (address.isValid() && st->fake && st->fake->Contains(address)) {
    if (host.empty()) {
      if (std::optional<std::string> name = st->fake->Name(address)) host = std::move(*name);
    }
    address = Addr();
  } else if (host.empty() && address.isValid()) {
    if (std::optional<std::string> name = pdns_.get(address)) host = std::move(*name);
  }
  // A host written as an address is the address.
  if (!host.empty()) {
    if (Result<Addr> literal = base::parseAddr(host)) {
      address = literal->unmap();
      host.clear();
    }
  }

  decision d;
  d.profile = st->profile;
  static_cast<AppInfo&>(d.input) = std::move(app);
  d.input.Host = std::move(host);
  d.input.IP = std::move(address);
  d.input.Port = request.Port;
  d.input.Network = request.Network;
  d.input.SSID = ssid();

  const model::Profile& profile = *st->profile;
  const bool other = notOwner(request, d.input, profile);
  if (other || (st->exclApp && !st->exclApp->empty() && appsMatch(*st->exclApp, d.input)) ||
      (st->exclHst && st->exclHst->Match(d.input.Host, d.input.IP))) {
    d.rule = other ? otherUserRule() : excludedRule();
    d.dns = "local";
    d.untracked = true;
    co_return d;
  }

  const std::string mode = dnsModeFor(*st, d.input.Host);
  if (!d.input.IP.isValid() && !d.input.Host.empty() && mode == "local" &&
      needsAddrs(*st->matcher)) {
    // A failure is ignored: matching goes on without an address.
    Result<std::vector<Addr>> found = co_await resolve(call, d.input.Host);
    if (found && !found->empty()) d.input.IP = found->front().unmap();
  }
  const model::Rule& rule = st->matcher->Find(d.input);
  // Shares the compiled rules' ownership, so the rule outlives a profile change.
  d.rule = std::shared_ptr<const model::Rule>(st->matcher, &rule);
  d.dns = rule.DNS.empty() ? mode : rule.DNS;
  if (rule.Action.Type == "proxy") d.via = nameOfRef(rule.Action.Ref, profile);
  co_return d;
}

}  // namespace orvo::proxy::core
