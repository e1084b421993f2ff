// The engine's callbacks: the process lookup (over this test's own sockets), the
// application list, and the import and export hooks.
#include "proxy/service/adapters.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/platform.hpp"
#include "internal/procinfo/procinfo.hpp"

namespace orvo::proxy::service {
namespace {

namespace asio = boost::asio;
namespace procinfo = internal::procinfo;

// Builds a process record with a fixed parent 1, user and UID, and the name "n<pid>", so the tests
// can check which fields appOfLookup copies.
procinfo::Info info(int64_t pid, std::string path, std::string appPath = "",
                    std::string bundle = "") {
  procinfo::Info i;
  i.PID = pid;
  i.PPID = 1;
  i.Path = std::move(path);
  i.Name = "n" + std::to_string(pid);
  i.User = "alice";
  i.UID = 501;
  i.AppPath = std::move(appPath);
  i.Bundle = std::move(bundle);
  return i;
}

TEST(AppOfLookup, ErrorsAndAncestors) {
  int asked = 0;
  // The fake counts its calls, checks it is asked for kMaxAncestors, and returns ten ancestors
  // with pids pid+1 to pid+10, more than are kept.
  auto ancestors = [&](int64_t pid, int n) {
    ++asked;
    EXPECT_EQ(n, kMaxAncestors);
    std::vector<procinfo::Info> out;
    for (int i = 1; i <= 10; ++i) out.push_back(info(pid + i, "/bin/p" + std::to_string(i)));
    return out;
  };
  // No process id: the lookup's error, nothing else asked.
  procinfo::Lookup none{procinfo::Info{}, procinfo::ErrNotFound()};
  auto r = appOfLookup(none, ancestors);
  ASSERT_FALSE(r);
  // The lookup's own error comes back, matched by base::is.
  EXPECT_TRUE(base::is(r.error(), procinfo::ErrNotFound()));
  EXPECT_EQ(asked, 0);

  // An error that came with a process id is dropped; fields copied, ancestors capped.
  procinfo::Lookup gone{info(40, "/Applications/Safari.app/Contents/MacOS/Safari",
                             "/Applications/Safari.app", "com.apple.Safari"),
                        base::Error::New("process exited")};
  auto app = appOfLookup(gone, ancestors);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(app->PID, 40);
  EXPECT_EQ(app->Name, "n40");
  EXPECT_EQ(app->Path, "/Applications/Safari.app/Contents/MacOS/Safari");
  EXPECT_EQ(app->AppPath, "/Applications/Safari.app");
  EXPECT_EQ(app->Bundle, "com.apple.Safari");
  EXPECT_EQ(app->User, "alice");
  // Of the ten ancestors only eight are kept, nearest first: p1 at index 0 through p8 at index 7.
  ASSERT_EQ(app->Ancestors.size(), 8u);
  EXPECT_EQ(app->Ancestors[0].PID, 41);  // nearest parent first
  EXPECT_EQ(app->Ancestors[7].Path, "/bin/p8");
  // Ancestors carry no ancestors of their own.
  EXPECT_TRUE(app->Ancestors[0].Ancestors.empty());
}

TEST(LookupApp, OwnSocketsByTable) {
  asio::io_context io;
  // Port 0 lets the system pick a free loopback port for a real connection owned by this process.
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acc.local_endpoint());
  asio::ip::tcp::socket server = acc.accept();
  // Turns an asio endpoint into the base::AddrPort that the lookups take.
  auto ap = [](const auto& ep) {
    return base::AddrPort(base::Addr::fromAsio(ep.address()), ep.port());
  };

  // The client's local and remote ends identify this test process.
  auto tcp = lookupApp("tcp", ap(client.local_endpoint()), ap(client.remote_endpoint()));
  ASSERT_TRUE(tcp) << tcp.error().message();
  EXPECT_EQ(tcp->PID, ::getpid());
  ASSERT_FALSE(tcp->Ancestors.empty());
  // The first ancestor is this process's parent.
  EXPECT_EQ(tcp->Ancestors[0].PID, ::getppid());
  EXPECT_LE(tcp->Ancestors.size(), 8u);
  // Known at once now, as the lookup gave it (Linux asks for one socket alone; elsewhere
  // the socket table is read whole, never at once).
  auto again = lookupAppAtOnce("tcp", ap(client.local_endpoint()), ap(client.remote_endpoint()));
  if (base::kPlatform == "linux") {
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->PID, tcp->PID);
    EXPECT_EQ((*again)->Path, tcp->Path);
    EXPECT_EQ((*again)->User, tcp->User);
    ASSERT_EQ((*again)->Ancestors.size(), tcp->Ancestors.size());
    for (size_t i = 0; i < tcp->Ancestors.size(); ++i) {
      EXPECT_EQ((*again)->Ancestors[i].PID, tcp->Ancestors[i].PID);
      EXPECT_EQ((*again)->Ancestors[i].Path, tcp->Ancestors[i].Path);
    }
  } else {
    EXPECT_FALSE(again);
  }

  // A bound UDP socket that has no far end, so the remote address is left empty.
  asio::ip::udp::socket udp(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto found = lookupApp("udp", ap(udp.local_endpoint()), base::AddrPort());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->PID, ::getpid());
  // Only "udp" exactly asks the UDP table: no TCP socket has that port.
  auto upper = lookupApp("UDP", ap(udp.local_endpoint()), base::AddrPort());
  EXPECT_FALSE(upper);
  // A socket with no far end is told by the socket tables only, never at once.
  EXPECT_FALSE(lookupAppAtOnce("udp", ap(udp.local_endpoint()), base::AddrPort()));
}

// Keys are the lower-cased bundle path, else the lower-cased executable path; the first process
// with each key is kept.
TEST(DistinctApps, KeyedByBundleElsePathInLowerCase) {
  const std::vector<procinfo::Info> list = {
      info(10, "/Applications/Safari.app/Contents/MacOS/Safari", "/Applications/Safari.app",
           "com.apple.Safari"),
      info(11, "/applications/SAFARI.app/Contents/MacOS/Helper", "/applications/SAFARI.app",
           "com.apple.Safari.helper"),  // the same bundle path in another case
      info(12, "/usr/bin/curl", "/usr/bin/curl"),
      info(13, "/USR/BIN/CURL", ""),  // no bundle path: the executable path
      info(14, "", ""),               // neither: left out
      info(15, "/usr/bin/ssh", "/usr/bin/ssh"),
  };
  std::vector<int64_t> pids;
  for (const auto& a : distinctApps(list)) {
    pids.push_back(a.PID);
    EXPECT_TRUE(a.Ancestors.empty());
  }
  // 11 folds into 10 by its bundle path, even with another bundle id; 13 folds into 12 by its
  // executable path; 14 has neither path and is dropped.
  EXPECT_EQ(pids, (std::vector<int64_t>{10, 12, 15}));
}

TEST(ImportHooks, Labels) {
  // Labels match exactly: "PPX" in capitals and unknown kinds come back as given.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ppx", "Proxifier profile (.ppx)"},
      {"clash", "Clash / mihomo configuration"},
      {"links", "Proxy list or share links"},
      {"surge", "Surge / Shadowrocket configuration"},
      {"ruleset", "Rule list"},
      {"singbox", "sing-box configuration"},
      {"velmora", "Orvo Proxy Manager profile"},
      {"unknown", "unknown"},
      {"PPX", "PPX"},
  };
  for (const auto& [kind, label] : cases) EXPECT_EQ(formatLabel(kind), label) << kind;
}

TEST(ImportHooks, ImportTakesTheFilesLastElement) {
  // The profile takes its name from the file name without directory or extension.
  auto r = importFile("socks5://192.0.2.1:1080\n", "/Users/a/Downloads/My proxies.txt");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Format, "Proxy list or share links");
  EXPECT_EQ(r->Profile.Name, "My proxies");
  ASSERT_TRUE(r->Profile.Proxies);
  ASSERT_EQ(r->Profile.Proxies->size(), 1u);
  EXPECT_EQ((*r->Profile.Proxies)[0].Host, "192.0.2.1");

  // Empty content gives no profile.
  auto bad = importFile("", "empty.txt");
  ASSERT_FALSE(bad);
}

TEST(ImportHooks, ExportFormatsComparedWithCase) {
  const model::Profile p;
  struct Case {
    std::string_view format, platform, want;
  };
  // Format names match exactly, and an unknown one is repeated in the error; "ppx" rejects a
  // platform it does not know.
  const Case cases[] = {
      {"ppx", "linux", "ppx: unknown platform \"linux\" (use Windows or MacOSX)"},
      {"PPX", "", "unknown export format PPX"},
      {"Clash", "", "unknown export format Clash"},
      {"", "", "unknown export format "},
  };
  for (const auto& c : cases) {
    auto r = exportProfile(p, c.format, c.platform);
    ASSERT_FALSE(r) << c.format;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // "ppx" writes for Windows unless a platform is named.
  for (const auto& [platform, root] :
       {std::pair<std::string_view, std::string_view>{"", "platform=\"Windows\""},
        {"macOS", "platform=\"MacOSX\""}}) {
    // An empty platform writes for Windows; "macOS" writes for MacOSX.
    auto r = exportProfile(p, "ppx", platform);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NE(r->Data.find(root), std::string::npos) << platform;
  }
  // "clash" passes on the exporter's warnings, and its writer's failure as the error.
  model::Profile q;
  // Proxies is optional and is created before adding the record.
  q.Proxies.emplace();
  q.Proxies->emplace_back();
  q.Proxies->back().ID = "p1";
  q.Proxies->back().Label = "Old";
  q.Proxies->back().Type = "socks4";
  q.Proxies->back().Host = "192.0.2.1";
  q.Proxies->back().Port = 1080;
  auto clash = exportProfile(q, "clash", "");
  ASSERT_TRUE(clash) << clash.error().message();
  // Even a profile without rules gets a final catch-all MATCH,DIRECT rule.
  EXPECT_NE(clash->Data.find("rules:\n  - MATCH,DIRECT\n"), std::string::npos) << clash->Data;
  // The SOCKS4 proxy is left out, with a warning that names it by its Label.
  EXPECT_EQ(clash->Warnings, std::vector<std::string>{
                                 "proxy Old was not exported: Clash/mihomo has no SOCKS4 proxies"});
  q.Proxies->front().Type = "socks5";
  // The byte 0xff is not valid UTF-8, so the writer fails on the name.
  q.Proxies->front().Label = "bad \xff";
  auto bad = exportProfile(q, "clash", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "clash: the value of \"name\" is not valid UTF-8");
  core::Hooks hooks;
  setAdapterHooks(hooks);
  EXPECT_TRUE(hooks.Import && hooks.Export && hooks.Processes);
  ASSERT_TRUE(hooks.Merge);
  // The merge keeps the current Default rule and only passes on its warnings.
  model::Profile current;
  model::Rule def;
  def.ID = "r-default";
  def.Name = "Default";
  def.Enabled = true;
  def.Default = true;
  def.Action.Type = "direct";
  current.Rules = {def};
  model::Profile imported;
  model::Proxy px;
  px.ID = "p1";
  px.Type = "socks5";
  px.Host = "10.0.0.1";
  px.Port = 1080;
  imported.Proxies = {px};
  // The imported profile's default rule blocks instead.
  model::Rule blockAll = def;
  blockAll.Action.Type = "block";
  imported.Rules = {blockAll};
  auto [merged, mergeWarnings] = hooks.Merge(current, imported);
  EXPECT_TRUE(mergeWarnings.empty());
  ASSERT_EQ(merged.Proxies->size(), 1u);
  // The last rule keeps the current default's direct action, not the imported block, while the
  // imported proxy is still added.
  EXPECT_EQ(merged.Rules->back().Action.Type, "direct");
  // The process hook lists running apps, which is never empty while the test runs.
  auto apps = hooks.Processes();
  ASSERT_TRUE(apps) << apps.error().message();
  EXPECT_FALSE(apps->empty());
}

TEST(ParseListHook, ProxiesWithFreshIdsAndNumberedWarnings) {
  // The comment line gives no warning, line numbers count from 1, and a bare host:port becomes
  // SOCKS5.
  auto [proxies, warnings] =
      parseList("# my list\n1.2.3.4:1080\nnot a proxy line at all\nhttp://h.example:3128\n");
  ASSERT_EQ(proxies.size(), 2u);
  // Ids are handed out as p1, p2 in list order, skipping the bad line.
  EXPECT_EQ(proxies[0].ID, "p1");
  EXPECT_EQ(proxies[0].Type, "socks5");
  EXPECT_EQ(proxies[1].ID, "p2");
  EXPECT_EQ(proxies[1].Host, "h.example");
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0].substr(0, 8), "line 3: ");
  EXPECT_TRUE(warnings[0].ends_with("; it was skipped")) << warnings[0];
}

TEST(ParseListHook, TooLargeGivesNoProxiesAndOneWarning) {
  // One byte over 20 MiB; the input starts with a valid line but is refused whole.
  std::string big(20 * 1024 * 1024 + 1, 'a');
  big.replace(0, 13, "1.2.3.4:1080\n");
  auto [proxies, warnings] = parseList(big);
  EXPECT_TRUE(proxies.empty());
  EXPECT_EQ(warnings, std::vector<std::string>{"the file is larger than 20 MB"});
}

}  // namespace
}  // namespace orvo::proxy::service
