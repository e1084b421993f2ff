// The refresh of rule sets and subscriptions without a network: when a source is due, what
// messages show of an address, the subscription edit, and the updates, the control methods
// and the schedule over a download function the test plays.
#include "proxy/service/refresh.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/memory_pipe.hpp"
#include "base/sync.hpp"
#include "proxy/service/quiet_outs.hpp"
#include "proxy/service/service.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/model_builders.hpp"
#include "support/source_tree.hpp"
#include "support/sysnet_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace orvo::proxy::service {
namespace {

using base::Call;
using base::Result;
using base::Status;
using base::Task;
using namespace std::chrono_literals;

std::string refreshFixture(const std::string& name) {
  std::ifstream in(testing::sourceDir() / "tests/proxy/service/testdata/refresh" / name,
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Rows with an updated time that is empty, unparsable or the zero time are due. Otherwise a source
// is due once now minus updated reaches interval hours, and an interval of 0 or below counts as
// 24. For example, 09:00 on the 30th is 23 h before now, so it is not due, while 08:00 is 24 h and
// due. 09:00+02:00 is 07:00Z, one hour back, so it is due with interval 1. A future time is never
// due.
TEST(RefreshDue, ByUpdatedAndInterval) {
  const base::Time now = *base::parseRFC3339("2026-01-31T08:00:00Z");
  struct Case {
    std::string name;
    std::string updated;
    int64_t interval;
    bool want;
  };
  const std::vector<Case> cases = {
      {"never updated", "", 0, true},
      {"garbage", "yesterday", 5, true},
      {"zero time", "0001-01-01T00:00:00Z", 24, true},
      {"interval 0 at 23 h", "2026-01-30T09:00:00Z", 0, false},
      {"interval 0 at 24 h", "2026-01-30T08:00:00Z", 0, true},
      {"negative interval at 24 h", "2026-01-30T08:00:00Z", -3, true},
      {"interval 2 at 1 h 59 min", "2026-01-31T06:01:00Z", 2, false},
      {"interval 2 at 2 h", "2026-01-31T06:00:00Z", 2, true},
      {"an offset counts", "2026-01-31T09:00:00+02:00", 1, true},
      {"in the future", "2026-02-01T08:00:00Z", 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(due(c.updated, c.interval, now), c.want) << c.name;
  }
}

// The scheme is lowercased, while the host keeps its case and the port is kept as written, even
// 99999. User info, path, query and fragment are dropped. A non-numeric port, a bad escape, a
// missing host or a missing scheme gives "the address".
TEST(RefreshRedactURL, SchemeAndHostOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://u:p@h:8443/x?t=1", "https://h:8443"},
      {"http://example.com/rules.txt#frag", "http://example.com"},
      {"HTTP://Example.com/a", "http://Example.com"},
      {"https://[2001:db8::1]:443/x", "https://[2001:db8::1]:443"},
      {"http://user@host", "http://host"},
      {"https://h:99999/x", "https://h:99999"},
      {"https://h:port/x", "the address"},
      {"http://%zz/x", "the address"},
      {"/just/a/path", "the address"},
      {"", "the address"},
      {"ftp://", "the address"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactURL(in), want) << in;
}

// ---- the subscription edit ----

model::Proxy proxyOf(std::string id, std::string host, int64_t port, std::string type,
                     std::string label, std::string imported) {
  // Imported marks the source; the tests expect "sub:S" on every proxy the subscription S brought
  // and "" on the user's own.
  model::Proxy p = testing::proxyRecord(std::move(id), std::move(type), std::move(host), port);
  p.Label = std::move(label);
  p.Imported = std::move(imported);
  return p;
}

model::Member memberOf(std::string ref, bool enabled) {
  model::Member m;
  m.Ref = std::move(ref);
  m.Enabled = enabled;
  return m;
}

// The profile every row starts from: the subscription "S" brought S-1 (A) and S-2 (B); the
// user's own proxy "mine" stands beside them. Group G lists mine, S-1 and S-2 (disabled);
// group H lists S-2 and a member that names nothing. Rule r1 sends to S-2, r2 to group G.
model::Profile editBase() {
  // S-2's label "  B " and r1's notes "  to B" carry blanks so that the edit's trimming shows in
  // the results.
  model::Profile p;
  p.Proxies = std::vector<model::Proxy>{
      proxyOf("mine", "10.9.9.9", 1080, "socks5", "Mine", ""),
      proxyOf("S-1", "a.example", 1080, "socks5", "A", "sub:S"),
      proxyOf("S-2", "b.example", 1080, "socks5", "  B ", "sub:S"),
  };
  model::Group g;
  g.ID = "G";
  g.Members = std::vector<model::Member>{memberOf("mine", true), memberOf("S-1", true),
                                         memberOf("S-2", false)};
  model::Group h;
  h.ID = "H";
  // H also names a group, G, and a reference that names nothing; both show what the edit keeps and
  // drops in groups.
  h.Members = std::vector<model::Member>{memberOf("S-2", true), memberOf("ghost", true),
                                         memberOf("G", true)};
  p.Groups = std::vector<model::Group>{g, h};
  model::Rule r1;
  r1.ID = "r1";
  r1.Action.Type = "proxy";
  r1.Action.Ref = "S-2";
  r1.Notes = "  to B";
  model::Rule r2;
  r2.ID = "r2";
  r2.Action.Type = "proxy";
  r2.Action.Ref = "G";
  p.Rules = std::vector<model::Rule>{r1, r2};
  model::Subscription s;
  s.ID = "S";
  s.URL = "https://sub.example/list";
  s.Group = "G";
  // The old tag "old" lets the not-modified test confirm that the tag is left alone.
  s.ETag = "old";
  p.Subscriptions = std::vector<model::Subscription>{s};
  return p;
}

std::vector<std::string> idsOf(const model::Profile& p) {
  std::vector<std::string> out;
  for (const auto& x : *p.Proxies) out.push_back(x.ID);
  return out;
}

// Disabled members get " (off)", so the rows can check that an id which survives keeps its enabled
// flag.
std::vector<std::string> membersOf(const model::Profile& p, const std::string& group) {
  std::vector<std::string> out;
  for (const auto& g : *p.Groups) {
    if (g.ID != group) continue;
    for (const auto& m : *g.Members) out.push_back(m.Ref + (m.Enabled ? "" : " (off)"));
  }
  return out;
}

// In the first row, A at a.example:1080 socks5 keeps S-1 by its host, port and type. C gets S-3,
// because S-2 was used before. S-2 leaves G and H, and H also loses "ghost". r1, which pointed at
// S-2, becomes a block with an empty ref, its notes trimmed and the reason appended. In the second
// row, B.Example still matches b.example, and the new order S-2, S-1 follows the fresh list.
TEST(RefreshSubscriptionEdit, KeepsIdsGroupsAndRules) {
  const std::string left = "to B (its proxy left the subscription; set a new action)";
  struct Case {
    std::string name;
    std::vector<model::Proxy> fresh;
    std::vector<std::string> ids;  // all proxies, in order
    std::vector<std::string> g;    // group G's members
    std::vector<std::string> h;    // group H's members
    // Joined as "type|ref|notes" so one comparison covers all three.
    std::string r1;                // r1's action type, ref and notes
  };
  const std::vector<Case> cases = {
      {"S-1 comes back and a new server gets S-3, not S-2",
       {proxyOf("", "a.example", 1080, "socks5", "A", ""),
        proxyOf("", "c.example", 1080, "socks5", "C", "")},
       {"mine", "S-1", "S-3"},
       {"mine", "S-1", "S-3"},
       {"G"},
       "block||" + left},
      {"new labels and a new order keep the ids by key",
       {proxyOf("", "B.Example", 1080, "socks5", "Bee", ""),
        proxyOf("", "a.example", 1080, "socks5", "Ay", "")},
       {"mine", "S-2", "S-1"},
       {"mine", "S-2 (off)", "S-1"},
       {"S-2", "G"},
       "proxy|S-2|  to B"},
      {"a moved server keeps its id by its unique label",
       {proxyOf("", "a2.example", 2080, "socks5", " A", ""),
        proxyOf("", "b.example", 1080, "socks5", "B", "")},
       {"mine", "S-1", "S-2"},
       {"mine", "S-1", "S-2 (off)"},
       {"S-2", "G"},
       "proxy|S-2|  to B"},
      {"a key match wins over a label match",
       {proxyOf("", "x.example", 1080, "socks5", "A", ""),
        proxyOf("", "a.example", 1080, "socks5", "Z", "")},
       {"mine", "S-3", "S-1"},
       {"mine", "S-3", "S-1"},
       {"G"},
       "block||" + left},
      {"the type is part of the key as written",
       {proxyOf("", "a.example", 1080, "SOCKS5", "Other", "")},
       {"mine", "S-3"},
       {"mine", "S-3"},
       {"G"},
       "block||" + left},
      {"the counter goes on past the previous ids",
       {proxyOf("", "c.example", 1, "http", "", ""), proxyOf("", "d.example", 2, "http", "", "")},
       {"mine", "S-3", "S-4"},
       {"mine", "S-3", "S-4"},
       {"G"},
       "block||" + left},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Profile p = editBase();
    subscriptionUpdate u;
    u.id = "S";
    u.url = "https://sub.example/list";
    u.etag = "new";
    u.updated = "2026-01-31T08:00:00Z";
    u.fresh = c.fresh;
    // The update carries the id and the url; the edit only applies when both match the stored
    // subscription, as the last test shows.
    ASSERT_TRUE(editSubscription(p, u));
    EXPECT_EQ(idsOf(p), c.ids);
    EXPECT_EQ(membersOf(p, "G"), c.g);
    EXPECT_EQ(membersOf(p, "H"), c.h);
    const auto& r1 = (*p.Rules)[0];
    EXPECT_EQ(r1.Action.Type + "|" + r1.Action.Ref + "|" + r1.Notes, c.r1);
    const auto& r2 = (*p.Rules)[1];
    EXPECT_EQ(r2.Action.Type + "|" + r2.Action.Ref, "proxy|G");
    // A full update stores the new time and tag, and every proxy except the user's own is tagged
    // with the subscription.
    EXPECT_EQ((*p.Subscriptions)[0].Updated, "2026-01-31T08:00:00Z");
    EXPECT_EQ((*p.Subscriptions)[0].ETag, "new");
    for (const auto& x : *p.Proxies) {
      EXPECT_EQ(x.Imported, x.ID == "mine" ? "" : "sub:S") << x.ID;
    }
  }
}

// Both old labels trim to "Twin", so a label no longer picks one and moved.example gets a new id.
// b.example keeps S-2 by its key. S-3 is a user's proxy and S-4 a group, so the counter skips both
// and gives S-5. The user's proxies stay first and the subscription's follow in fresh order.
TEST(RefreshSubscriptionEdit, SharedLabelsAndTakenIdsAreNotMatched) {
  model::Profile p = editBase();
  // Both previous proxies bear the label "Twin"; a user's proxy already holds "S-3" and a
  // group "S-4".
  (*p.Proxies)[1].Label = "Twin";
  (*p.Proxies)[2].Label = "Twin ";
  p.Proxies->push_back(proxyOf("S-3", "10.8.8.8", 1, "socks5", "", ""));
  model::Group g4;
  g4.ID = "S-4";
  p.Groups->push_back(g4);
  subscriptionUpdate u;
  u.id = "S";
  u.url = "https://sub.example/list";
  u.fresh = {proxyOf("", "moved.example", 9, "socks5", "Twin", ""),
             proxyOf("", "b.example", 1080, "socks5", "", "")};
  ASSERT_TRUE(editSubscription(p, u));
  EXPECT_EQ(idsOf(p), (std::vector<std::string>{"mine", "S-3", "S-5", "S-2"}));
}

// A not-modified answer leaves the profile byte for byte as it was except for Updated; the tag
// stays "old".
TEST(RefreshSubscriptionEdit, NotModifiedAndVanishedSources) {
  subscriptionUpdate u;
  u.id = "S";
  u.url = "https://sub.example/list";
  u.etag = "old";
  u.updated = "2026-01-31T08:00:00Z";
  u.notModified = true;
  model::Profile p = editBase();
  ASSERT_TRUE(editSubscription(p, u));
  model::Profile want = editBase();
  (*want.Subscriptions)[0].Updated = "2026-01-31T08:00:00Z";
  EXPECT_EQ(base::json::encode(p).value(), base::json::encode(want).value());

  // The address changed while the download ran: nothing is stored under the new one.
  u.notModified = false;
  // A changed url no longer finds the subscription, so the edit fails and stores nothing.
  u.url = "https://sub.example/other";
  u.fresh = {proxyOf("", "c.example", 1, "http", "", "")};
  p = editBase();
  Status st = editSubscription(p, u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no such subscription");
}

// ---- the updates over a download the test plays ----

// A download function that answers from a table by URL and records what it was asked.
// A URL in `held` waits until it is released or its call ends.
struct PlayedFetch {
  struct Answer {
    std::string content;
    std::string etag;
    bool notModified = false;
    // A non-empty error makes the download fail with exactly this message.
    std::string error;
  };
  // Guards answers, asked and held, which the test thread reads while downloads run on the io
  // context.
  std::mutex mu;
  std::map<std::string, Answer> answers;
  std::vector<std::string> asked;  // "url etag"
  std::set<std::string> held;
  // Starts with no permits; each release() lets one held download through.
  base::AsyncSemaphore release{0};

  size_t count() {
    std::lock_guard lock(mu);
    return asked.size();
  }
  FetchFn fn() {
    return [this](Call call, std::string url, std::string etag) {
      return play(this, std::move(call), std::move(url), std::move(etag));
    };
  }
  // An unknown URL inserts an empty Answer through operator[], so it succeeds with empty content
  // and no tag.
  static Task<Result<downloaded>> play(PlayedFetch* self, Call call, std::string url,
                                       std::string etag) {
    Answer a;
    bool hold = false;
    {
      std::lock_guard lock(self->mu);
      self->asked.push_back(url + " " + etag);
      a = self->answers[url];
      hold = self->held.contains(url);
    }
    if (hold) {
      // The wait is bound to the call, so a cancelled call or a teardown ends it with the call's
      // error instead of a permit.
      auto permit = co_await call.bound(self->release.acquire());
      if (!permit) co_return base::fail(permit.error());
      permit->consume();
    }
    if (!a.error.empty()) co_return base::fail(a.error);
    downloaded d;
    d.content = a.content;
    // A not-modified answer echoes the tag that was sent, as a server would.
    d.etag = a.notModified ? etag : a.etag;
    d.notModified = a.notModified;
    co_return d;
  }
};

// Waits until its call ends and never calls back, so no network change ever reaches the service.
Task<void> quietWatch(Call call, base::Duration, std::function<Task<void>(Network)>) {
  (void)co_await call.wait();
}

class RefreshTest : public ::testing::Test {
 protected:
  // PROXY_DATA points the fake host's data directory into the temporary directory. The outbounds
  // factory yields QuietOuts and the fetcher is the played fetch. The server's log lines are
  // collected under logMu.
  RefreshTest() {
    fake.env["PROXY_DATA"] = dir.file("data");
    options.place.Spec.Label = "com.example.orvo.refresh";
    options.place.Root = dir.path();
    options.place.System = host;
    options.outbounds = [](const model::Profile&,
                           const outbound::BasePtr&) -> Result<core::OutboundsPtr> {
      return std::make_shared<testing::QuietOuts>();
    };
    options.watchNetwork = quietWatch;
    options.fetcher = fetch.fn();
    server = rpc::NewServer([this](std::string_view line) {
      std::lock_guard lock(logMu);
      log.emplace_back(line);
    });
  }
  ~RefreshTest() override {
    // Only a started service is torn down; a test that does it itself resets sv first.
    if (sv) runTask(sv->teardown());
  }

  template <class T>
  T runTask(Task<T> t) {
    return testing::runTask(io, std::move(t));
  }
  // Setup runs as a child, then the row's edit is applied through UpdateProfile, which only sees
  // the change succeed.
  void start(std::function<void(model::Profile&)> edit) {
    auto made = runTask(service::Setup(Call::background(), server, Mode::Child, options));
    ASSERT_TRUE(testing::succeeded(made));
    sv = *made;
    auto change = [edit](model::Profile& p) {
      edit(p);
      return base::ok();
    };
    ASSERT_TRUE(runTask(sv->eng->UpdateProfile(change)));
  }
  std::vector<std::string> lines(std::string_view prefix) {
    std::lock_guard lock(logMu);
    std::vector<std::string> out;
    for (const auto& l : log) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  // One request over a trusted control connection: its answer; the events that came
  // before it are kept in events.
  nlohmann::json request(const std::string& line) {
    auto [ours, theirs] = base::memoryPipe(io.get_executor());
    asio::co_spawn(io, server->ServeConn(theirs, theirs, theirs, true), asio::detached);
    auto exchange = [](std::shared_ptr<base::MemoryPipeEnd> s,
                       std::string out) -> Task<std::vector<std::string>> {
      std::string text = out + "\n";
      std::vector<std::string> got;
      if (!co_await s->writeAll(asio::buffer(text))) co_return got;
      std::string pending;
      char buf[4096];
      for (;;) {
        auto n = co_await s->readSome(asio::buffer(buf));
        if (!n) break;
        pending.append(buf, *n);
        size_t nl = 0;
        bool answered = false;
        while ((nl = pending.find('\n')) != std::string::npos) {
          got.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
          // The answer is the first line that mentions "id"; lines before it are events, and
          // reading stops there.
          answered = answered || got.back().find("\"id\"") != std::string::npos;
        }
        if (answered) break;
      }
      s->close();
      co_return got;
    };
    std::vector<std::string> got = runTask(exchange(ours, line));
    nlohmann::json answer;
    for (const auto& l : got) {
      // Parsing without exceptions: a line that fails to parse has no "event" key, so it becomes
      // the answer.
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.contains("event")) {
        events.push_back(j);
      } else {
        answer = j;
      }
    }
    return answer;
  }
  model::RuleSet ruleSet(const std::string& id) {
    model::Profile p = sv->eng->Profile();
    for (const auto& r : *p.RuleSets) {
      if (r.ID == id) return r;
    }
    ADD_FAILURE() << "no rule set " << id;
    return {};
  }

  asio::io_context io{1};
  testing::TempDir dir;
  testing::FakeHost fake{"linux"};
  std::shared_ptr<const sysnet::Host> host = std::make_shared<const sysnet::Host>(fake.host());
  PlayedFetch fetch;
  Options options;
  std::shared_ptr<rpc::Server> server;
  std::shared_ptr<Service> sv;
  std::mutex logMu;
  std::vector<std::string> log;
  std::vector<nlohmann::json> events;
};

model::RuleSet ruleSetOf(std::string id, std::string url, std::string etag) {
  model::RuleSet r;
  r.ID = std::move(id);
  r.Name = "Set " + r.ID;
  r.URL = std::move(url);
  r.ETag = std::move(etag);
  return r;
}

// The fixture gives three entries, stored joined by newlines with the tag and hash of the
// download. Updated is RFC 3339 in UTC without fractions, so it has 20 characters.
TEST_F(RefreshTest, RuleSetFullThenNotModified) {
  testing::ManualClock clock;
  const std::string url = "http://rules.example/domains.txt";
  fetch.answers[url] = {refreshFixture("domains.txt"), "\"v1\"", false, ""};
  start([&](model::Profile& p) {
    p.RuleSets = std::vector<model::RuleSet>{ruleSetOf("r", url, "\"v0\"")};
  });

  auto first = runTask(updateRuleSet(sv, Call::background(), "r", false));
  ASSERT_TRUE(testing::succeeded(first));
  EXPECT_TRUE(first->Updated);
  EXPECT_EQ(first->Entries, 3);
  model::RuleSet r = ruleSet("r");
  EXPECT_EQ(r.Entries, "+.example.com\nexact.example.org\n+.wild.example.net");
  EXPECT_EQ(r.ETag, "\"v1\"");
  EXPECT_EQ(r.SHA256, "f4c358f49cfdb4adc4351cffca43f3a2d79372e77cbcd4f8d74337bfcfc5e22d");
  ASSERT_TRUE(base::parseRFC3339(r.Updated));
  EXPECT_TRUE(r.Updated.ends_with("Z"));
  EXPECT_EQ(r.Updated.size(), 20u);

  // The server says nothing changed: only the time moves.
  fetch.answers[url] = {"", "", true, ""};
  // Moving the clock 5 s makes the second stamp strictly later, which the comparison at 1105
  // needs.
  clock.advance(5s);
  auto second = runTask(updateRuleSet(sv, Call::background(), "r", false));
  ASSERT_TRUE(testing::succeeded(second));
  EXPECT_FALSE(second->Updated);
  EXPECT_EQ(second->Entries, 3);
  EXPECT_TRUE(second->Warnings.empty());
  model::RuleSet after = ruleSet("r");
  EXPECT_EQ(after.Entries, r.Entries);
  EXPECT_EQ(after.SHA256, r.SHA256);
  EXPECT_EQ(after.ETag, r.ETag);
  EXPECT_GT(*base::parseRFC3339(after.Updated), *base::parseRFC3339(r.Updated));
  EXPECT_EQ(fetch.asked, (std::vector<std::string>{url + " \"v0\"", url + " \"v1\""}));
  // The info line is logged for the not-modified update too, with the count it keeps.
  EXPECT_EQ(lines("[info] rule set r updated"),
            (std::vector<std::string>{"[info] rule set r updated (3 entries)",
                                      "[info] rule set r updated (3 entries)"}));
}

// An unknown id, a set without an address and a failed download each return an error; the failed
// set keeps its entries and has no Updated stamp.
TEST_F(RefreshTest, RuleSetFailuresChangeNothing) {
  fetch.answers["http://x/empty"] = {refreshFixture("empty.txt"), "", false, ""};
  fetch.answers["http://x/down"] = {"", "", false, "download from http://x failed: refused"};
  start([](model::Profile& p) {
    model::RuleSet bare = ruleSetOf("bare", "", "");
    model::RuleSet down = ruleSetOf("down", "http://x/down", "");
    down.Entries = "kept.example";
    model::RuleSet empty = ruleSetOf("empty", "http://x/empty", "");
    empty.Entries = "old.example";
    p.RuleSets = std::vector<model::RuleSet>{bare, down, empty};
  });
  struct Case {
    std::string id;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"nope", "no such rule set"},
           {"bare", "this rule set has no address to update from"},
           {"down", "download from http://x failed: refused"},
       }) {
    auto r = runTask(updateRuleSet(sv, Call::background(), c.id, false));
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(ruleSet("down").Entries, "kept.example");
  EXPECT_EQ(ruleSet("down").Updated, "");

  // A list with nothing in it stores an empty list.
  auto r = runTask(updateRuleSet(sv, Call::background(), "empty", true));
  ASSERT_TRUE(testing::succeeded(r));
  EXPECT_EQ(r->Entries, 0);
  EXPECT_EQ(ruleSet("empty").Entries, "");
  EXPECT_NE(ruleSet("empty").Updated, "");
}

TEST_F(RefreshTest, SubscriptionFormatsAndFailures) {
  struct Case {
    std::string file;
    std::vector<std::string> hosts;  // the new proxies' host:port:type, or the error
  };
  const std::vector<Case> cases = {
      {"links.b64", {"10.0.0.1:1080:socks5", "10.0.0.2:1080:socks5"}},
      {"hostport.txt", {"10.0.1.1:1080:socks5", "10.0.1.2:1081:socks5"}},
      {"none.html", {"the subscription contains no proxies this app can use"}},
      {"domains.txt", {"the subscription contains no proxies this app can use"}},
  };
  // Each answer gives only content, so no tag comes back; the subscription ids are the file names.
  for (const auto& c : cases) fetch.answers["http://s/" + c.file] = {refreshFixture(c.file)};
  start([&](model::Profile& p) {
    p.Subscriptions.emplace();
    for (const auto& c : cases) {
      model::Subscription s;
      s.ID = c.file;
      s.URL = "http://s/" + c.file;
      p.Subscriptions->push_back(s);
    }
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string before = base::json::encode(sv->eng->Profile()).value();
    auto r = runTask(updateSubscription(sv, Call::background(), c.file, false));
    std::vector<std::string> got;
    if (!r) {
      got.push_back(r.error().message());
      // A failed update leaves the profile byte for byte as it was.
      EXPECT_EQ(base::json::encode(sv->eng->Profile()).value(), before);
      continue;
    }
    EXPECT_TRUE(r->Updated);
    EXPECT_EQ(r->Proxies, static_cast<int64_t>(c.hosts.size()));
    model::Profile now = sv->eng->Profile();
    for (const auto& x : *now.Proxies) {
      if (x.Imported == "sub:" + c.file) {
        got.push_back(fmt::format("{}:{}:{}", x.Host, x.Port, x.Type));
      }
    }
    EXPECT_EQ(got, c.hosts);
  }
  // Subscription updates log nothing under the rule set prefix.
  EXPECT_TRUE(lines("[info] rule set").empty());
}

TEST_F(RefreshTest, SubscriptionThatTurnsVerificationOffIsKeptWithAWarning) {
  fetch.answers["http://s/t"] = {
      "trojan://secret@t.example:443?allowInsecure=1#Lax\n"
      "trojan://secret@u.example:443#Strict\n"};
  start([](model::Profile& p) {
    model::Subscription s;
    s.ID = "t";
    s.URL = "http://s/t";
    p.Subscriptions = std::vector<model::Subscription>{s};
  });
  auto r = runTask(updateSubscription(sv, Call::background(), "t", false));
  ASSERT_TRUE(testing::succeeded(r));
  EXPECT_EQ(r->Proxies, 2);
  // The lax proxy is stored with Insecure on, and the warning names it by its label; ids follow
  // the "<subscription>-<n>" pattern, here t-1.
  EXPECT_EQ(r->Warnings, std::vector<std::string>{
                             "proxy \"Lax\": the subscription turns certificate verification off "
                             "for it"});
  auto proxies = *sv->eng->Profile().Proxies;
  ASSERT_EQ(proxies.size(), 2u);
  EXPECT_EQ(proxies[0].ID, "t-1");
  ASSERT_TRUE(proxies[0].TLS);
  EXPECT_TRUE(proxies[0].TLS->Insecure);
}

TEST_F(RefreshTest, ControlMethodsForceAndAnswerFailures) {
  const std::string url = "http://rules.example/clash.yaml";
  fetch.answers[url] = {refreshFixture("clash.yaml"), "\"c1\""};
  fetch.answers["http://s/h"] = {refreshFixture("hostport.txt")};
  start([&](model::Profile& p) {
    model::RuleSet r = ruleSetOf("c", url, "\"c0\"");
    r.Format = "clash-domain";
    p.RuleSets = std::vector<model::RuleSet>{r};
    model::Subscription s;
    s.ID = "h";
    s.URL = "http://s/h";
    s.ETag = "\"h0\"";
    p.Subscriptions = std::vector<model::Subscription>{s};
  });
  auto a = request(R"({"id":1,"method":"rulesets.update","params":{"id":"c"}})");
  EXPECT_EQ(a["result"], nlohmann::json::parse(R"({"updated":true,"entries":2,"warnings":[]})"))
      << a.dump();
  EXPECT_EQ(ruleSet("c").Entries, "+.clash.example.com\nexact.clash.example.org");
  // The key is written "iD" and later "ID"; the rows show that the params key is matched in any
  // case.
  auto b = request(R"({"id":2,"method":"subscriptions.update","params":{"iD":"h"}})");
  EXPECT_EQ(b["result"]["proxies"], 2) << b.dump();
  EXPECT_EQ(b["result"]["updated"], true);
  // Each update announced the profile it made.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "profile");
  EXPECT_EQ(events[1]["event"], "profile");
  // Forced: no entity tag went out.
  EXPECT_EQ(fetch.asked, (std::vector<std::string>{url + " ", "http://s/h "}));

  const size_t warnings = lines("[warn]").size();
  // An unknown id, params that are an array and missing params all answer with a no-such error.
  // The check at 1255 shows that none of them logs a warning.
  for (const std::string& line : {
           std::string(R"({"id":3,"method":"rulesets.update","params":{"ID":"missing"}})"),
           std::string(R"({"id":4,"method":"rulesets.update","params":[1,2]})"),
           std::string(R"({"id":5,"method":"subscriptions.update"})"),
       }) {
    auto e = request(line);
    ASSERT_TRUE(e.contains("error")) << e.dump();
    std::string text = e["error"].dump();
    EXPECT_TRUE(text.find("no such rule set") != std::string::npos ||
                text.find("no such subscription") != std::string::npos)
        << text;
  }
  EXPECT_EQ(lines("[warn]").size(), warnings);
}

// The first check comes at 90 s. It covers only the due sources: r was never updated and s has no
// stamp. fresh was stamped at start and manual has no address. Both failures are logged by name.
// Ticks then fall every ten minutes from the start: 10 min minus 91 s later nothing runs, one
// second after that r and s run again, since they never succeeded.
TEST_F(RefreshTest, ScheduleChecksAt90sThenEveryTenMinutes) {
  testing::ManualClock clock;
  fetch.answers["http://x/r"] = {"", "", false, "boom"};
  fetch.answers["http://x/s"] = {"", "", false, "bang"};
  start([](model::Profile& p) {
    model::RuleSet fresh = ruleSetOf("fresh", "http://x/fresh", "");
    fresh.Updated = base::formatRFC3339(base::wallNow());
    p.RuleSets = std::vector<model::RuleSet>{ruleSetOf("r", "http://x/r", "e"), fresh,
                                             ruleSetOf("manual", "", "")};
    model::Subscription s;
    s.ID = "s";
    s.Name = "Provider";
    s.URL = "http://x/s";
    p.Subscriptions = std::vector<model::Subscription>{s};
  });
  // Lets the service reach its timers before the clock moves.
  runTask(testing::settle());
  clock.advance(89s);
  runTask(testing::settle());
  EXPECT_EQ(fetch.count(), 0u);
  clock.advance(1s);
  ASSERT_TRUE(testing::waitUntil(io, [&] { return lines("[warn] subscription").size() == 1; }));
  // Only the sources that are due, the stored tag sent along.
  EXPECT_EQ(fetch.asked, (std::vector<std::string>{"http://x/r e", "http://x/s "}));
  EXPECT_EQ(lines("[warn]"), (std::vector<std::string>{"[warn] rule set \"Set r\": boom",
                                                       "[warn] subscription \"Provider\": bang"}));
  clock.advance(10min - 90s - 1s);
  runTask(testing::settle());
  EXPECT_EQ(fetch.count(), 2u);
  clock.advance(1s);
  ASSERT_TRUE(testing::waitUntil(io, [&] { return fetch.count() == 4; }));
  clock.advance(10min);
  ASSERT_TRUE(testing::waitUntil(io, [&] { return fetch.count() == 6; }));
}

// The first check hangs past the ticks at 10 and 20 minutes. After release, one catch-up check
// runs, and settle(50) shows that no second one follows. The clock then stands at 21 min 30 s, so
// 8 min later nothing runs and 30 s more reach the 30-minute tick.
TEST_F(RefreshTest, StuckCheckDelaysTheNextAndNeverDoublesIt) {
  testing::ManualClock clock;
  fetch.answers["http://x/r"] = {"", "", false, "boom"};
  fetch.held.insert("http://x/r");
  start([](model::Profile& p) {
    p.RuleSets = std::vector<model::RuleSet>{ruleSetOf("r", "http://x/r", "")};
  });
  runTask(testing::settle());
  clock.advance(90s);
  ASSERT_TRUE(testing::waitUntil(io, [&] { return fetch.count() == 1; }));
  // Ticks at 10 and 20 minutes come while the first check hangs.
  clock.advance(10min);
  runTask(testing::settle());
  clock.advance(10min);
  runTask(testing::settle());
  EXPECT_EQ(fetch.count(), 1u);
  // Once it ends, one check follows for the ticks that came meanwhile, and only one.
  fetch.held.clear();
  fetch.release.release();
  ASSERT_TRUE(testing::waitUntil(io, [&] { return fetch.count() == 2; }));
  runTask(testing::settle(50));
  EXPECT_EQ(fetch.count(), 2u);
  // The next tick keeps to the schedule: 30 minutes after start.
  clock.advance(8min);
  runTask(testing::settle());
  EXPECT_EQ(fetch.count(), 2u);
  clock.advance(30s);
  ASSERT_TRUE(testing::waitUntil(io, [&] { return fetch.count() == 3; }));
}

TEST_F(RefreshTest, TeardownEndsADownloadInProgress) {
  testing::ManualClock clock;
  fetch.held.insert("http://x/r");
  start([](model::Profile& p) {
    p.RuleSets = std::vector<model::RuleSet>{ruleSetOf("r", "http://x/r", "")};
  });
  runTask(testing::settle());
  clock.advance(90s);
  ASSERT_TRUE(testing::waitUntil(io, [&] { return fetch.count() == 1; }));
  // The teardown ends the held download's call, so play returns the call's error, which the
  // refresh does not log as a warning.
  runTask(sv->teardown());
  sv.reset();
  // Ended by the teardown, not failed: nothing is logged as a failure.
  EXPECT_TRUE(lines("[warn]").empty());
}

}  // namespace
}  // namespace orvo::proxy::service
