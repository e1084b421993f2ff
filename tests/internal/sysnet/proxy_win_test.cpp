// The Windows system proxy and the WinHTTP restore through a hand-built host whose Windows
// seam is a FakeWinAPI: the value operations of every mode and capture, the order and
// failures of a write, the snapshot state's JSON, and the journal round trip.
#include "internal/sysnet/proxy_win.hpp"

#include <gtest/gtest.h>

#include "internal/sysnet/errors.hpp"
#include "internal/sysnet/journal.hpp"
#include "internal/sysnet/proxy.hpp"
#include "internal/sysnet/snapshot.hpp"
#include "support/sysnet_fakes.hpp"
#include "support/temp_dir.hpp"

namespace orvo::internal::sysnet {
namespace {

using WinCall = testing::FakeWinAPI::Call;

// Success becomes an empty string so that expectations can compare a single message.
std::string winErrorText(const base::Status& st) { return st ? "" : st.error().message(); }

// The expected result has two parts: the registry ops, and the per-connection settings (flags,
// server, bypass, PAC URL).
winProxyWrite winWrite(std::vector<regOp> ops, uint32_t flags, std::string server = "",
                       std::string bypass = "", std::string pac = "") {
  return {std::move(ops), {flags, std::move(server), std::move(bypass), std::move(pac)}};
}

// PAC mode writes ProxyEnable 0 and the URL, and leaves ProxyServer and ProxyOverride untouched.
// Manual mode writes the server and the Windows bypass form, removes AutoConfigURL, writes
// ProxyEnable last and ignores the PAC URL. Off mode disables the proxy and removes only the URL.
// The flags are 5, 3 and 1 for these three modes.
TEST(WinProxy, OpsOfEachMode) {
  struct Case {
    std::string name;
    ProxyConfig cfg;
    winProxyWrite want;
  };
  // The server value prefixes each address with its scheme and joins them with ';', in HTTP,
  // HTTPS, SOCKS order.
  const std::string all = "http=127.0.0.1:8080;https=127.0.0.1:8443;socks=127.0.0.1:1080";
  const std::string bypass = "*.corp;10.*;[::1];<local>";
  std::vector<Case> cases = {
      {"pac leaves the server and bypass alone",
       {"pac", "127.0.0.1:8080", "", "", "http://127.0.0.1:9/proxy.pac", {"*.corp"}},
       winWrite({regOp::dword("ProxyEnable", 0),
                 regOp::text("AutoConfigURL", "http://127.0.0.1:9/proxy.pac")},
                5, "", "", "http://127.0.0.1:9/proxy.pac")},
      {"manual with every address",
       {"manual",
        "127.0.0.1:8080",
        "127.0.0.1:8443",
        "127.0.0.1:1080",
        "http://ignored",
        {"*.corp", "10.0.0.0/8", "::1", "<local>"}},
       winWrite({regOp::text("ProxyServer", all), regOp::text("ProxyOverride", bypass),
                 regOp::remove("AutoConfigURL"), regOp::dword("ProxyEnable", 1)},
                3, all, bypass)},
      {"manual with SOCKS alone",
       {"manual", "", "", "127.0.0.1:1080", "", {}},
       winWrite({regOp::text("ProxyServer", "socks=127.0.0.1:1080"),
                 regOp::text("ProxyOverride", "<local>"), regOp::remove("AutoConfigURL"),
                 regOp::dword("ProxyEnable", 1)},
                3, "socks=127.0.0.1:1080", "<local>")},
      {"off",
       {"off", "127.0.0.1:8080", "", "", "http://127.0.0.1:9/proxy.pac", {"*.corp"}},
       winWrite({regOp::dword("ProxyEnable", 0), regOp::remove("AutoConfigURL")}, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(winProxyOps(c.cfg), c.want);
    for (const auto& op : c.want.ops) {
      // Each op must do exactly one thing: delete a value, write a DWORD, or write a string.
      EXPECT_EQ(int(op.Delete) + int(op.DWord.has_value()) + int(op.String.has_value()), 1);
    }
  }
  // Empty addresses are skipped, so only the HTTP and SOCKS parts appear, and three empty
  // addresses give an empty value.
  EXPECT_EQ(winProxyServerValue("a:1", "", "c:3"), "http=a:1;socks=c:3");
  EXPECT_EQ(winProxyServerValue("", "", ""), "");
}

// Each of the four values is deleted if it was absent at capture and written back otherwise, empty
// strings included. ProxyEnable always comes last. Captured ConnFlags are used as they are.
// Without them, the cases fit 1, plus 2 when ProxyEnable is non-zero, plus 4 when a non-empty PAC
// URL was captured: 1, 5, 3 and 7 below.
TEST(WinProxy, RestoreOpsOfEachCapture) {
  struct Case {
    std::string name;
    winInetValues captured;
    winProxyWrite want;
  };
  std::vector<Case> cases = {
      {"nothing existed: all four deleted",
       {},
       winWrite({regOp::remove("ProxyServer"), regOp::remove("ProxyOverride"),
                 regOp::remove("AutoConfigURL"), regOp::remove("ProxyEnable")},
                1)},
      {"disabled with a PAC URL and no flags",
       {0, std::nullopt, std::nullopt, "http://wpad/wpad.dat", std::nullopt},
       winWrite(
           {regOp::remove("ProxyServer"), regOp::remove("ProxyOverride"),
            regOp::text("AutoConfigURL", "http://wpad/wpad.dat"), regOp::dword("ProxyEnable", 0)},
           5, "", "", "http://wpad/wpad.dat")},
      {"enabled server, empty values kept as empty",
       {1, "proxy.corp:3128", "", "", std::nullopt},
       winWrite({regOp::text("ProxyServer", "proxy.corp:3128"), regOp::text("ProxyOverride", ""),
                 regOp::text("AutoConfigURL", ""), regOp::dword("ProxyEnable", 1)},
                3, "proxy.corp:3128")},
      {"enabled with a PAC URL",
       {7, std::nullopt, "<local>", "http://wpad/wpad.dat", std::nullopt},
       winWrite(
           {regOp::remove("ProxyServer"), regOp::text("ProxyOverride", "<local>"),
            regOp::text("AutoConfigURL", "http://wpad/wpad.dat"), regOp::dword("ProxyEnable", 7)},
           7, "", "<local>", "http://wpad/wpad.dat")},
      {"captured flags win",
       {1, "proxy.corp:3128", std::nullopt, "http://wpad/wpad.dat", 9},
       winWrite(
           {regOp::text("ProxyServer", "proxy.corp:3128"), regOp::remove("ProxyOverride"),
            regOp::text("AutoConfigURL", "http://wpad/wpad.dat"), regOp::dword("ProxyEnable", 1)},
           9, "proxy.corp:3128", "", "http://wpad/wpad.dat")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(winRestoreOps(c.captured), c.want);
  }
}

// A value that exists with 0 or "" is written; one that did not exist is left out, and
// reads back as absent.
TEST(WinProxy, StateKeepsPresentZeroValues) {
  // The fields are ProxyEnable, ProxyServer, ProxyOverride, AutoConfigURL and ConnFlags. Only the
  // absent optionals are left out of the JSON.
  winInetValues v{0, "", std::nullopt, std::nullopt, 1};
  auto text = base::json::encode(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"proxyEnable":0,"proxyServer":"","connFlags":1})");
  winInetValues back;
  ASSERT_TRUE(base::json::decode(*text, back));
  // The round trip keeps the difference between a present zero or empty string and an absent
  // value, which the restore ops depend on.
  EXPECT_EQ(back, v);
  ASSERT_TRUE(base::json::encode(winInetValues{}));
  EXPECT_EQ(*base::json::encode(winInetValues{}), "{}");
}

// A Windows fake host whose FakeWinAPI, reached through fake.win, holds the registry values and
// logs each seam call.
class WinProxyTest : public ::testing::Test {
 protected:
  testing::FakeHost fake{"windows"};
  base::Call call = base::Call::background();
};

TEST_F(WinProxyTest, WriteOrderAndFailures) {
  // Off-mode ops are used because only the order and error handling of the write matter here.
  winProxyWrite w = winProxyOps({"off", "", "", "", "", {}});
  const std::vector<WinCall> full = {
      {"writeInetSettings", w.ops, {}}, {"setPerConnection", {}, w.perConn}, {"notifyInetChange"}};

  // The per-connection options failing changes nothing.
  fake.win->perConnErr = base::Error::New("no connection");
  // A failure of the per-connection options does not fail the write, and the notify step still
  // runs.
  EXPECT_TRUE(winWriteProxy(fake.host(), w));
  // takeCalls hands back the log, and its use between steps shows it starts afresh, so each step
  // is compared alone.
  EXPECT_EQ(fake.win->takeCalls(), full);

  // perConnErr stays set, but the notify failure is the one returned, wrapped with its step, after
  // all three calls.
  fake.win->notifyErr = base::Error::New("refused");
  EXPECT_EQ(winErrorText(winWriteProxy(fake.host(), w)),
            "sysnet: notify WinINet of the proxy change: refused");
  EXPECT_EQ(fake.win->takeCalls(), full);

  // A failed write of the values stops there.
  fake.win->writeErr = base::Error::New("access denied");
  EXPECT_EQ(winErrorText(winWriteProxy(fake.host(), w)),
            "sysnet: write Internet Settings: access denied");
  EXPECT_EQ(fake.win->takeCalls(), (std::vector<WinCall>{{"writeInetSettings", w.ops, {}}}));
}

// The seam of this build: capture and write fail, wrapping ErrNotSupported.
TEST_F(WinProxyTest, UnsupportedSeam) {
  Host h = fake.host();
  // Without the Windows seam, capture and write both fail with ErrNotSupported, wrapped in the
  // name of their step.
  h.win = nullptr;
  auto snap = CaptureSystemProxy(h, call);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(),
            "sysnet: read Internet Settings: sysnet: not supported on this system");
  EXPECT_TRUE(base::is(snap.error(), ErrNotSupported()));
  auto st = winWriteProxy(h, winProxyOps({"off", "", "", "", "", {}}));
  EXPECT_EQ(winErrorText(st),
            "sysnet: write Internet Settings: sysnet: not supported on this system");
  EXPECT_TRUE(base::is(st.error(), ErrNotSupported()));
  // A real host does get a seam, but its read fails in this build.
  EXPECT_NE(NewHost().win, nullptr);
  EXPECT_FALSE(NewHost().winapi().readInetSettings());
}

TEST_F(WinProxyTest, PrivilegesAndDispatch) {
  // On Windows, the privilege check refuses only a process running as the system.
  EXPECT_TRUE(proxyPrivileges(fake.host()));
  fake.system = true;
  auto st = proxyPrivileges(fake.host());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), ErrUserSession()));
  EXPECT_TRUE(
      st.error().message().starts_with("the Windows proxy lives in the user's HKCU; a service: "));
  fake.system = false;

  // The apply of a "wininet" capture does not read its state.
  Snapshot captured{"system-proxy", "windows", "wininet", {}, base::json::RawJSON{"[not json"}};
  ASSERT_TRUE(applySystemProxy(fake.host(), call, captured, {"off", "", "", "", "", {}}));
  EXPECT_EQ(fake.win->inet.ProxyEnable, 0u);
  // Its restore does, and says so when it cannot.
  EXPECT_TRUE(winErrorText(RestoreSystemProxy(fake.host(), call, captured))
                  .starts_with("sysnet: decode system-proxy/wininet snapshot: "));
}

// Set twice and restore through the journal: the record keeps the first capture, and the
// restore puts every value back as it was, the absent ones deleted.
TEST_F(WinProxyTest, JournalRoundTrip) {
  // The journal shares the fake host, so its set and restore drive fake.win.
  testing::TempDir dir;
  auto j = Journal::NewJournal(dir.file("journal.json"), std::make_shared<const Host>(fake.host()));
  const winInetValues before{0, "old.corp:3128", std::nullopt, "http://wpad/wpad.dat",
                             std::nullopt};
  // Values present before the set: ProxyEnable 0, a server and a PAC URL. ProxyOverride and
  // ConnFlags are absent.
  fake.win->inet = before;
  ProxyConfig cfg{"manual", "127.0.0.1:7890", "127.0.0.1:7890", "", "", {"*.local"}};
  ASSERT_TRUE(j->SetSystemProxy(call, cfg));
  winProxyWrite set = winProxyOps(cfg);
  // Identical HTTP and HTTPS addresses still give two entries, and <local> is appended to the one
  // bypass entry.
  EXPECT_EQ(set.ops, (std::vector<regOp>{
                         regOp::text("ProxyServer", "http=127.0.0.1:7890;https=127.0.0.1:7890"),
                         regOp::text("ProxyOverride", "*.local;<local>"),
                         regOp::remove("AutoConfigURL"), regOp::dword("ProxyEnable", 1)}));
  // A set runs its capture read before the three write steps.
  EXPECT_EQ(fake.win->takeCalls(), (std::vector<WinCall>{{"readInetSettings"},
                                                         {"writeInetSettings", set.ops, {}},
                                                         {"setPerConnection", {}, set.perConn},
                                                         {"notifyInetChange"}}));
  auto recs = j->current();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Snapshot.Backend, "wininet");
  winInetValues recorded;
  ASSERT_TRUE(decodeState(recorded, recs[0].Snapshot));
  // The record holds the values read before the first set, absent fields included.
  EXPECT_EQ(recorded, before);

  // This drops the calls of the first set so that the second set's calls can be discarded
  // separately.
  fake.win->takeCalls();
  // This second set must not replace the record: the restore below puts back the first capture.
  ASSERT_TRUE(j->SetSystemProxy(call, {"pac", "", "", "", "http://127.0.0.1:9/p.pac", {}}));
  fake.win->takeCalls();
  ASSERT_TRUE(j->RestoreAll(call));
  winProxyWrite restore = winRestoreOps(before);
  // ProxyEnable 0 with a PAC URL and no captured flags gives 1+4=5.
  EXPECT_EQ(restore.perConn, (winPerConn{5, "old.corp:3128", "", "http://wpad/wpad.dat"}));
  EXPECT_EQ(fake.win->takeCalls(), (std::vector<WinCall>{{"writeInetSettings", restore.ops, {}},
                                                         {"setPerConnection", {}, restore.perConn},
                                                         {"notifyInetChange"}}));
  winInetValues after = before;
  after.ConnFlags = 5;
  // Every value matches the capture except ConnFlags, which now holds the 5 written through the
  // per-connection options.
  EXPECT_EQ(fake.win->inet, after);
  EXPECT_TRUE(j->current().empty());
}

// When direct is true, the restore resets WinHTTP even if a server is given, and a state with no
// server also resets it. A server is passed as proxy-server=..., and a bypass adds
// bypass-list=.... netsh.exe is found under System32 of the Windows folder.
TEST_F(WinProxyTest, WinHTTPRestore) {
  const std::string netsh = "C:\\Windows\\System32\\netsh.exe";
  struct Case {
    std::string state;
    std::vector<std::string> argv;
  };
  std::vector<Case> cases = {
      {R"({"direct":true,"server":"proxy.corp:3128"})", {netsh, "winhttp", "reset", "proxy"}},
      {R"({"direct":false})", {netsh, "winhttp", "reset", "proxy"}},
      {R"({"server":"proxy.corp:3128"})",
       {netsh, "winhttp", "set", "proxy", "proxy-server=proxy.corp:3128"}},
      {R"({"server":"http=a:1;https=a:2","bypass":"*.corp;<local>"})",
       {netsh, "winhttp", "set", "proxy", "proxy-server=http=a:1;https=a:2",
        "bypass-list=*.corp;<local>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    testing::FakeHost host("windows");
    host.script().expect(c.argv);
    // This kind is dispatched by Kind, so the backend is left empty.
    Snapshot snap{"winhttp-proxy", "windows", "", {}, base::json::RawJSON{c.state}};
    EXPECT_TRUE(RestoreWinHTTPProxy(host.host(), call, snap));
    EXPECT_TRUE(host.script().pending().empty());
  }

  // Each check comes before any command.
  Snapshot good{"winhttp-proxy", "windows", "", {}, base::json::RawJSON{R"({"direct":true})"}};
  Snapshot otherKind = good;
  otherKind.Kind = "system-proxy";
  Snapshot otherOS = good;
  otherOS.OS = "darwin";
  Snapshot broken = good;
  broken.State.text = R"({"direct":"yes"})";
  // The trailing backslash in SystemRoot must not double the separator in the netsh path used
  // below.
  fake.env["SystemRoot"] = "D:\\WINNT\\";
  // The checks run in this order: kind, OS (reported as ErrNotSupported), state decoding, then
  // administrator rights. None of them runs netsh.
  EXPECT_EQ(winErrorText(RestoreWinHTTPProxy(fake.host(), call, otherKind)),
            "sysnet: snapshot is \"system-proxy\", not \"winhttp-proxy\"");
  EXPECT_TRUE(base::is(RestoreWinHTTPProxy(fake.host(), call, otherOS).error(), ErrNotSupported()));
  EXPECT_TRUE(
      winErrorText(RestoreWinHTTPProxy(fake.host(), call, broken)).starts_with("sysnet: decode "));
  fake.admin = false;
  EXPECT_EQ(winErrorText(RestoreWinHTTPProxy(fake.host(), call, good)),
            "changing the WinHTTP proxy: sysnet: administrator rights are required");
  EXPECT_TRUE(fake.script().calls().empty());

  // The command's failure is returned as the runner reports it.
  fake.admin = true;
  fake.script()
      .expect({"D:\\WINNT\\System32\\netsh.exe", "winhttp", "reset", "proxy"})
      .exit(1)
      .out("Error writing proxy settings. (5) Access is denied.");
  auto st = RestoreWinHTTPProxy(fake.host(), call, good);
  ASSERT_FALSE(st);
  // netsh writes its error to stdout, and that output must reach the error message.
  EXPECT_NE(st.error().message().find("Access is denied."), std::string::npos);
}

}  // namespace
}  // namespace orvo::internal::sysnet
