/*
 * Answers the engine's DNS queries. A wire query is decoded, and a name that is resolved through
 * the proxy gets an address from the state's placeholder pool. Any other query goes to the local
 * resolver, and the reply is packed again. HandleDNS runs handleDNS under catchFault, so a fault
 * becomes errInternal. answer reads one state snapshot for the whole query and records the
 * resolver's answers in pdns_, which lets decide turn an address back into its name. LookupExplain
 * makes the same choice for one name and returns it as an Explanation.
 */
#include "proxy/core/dns.hpp"

#include <utility>

#include "base/text.hpp"
#include "proxy/core/engine.hpp"

namespace orvo::proxy::core {

namespace dns = base::dns;
using base::Addr;
using base::Result;
using base::Task;

namespace {

constexpr std::string_view kReverse4 = ".in-addr.arpa";
constexpr std::string_view kReverse6 = ".ip6.arpa";

// The labels of s between dots, or fewer than want when there are more.
std::vector<std::string_view> labels(std::string_view s, size_t want) {
  std::vector<std::string_view> out;
  out.reserve(want);
  // Collects at most want+1 labels. With "a.b.c.d.e.f" and want 4 it gathers five, stops and
  // returns none, so each caller must still check that the count is exactly want.
  while (out.size() <= want) {
    const size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
  // Reached only when more than want+1 labels exist.
  return {};
}

bool hexDigit(std::string_view label) {
  if (label.size() != 1) return false;
  const char c = label[0];
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

dns::Message emptyReply(const dns::Message& query) {
  dns::Message r;
  r.header.id = query.header.id;
  r.header.response = true;
  r.header.opcode = query.header.opcode;
  // Recursion-desired and checking-disabled are copied only for a standard query; other opcodes
  // leave them unset.
  if (query.header.opcode == dns::kOpcodeQuery) {
    r.header.recursionDesired = query.header.recursionDesired;
    r.header.checkingDisabled = query.header.checkingDisabled;
  }
  r.header.recursionAvailable = true;
  // Only the first question is echoed; answer refuses any query that does not have exactly one.
  if (!query.questions.empty()) r.questions.push_back(query.questions.front());
  return r;
}

dns::Message refuse(const dns::Message& query, uint8_t rcode) {
  dns::Message r = emptyReply(query);
  r.header.rcode = rcode;
  return r;
}

dns::Message placeholderReply(const dns::Message& query, const Addr& addr) {
  dns::Message r = emptyReply(query);
  // The caller must pass a query with a question: answer calls this only after checking there is
  // exactly one.
  r.answers.push_back(dns::addressRecord(query.questions.front().name, kPlaceholderTTL, addr));
  return r;
}

std::optional<Addr> ptrAddr(std::string_view name) {
  if (name.size() > kReverse4.size() && name.ends_with(kReverse4)) {
    std::vector<std::string_view> parts = labels(name.substr(0, name.size() - kReverse4.size()), 4);
    if (parts.size() != 4) return std::nullopt;
    std::string text;
    for (size_t i = parts.size(); i-- > 0;) {
      text += parts[i];
      if (i > 0) text += '.';
    }
    Result<Addr> a = base::parseAddr(text);
    if (!a || !a->is4()) return std::nullopt;
    return *a;
  }
  if (name.size() > kReverse6.size() && name.ends_with(kReverse6)) {
    std::vector<std::string_view> parts = labels(name.substr(0, name.size() - kReverse6.size()), 32);
    if (parts.size() != 32) return std::nullopt;
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
      // One nibble a label: anything else would read as some other text of an address.
      if (!hexDigit(parts[parts.size() - 1 - i])) return std::nullopt;
      // The 32 nibbles, read from the last label back, form eight groups of four hex digits joined
      // by ":".
      if (i > 0 && i % 4 == 0) text += ':';
      text += parts[parts.size() - 1 - i];
    }
    Result<Addr> a = base::parseAddr(text);
    if (!a) return std::nullopt;
    return *a;
  }
  return std::nullopt;
}

bool isCanaryName(std::string_view name) {
  if (!name.ends_with(kCanaryName)) return false;
  // The name must equal kCanaryName or end with "." followed by it, so a longer label that merely
  // ends in those characters does not match.
  return name.size() == kCanaryName.size() || name[name.size() - kCanaryName.size() - 1] == '.';
}

// ---- Engine: DNS answering ----

Task<Result<std::vector<uint8_t>>> Engine::HandleDNS(base::Call call, std::vector<uint8_t> query) {
  // Starts as a failure so that a fault before handleDNS sets it still yields an error.
  Result<std::vector<uint8_t>> out = base::fail(errInternal());
  const bool faulted =
      co_await catchFault(std::string("DNS"), handleDNS(std::move(call), std::move(query), out));
  if (faulted) co_return base::fail(errInternal());
  co_return out;
}

Task<void> Engine::handleDNS(base::Call call, std::vector<uint8_t> bytes,
                             Result<std::vector<uint8_t>>& out) {
  Result<dns::Message> query = dns::unpack(bytes);
  if (!query) {
    out = base::fail(query.error());
    co_return;
  }
  dns::Message reply = co_await answer(std::move(call), std::move(*query));
  out = dns::pack(reply);
}

Task<dns::Message> Engine::answer(base::Call call, dns::Message query) {
  // Zero or several questions are answered with a format error.
  if (query.questions.size() != 1) co_return core::refuse(query, dns::kRcodeFormatError);
  const uint16_t type = query.questions.front().type;
  const std::string name = dns::queryName(query.questions.front().name);
  // The pool and the settings of the profile in force now; a change from here on is seen by
  // the next query.
  const std::shared_ptr<const State> st = state();
  const model::DNS& settings = st->profile->DNS;

  // Reverse lookups of placeholders never leave this computer.
  if (type == dns::kTypePTR) {
    // A PTR name that is not a reverse name, or whose address is outside the pool, falls through
    // to the checks below.
    if (std::optional<Addr> a = ptrAddr(name); a && st->fake->Contains(*a)) {
      co_return core::refuse(query, dns::kRcodeNameError);
    }
  }
  if (settings.LeakProtection && isCanaryName(name)) {
    co_return core::refuse(query, dns::kRcodeNameError);
  }
  const bool blockIPv6 = settings.IPv6 == "block";
  // The names that are always resolved locally skip the placeholder branch even in remote mode.
  if (dnsModeFor(*st, name) == "remote" && !alwaysLocalNames().Match(name, Addr())) {
    switch (type) {
      case dns::kTypeA: {
        const Addr a = st->fake->Lookup(name, false);
        // An empty pool answer leaves a reply with no records: the name exists but has no address
        // here.
        dns::Message reply = a.isValid() ? placeholderReply(query, a) : emptyReply(query);
        logDNS(name, "proxy");
        co_return reply;
      }
      case dns::kTypeAAAA: {
        if (blockIPv6) co_return emptyReply(query);
        const Addr a = st->fake->Lookup(name, true);
        co_return a.isValid() ? placeholderReply(query, a) : emptyReply(query);
      }
      // These record types are answered empty for proxied names.
      case dns::kTypeSVCB:
      case dns::kTypeHTTPS:
        co_return emptyReply(query);
      default:
        // Without BlockNonAddress, other record types of a proxied name go to the local resolver
        // below.
        if (settings.BlockNonAddress) co_return core::refuse(query, dns::kRcodeRefused);
        break;
    }
  }
  // IPv6 blocking also empties AAAA answers for locally resolved names.
  if (type == dns::kTypeAAAA && blockIPv6) co_return emptyReply(query);

  if (!deps_.Resolver) co_return core::refuse(query, dns::kRcodeServerFailure);
  ResolverPtr resolver = deps_.Resolver;
  auto [limited, cancel] = call.withTimeout(kExchangeTimeout);
  Result<dns::Message> got = co_await limited.bound(resolver->Exchange(limited, query));
  cancel();
  if (!got) co_return core::refuse(query, dns::kRcodeServerFailure);
  // The reply carries the client's id whatever id the exchange used.
  got->header.id = query.header.id;
  // Recorded under the name asked, so that the addresses at the end of a CNAME chain lead
  // back to it.
  for (const dns::Record& r : got->answers) {
    if (const Addr a = r.address(); a.isValid()) pdns_.put(a, name);
  }
  // Only address queries resolved here are logged; placeholder A answers are logged as "proxy"
  // above.
  if (type == dns::kTypeA || type == dns::kTypeAAAA) logDNS(name, "DNS");
  co_return std::move(*got);
}

void Engine::logDNS(std::string_view name, std::string_view how) {
  // Checked first so that no text is built while verbose logging is off.
  if (!log_.Enabled("verbose")) return;
  std::string text;
  text.reserve(name.size() + 3 + how.size());
  text.append(name).append(" : ").append(how);
  log_.Add("verbose", "", text);
}

Task<Explanation> Engine::LookupExplain(base::Call call, std::string name) {
  std::string_view trimmed = base::trimSpaceUnicode(name);
  if (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  Explanation out;
  out.Name = base::toLowerUnicode(trimmed);
  const std::shared_ptr<const State> st = state();
  out.Mode = dnsModeOf(*st);
  // Checked in the same order as answer: always-local names win over remote mode.
  if (alwaysLocalNames().Match(out.Name, Addr())) {
    out.How = "local (always resolved on this computer)";
  } else if (dnsModeFor(*st, out.Name) == "remote") {
    out.How = "through the proxy";
    // The text of the invalid address ("invalid IP") when the pool has none to give.
    out.Placeholder = st->fake->Lookup(out.Name, false).toString();
    co_return out;
  } else {
    out.How = "local";
  }
  // resolve answers from its cache when it can and otherwise asks the local resolver under its
  // timeout. On success it fills pdns_.
  Result<std::vector<Addr>> found = co_await resolve(std::move(call), out.Name);
  if (!found) {
    out.Error = found.error().message();
    co_return out;
  }
  std::vector<std::string> texts;
  texts.reserve(found->size());
  for (const Addr& a : *found) texts.push_back(a.toString());
  out.Addresses = std::move(texts);
  co_return out;
}

}  // namespace orvo::proxy::core
