// The engine's DNS answers: placeholders for proxied names, the refusals and empty replies,
// queries passed to the resolver and what their answers leave behind, the reverse-name
// reader, the wire entry point with its errors and faults, and the explanation of a name.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/dns.hpp"
#include "proxy/core/dns.hpp"
#include "proxy/core/engine.hpp"
#include "proxy/core/engine_fakes.hpp"
#include "support/async_test.hpp"
#include "support/bytes.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::core {
namespace {

using namespace std::chrono_literals;
namespace dns = base::dns;
using base::Addr;
using testing::runTask;

// A query as a resolver library sends it: RD set, an EDNS record, id 0x1234.
dns::Message query(std::string_view name, uint16_t type) {
  // Every reply is checked against this id: 0x1234 must come back on local answers and on resolver
  // answers alike. The OPT record lets the tests tell whether the engine echoes EDNS on its own
  // replies (it must not) and forwards it untouched to the resolver.
  dns::Message q;
  q.header.id = 0x1234;
  q.header.recursionDesired = true;
  // The single IN question; parseName keeps the name's case and trailing dot, which the replies
  // are expected to preserve.
  q.questions.push_back({dns::parseName(name).value(), type, dns::kClassIN});
  q.additionals.push_back(dns::optRecord({.udpSize = 1232}));
  return q;
}

// Each test builds one or more engines over the same temporary folder and the same FakeResolver.
// The timeout tests move clock_ by hand instead of waiting in real time.
class DnsTest : public ::testing::Test {
 protected:
  // Remote mode is the baseline here: ordinary names get placeholder answers, while names such as
  // time.apple.com or printer.local still go to the local resolver.
  model::Profile profile() {
    model::Profile p = model::Defaults("Default");
    p.DNS.Mode = "remote";
    return p;
  }

  std::shared_ptr<Engine> make(model::Profile p, bool withResolver = true) {
    Deps d;
    if (withResolver) d.Resolver = resolver_;
    auto e = engineWith(dir_.path(), std::move(d), p);
    e->log().SetLevel("verbose");
    return e;
  }

  // The reply in short: its rcode, questions and answer records, placeholders named as such.
  static std::string summary(const Engine& e, const dns::Message& m) {
    // Built as one string so each case can state the whole reply in a single comparison; rcode and
    // types print as numbers (1 A, 28 AAAA, 12 PTR).
    std::string s = fmt::format("rcode {}", m.header.rcode);
    for (const dns::Question& q : m.questions) {
      s += fmt::format("; question {} {}", q.name.toString(), q.type);
    }
    for (const dns::Record& r : m.answers) {
      // Non-address records give an address that fails isValid, so the pool is only asked about
      // real addresses.
      const Addr a = r.address();
      std::string addr = a.toString();
      if (a.isValid() && e.fakePool()->Contains(a)) addr = a.is4() ? "placeholder4" : "placeholder6";
      s += fmt::format("; {} {} ttl {} {}", r.name.toString(), r.type, r.ttl, addr);
    }
    return s;
  }

  testing::ManualClock clock_;
  testing::TempDir dir_;
  boost::asio::io_context io_;
  // Shared by every engine a test makes; its exchanged list therefore has to be cleared before
  // each case.
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
};

TEST_F(DnsTest, AnswerTable) {
  struct Case {
    std::string what;
    dns::Message q;
    std::function<void(model::Profile&)> change;
    std::string reply;  // summary
    bool passed;        // the resolver was asked
    std::string log;    // the engine's log line, or ""
    bool withResolver = true;
  };
  // Leaves the remote-mode profile unchanged.
  auto none = [](model::Profile&) {};
  // Malformed queries: zero questions and two questions both get rcode 1. The two-question reply
  // echoes only the first question.
  dns::Message noQuestion = query("a.example", dns::kTypeA);
  noQuestion.questions.clear();
  dns::Message twoQuestions = query("a.example", dns::kTypeA);
  twoQuestions.questions.push_back({dns::parseName("b.example").value(), dns::kTypeA, dns::kClassIN});
  const std::string passedA = "rcode 0; question time.apple.com. 1; time.apple.com. 1 ttl 300 17.253.144.10";

  // Placeholder answers carry TTL 1. A placeholder's PTR gets NXDOMAIN locally, while other
  // reverse names go to the resolver. The canary and any name below it get rcode 3 only while leak
  // protection is on; "myuse-…" does not match, because matching is by whole labels.
  const Case cases[] = {
      {"no question", noQuestion, none, "rcode 1", false, ""},
      {"two questions", twoQuestions, none, "rcode 1; question a.example. 1", false, ""},
      {"proxied A keeps the owner as written", query("WwW.Example.COM.", dns::kTypeA), none,
       "rcode 0; question WwW.Example.COM. 1; WwW.Example.COM. 1 ttl 1 placeholder4", false,
       "verbose www.example.com : proxy"},
      {"proxied AAAA, ipv6 auto", query("www.example.com", dns::kTypeAAAA), none,
       "rcode 0; question www.example.com. 28; www.example.com. 28 ttl 1 placeholder6", false, ""},
      {"proxied AAAA, ipv6 block", query("www.example.com", dns::kTypeAAAA),
       [](model::Profile& p) { p.DNS.IPv6 = "block"; }, "rcode 0; question www.example.com. 28",
       false, ""},
      {"local AAAA, ipv6 block", query("printer.local", dns::kTypeAAAA),
       [](model::Profile& p) { p.DNS.IPv6 = "block"; }, "rcode 0; question printer.local. 28", false,
       ""},
      {"proxied SVCB", query("www.example.com", dns::kTypeSVCB), none,
       "rcode 0; question www.example.com. 64", false, ""},
      {"proxied HTTPS", query("www.example.com", dns::kTypeHTTPS), none,
       "rcode 0; question www.example.com. 65", false, ""},
      {"proxied MX, blockNonAddress", query("example.com", dns::kTypeMX),
       [](model::Profile& p) { p.DNS.BlockNonAddress = true; }, "rcode 5; question example.com. 15",
       false, ""},
      {"proxied MX passed on", query("example.com", dns::kTypeMX), none,
       "rcode 0; question example.com. 15; example.com. 1 ttl 300 17.253.144.10", true, ""},
      {"PTR of a placeholder", query("16.0.18.198.in-addr.arpa", dns::kTypePTR), none,
       "rcode 3; question 16.0.18.198.in-addr.arpa. 12", false, ""},
      {"PTR outside the ranges", query("1.2.0.192.in-addr.arpa", dns::kTypePTR), none,
       "rcode 0; question 1.2.0.192.in-addr.arpa. 12; 1.2.0.192.in-addr.arpa. 1 ttl 300 "
       "17.253.144.10",
       true, ""},
      {"canary, leak protection", query("use-application-dns.net", dns::kTypeA), none,
       "rcode 3; question use-application-dns.net. 1", false, ""},
      {"below the canary, leak protection", query("x.Use-Application-DNS.net.", dns::kTypeTXT), none,
       "rcode 3; question x.Use-Application-DNS.net. 16", false, ""},
      {"canary without leak protection", query("use-application-dns.net", dns::kTypeA),
       [](model::Profile& p) { p.DNS.LeakProtection = false; },
       "rcode 0; question use-application-dns.net. 1; use-application-dns.net. 1 ttl 1 placeholder4",
       false, "verbose use-application-dns.net : proxy"},
      {"a name that only ends like the canary", query("myuse-application-dns.net", dns::kTypeA), none,
       "rcode 0; question myuse-application-dns.net. 1; myuse-application-dns.net. 1 ttl 1 "
       "placeholder4",
       false, "verbose myuse-application-dns.net : proxy"},
      {"always local in remote mode", query("time.apple.com", dns::kTypeA), none, passedA, true,
       "verbose time.apple.com : DNS"},
      {"local mode", query("www.example.com", dns::kTypeA),
       [](model::Profile& p) { p.DNS.Mode = "local"; },
       "rcode 0; question www.example.com. 1; www.example.com. 1 ttl 300 17.253.144.10", true,
       "verbose www.example.com : DNS"},
      {"no resolver", query("time.apple.com", dns::kTypeA), none,
       "rcode 2; question time.apple.com. 1", false, "", false},
  };
  // A fresh engine per case, so neither pool state nor log lines carry over from one case to the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model::Profile p = profile();
    c.change(p);
    auto e = make(p, c.withResolver);
    // Cleared here because resolver_ outlives each engine.
    resolver_->exchanged.clear();
    dns::Message reply = runTask(io_, steps(e).answer(base::Call(), c.q));
    EXPECT_EQ(summary(*e, reply), c.reply);
    // Holds for passed-on queries too: FakeResolver answers under id 0x1234 ^ 0xffff = 0xedcb, so
    // the engine must put the query's id back.
    EXPECT_EQ(reply.header.id, 0x1234);
    EXPECT_TRUE(reply.header.response);
    // An ASSERT, so that front() below is only reached when a query was recorded.
    ASSERT_EQ(resolver_->exchanged.size(), c.passed ? 1u : 0u);
    if (c.passed) {
      // Passed on exactly as received, EDNS record and id included.
      EXPECT_EQ(resolver_->exchanged.front(), c.q);
      // FakeResolver sets AA; seeing it here shows the engine kept the resolver's header rather
      // than building its own.
      EXPECT_TRUE(reply.header.authoritative);  // the resolver's flags stay
    } else {
      // Replies the engine makes itself carry no EDNS record and always advertise recursion.
      EXPECT_TRUE(reply.additionals.empty());   // no EDNS echoed
      EXPECT_TRUE(reply.header.recursionAvailable);
    }
    // The whole log must match: at most the one verbose routing line, and no other line.
    std::vector<std::string> lines = logTexts(*e);
    EXPECT_EQ(lines, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
}

TEST_F(DnsTest, EmptyReplyForm) {
  dns::Message q = query("www.example.com", dns::kTypeA);
  q.header.checkingDisabled = true;
  q.header.authenticData = true;
  // The id, RD and CD are copied from the query; QR and RA are set; AD, AA and TC stay clear even
  // though the query set AD; the question is kept and every record section is empty.
  dns::Message r = emptyReply(q);
  EXPECT_EQ(r.header.id, 0x1234);
  EXPECT_TRUE(r.header.response && r.header.recursionDesired && r.header.checkingDisabled &&
              r.header.recursionAvailable);
  EXPECT_FALSE(r.header.authenticData || r.header.authoritative || r.header.truncated);
  EXPECT_EQ(r.questions, q.questions);
  EXPECT_TRUE(r.answers.empty() && r.authorities.empty() && r.additionals.empty());

  // Another opcode keeps its number but not the query's flags.
  q.header.opcode = 4;
  r = refuse(q, dns::kRcodeRefused);
  EXPECT_EQ(r.header.opcode, 4);
  EXPECT_EQ(r.header.rcode, dns::kRcodeRefused);
  EXPECT_FALSE(r.header.recursionDesired || r.header.checkingDisabled);
  EXPECT_TRUE(r.header.recursionAvailable);
}

TEST_F(DnsTest, PlaceholderStaysWithTheName) {
  auto e = make(profile());
  runTask(io_, [&]() -> Task<void> {
    dns::Message q = query("www.example.com", dns::kTypeA);
    dns::Message first = co_await steps(e).answer(base::Call(), q);
    CO_ASSERT_TRUE(first.answers.size() == 1);
    const Addr addr = first.answers.front().address();
    // The pool maps the address back to the name lowercased and without the trailing dot.
    EXPECT_EQ(e->fakePool()->Name(addr), "www.example.com");
    // Nine minutes is far past the answer's TTL of 1, yet the same name in other letter case still
    // receives the same address.
    clock_.advance(9min);
    q = query("WWW.example.com.", dns::kTypeA);
    dns::Message again = co_await steps(e).answer(base::Call(), q);
    CO_ASSERT_TRUE(again.answers.size() == 1);
    EXPECT_EQ(again.answers.front().address(), addr);
    // The owner name follows the query as written, not the stored lowercase form.
    EXPECT_EQ(again.answers.front().name.toString(), "WWW.example.com.");

    // "dns.explain" hands out the placeholder a later query gets.
    Explanation x = co_await e->LookupExplain(base::Call(), "  News.Example.ORG. ");
    EXPECT_EQ(x.How, "through the proxy");
    CO_ASSERT_TRUE(x.Placeholder.has_value());
    q = query("news.example.org", dns::kTypeA);
    dns::Message later = co_await steps(e).answer(base::Call(), q);
    CO_ASSERT_TRUE(later.answers.size() == 1);
    EXPECT_EQ(later.answers.front().address().toString(), *x.Placeholder);
  }());
}

TEST_F(DnsTest, PassedAnswerIsKeptAndRemembered) {
  // A CNAME chain under another id, NXDOMAIN-free, with the resolver's own flags.
  resolver_->reply = [](const dns::Message& q) {
    dns::Message r = q;
    r.header.id = 7;
    r.header.response = true;
    r.header.recursionAvailable = false;
    r.header.authenticData = true;
    const dns::Name target = dns::parseName("edge.cdn.test").value();
    dns::Record cname;
    cname.name = q.questions.front().name;
    cname.type = dns::kTypeCNAME;
    cname.ttl = 60;
    cname.data = dns::NameData{target};
    r.answers.push_back(cname);
    r.answers.push_back(dns::addressRecord(target, 20, base::parseAddr("203.0.113.7").value()));
    r.answers.push_back(dns::addressRecord(target, 20, base::parseAddr("2001:db8::7").value()));
    return r;
  };
  model::Profile p = profile();
  p.DNS.Mode = "local";
  auto e = make(p);
  dns::Message q = query("Shop.Example.NET.", dns::kTypeA);
  dns::Message reply = runTask(io_, steps(e).answer(base::Call(), q));
  // The same lambda on the same query gives the expected reply; only the id differs. RA false, AD
  // true and the CNAME chain must all survive unchanged.
  dns::Message want = resolver_->reply(q);
  want.header.id = 0x1234;
  EXPECT_EQ(reply, want);
  // Both addresses behind the CNAME are remembered under the asked name, lowercased and without
  // the dot, not under edge.cdn.test.
  EXPECT_EQ(steps(e).passive().get(base::parseAddr("203.0.113.7").value()), "shop.example.net");
  EXPECT_EQ(steps(e).passive().get(base::parseAddr("2001:db8::7").value()), "shop.example.net");

  // The resolver's own failure codes pass unchanged too.
  resolver_->reply = [](const dns::Message& asked) {
    // An NXDOMAIN under id 9; the engine passes the rcode through but restores 0x1234.
    dns::Message r = refuse(asked, dns::kRcodeNameError);
    r.header.id = 9;
    return r;
  };
  reply = runTask(io_, steps(e).answer(base::Call(), query("gone.example.net", dns::kTypeTXT)));
  EXPECT_EQ(reply.header.rcode, dns::kRcodeNameError);
  EXPECT_EQ(reply.header.id, 0x1234);
}

TEST_F(DnsTest, ResolverFailuresGiveServerFailure) {
  model::Profile p = profile();
  p.DNS.Mode = "local";
  auto e = make(p);

  // A resolver error becomes rcode 2 with only the question, with no fallback answer.
  resolver_->mode = FakeResolver::failing;
  dns::Message reply =
      runTask(io_, steps(e).answer(base::Call(), query("www.example.com", dns::kTypeA)));
  EXPECT_EQ(summary(*e, reply), "rcode 2; question www.example.com. 1");

  // The resolver gets six seconds, whatever the caller's call allows beyond that.
  resolver_->mode = FakeResolver::hanging;
  runTask(io_, [&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    const dns::Message q = query("slow.example", dns::kTypeA);
    // Background runs the answer concurrently; settle lets it reach the resolver's wait before the
    // clock moves.
    testing::Background<dns::Message> slow(ex, steps(e).answer(base::Call(), q));
    co_await testing::settle();
    // At 5999 ms the query is still open; the next millisecond reaches the six-second limit and
    // yields SERVFAIL.
    clock_.advance(5999ms);
    co_await testing::settle();
    EXPECT_FALSE(slow.done());
    clock_.advance(1ms);
    dns::Message r = co_await slow.result();
    EXPECT_EQ(summary(*e, r), "rcode 2; question slow.example. 1");

    // A shorter call of the caller ends it sooner.
    auto [call, cancel] = base::Call().withTimeout(2s);
    testing::Background<dns::Message> cut(ex, steps(e).answer(call, q));
    co_await testing::settle();
    clock_.advance(2s);
    r = co_await cut.result();
    EXPECT_EQ(r.header.rcode, dns::kRcodeServerFailure);
    cancel();
  }());
}

TEST_F(DnsTest, HandleDNSWire) {
  auto e = make(profile());
  // The engine's wire path: decode, answer as answer() does, encode. This placeholder answer
  // matches the one in AnswerTable.
  const std::vector<uint8_t> wire = dns::pack(query("WwW.Example.COM.", dns::kTypeA)).value();
  auto got = runTask(io_, e->HandleDNS(base::Call(), wire));
  ASSERT_TRUE(got) << got.error().message();
  dns::Message reply = dns::unpack(*got).value();
  EXPECT_EQ(summary(*e, reply),
            "rcode 0; question WwW.Example.COM. 1; WwW.Example.COM. 1 ttl 1 placeholder4");

  // Bytes that do not decode: the decoder's error, no answer.
  std::vector<uint8_t> cut(wire.begin(), wire.begin() + 20);
  got = runTask(io_, e->HandleDNS(base::Call(), cut));
  ASSERT_FALSE(got);
  // HandleDNS gives the decoder's error unchanged rather than a SERVFAIL reply.
  EXPECT_EQ(got.error().message(), dns::unpack(cut).error().message());

  // A fault while answering ends only that query, logged under "DNS".
  model::Profile p = profile();
  p.DNS.Mode = "local";
  e = make(p);
  // Exchange now throws logic_error("resolver fault"). HandleDNS turns it into errInternal and
  // writes one error line carrying that text.
  resolver_->mode = FakeResolver::faulting;
  got = runTask(io_, e->HandleDNS(base::Call(), wire));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), errInternal()));
  EXPECT_EQ(logTexts(*e), std::vector<std::string>{
                              "error internal error while handling a DNS connection (resolver "
                              "fault); that connection was closed"});
  // The same engine answers the next query, so the fault ended only the one query.
  resolver_->mode = FakeResolver::answer;
  got = runTask(io_, e->HandleDNS(base::Call(), wire));
  EXPECT_TRUE(got);
}

TEST(DnsPtrAddr, ReverseNames) {
  // Read from the right this gives 4321 0000 0001 0002 0003 0004 0567 89ab, which is the expected
  // 4321:0:1:2:3:4:567:89ab.
  const std::string nibbles = "b.a.9.8.7.6.5.0.4.0.0.0.3.0.0.0.2.0.0.0.1.0.0.0.0.0.0.0.1.2.3.4";
  // in-addr.arpa needs exactly four decimal labels, each from 0 to 255. ip6.arpa needs exactly 32
  // labels, each a single hex digit. Too few or too many labels, a two-character label, or a label
  // that is not a digit all give no address.
  struct Case {
    std::string name;
    std::string addr;  // "" for not found
  } cases[] = {
      {"16.0.18.198.in-addr.arpa", "198.18.0.16"},
      {"1.0.0.127.in-addr.arpa", "127.0.0.1"},
      {"0.18.198.in-addr.arpa", ""},
      {"5.16.0.18.198.in-addr.arpa", ""},
      {"256.0.18.198.in-addr.arpa", ""},
      {"x.0.18.198.in-addr.arpa", ""},
      {"in-addr.arpa", ""},
      {".in-addr.arpa", ""},
      {nibbles + ".ip6.arpa", "4321:0:1:2:3:4:567:89ab"},
      {nibbles.substr(2) + ".ip6.arpa", ""},
      {"c." + nibbles + ".ip6.arpa", ""},
      {"bb" + nibbles.substr(1) + ".ip6.arpa", ""},
      {"g" + nibbles.substr(1) + ".ip6.arpa", ""},
      {"ip6.arpa", ""},
      {"www.example.com", ""},
  };
  for (const Case& c : cases) {
    std::optional<Addr> a = ptrAddr(c.name);
    EXPECT_EQ(a ? a->toString() : "", c.addr) << c.name;
  }
}

TEST_F(DnsTest, LookupExplain) {
  // printer.local gets these two addresses; any other name resolves to the fallback 17.253.144.10.
  resolver_->answers["printer.local"] = {base::parseAddr("192.168.1.20").value(),
                                         base::parseAddr("fd00::20").value()};
  struct Case {
    std::string what;
    std::string mode;  // the profile's
    std::string name;
    std::string json;
    bool withResolver = true;
  } cases[] = {
      {"always local", "remote", " Printer.LOCAL. ",
       R"j({"addresses":["192.168.1.20","fd00::20"],"how":"local (always resolved on this computer)","mode":"remote","name":"printer.local"})j"},
      {"local mode", "local", "www.example.com",
       R"({"addresses":["17.253.144.10"],"how":"local","mode":"local","name":"www.example.com"})"},
      {"no resolver", "local", "www.example.com",
       R"({"error":"no local resolver","how":"local","mode":"local","name":"www.example.com"})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model::Profile p = profile();
    p.DNS.Mode = c.mode;
    auto e = make(p, c.withResolver);
    Explanation x = runTask(io_, e->LookupExplain(base::Call(), c.name));
    // Compared as serialized text, so both field names and key order are part of the expectation.
    // "error" replaces "addresses" when there is no resolver.
    EXPECT_EQ(rpc::Value(x).raw().text, c.json);
  }

  auto e = make(profile());
  Explanation x = runTask(io_, e->LookupExplain(base::Call(), "www.example.com"));
  // In remote mode an ordinary name is not looked up at all. The explanation carries the pool's
  // placeholder for it instead.
  const Addr placeholder = e->fakePool()->Lookup("www.example.com", false);
  EXPECT_EQ(rpc::Value(x).raw().text,
            fmt::format(R"({{"how":"through the proxy","mode":"remote","name":"www.example.com",)"
                        R"("placeholder":"{}"}})",
                        placeholder.toString()));
}

}  // namespace
}  // namespace orvo::proxy::core
