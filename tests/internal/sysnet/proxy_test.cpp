/*
 * Tests proxy configuration checks, the conversion of a bypass list into each platform's form, the
 * privilege rules for each operating system, and how the restore dispatch refuses snapshots that
 * do not fit. A scripted KDE-only Linux host then drives SetSystemProxy through the journal. Each
 * refusal must happen before any command runs or any file is written. A failed capture records
 * nothing. A failed apply is rolled back from the same capture, and a successful one is recorded
 * so that Restore can write the captured values back. The fake host's script lists the commands it
 * expects, and the tests check afterwards that none ran or none is left.
 */
#include "internal/sysnet/proxy.hpp"

#include <gtest/gtest.h>

#include "internal/sysnet/errors.hpp"
#include "internal/sysnet/journal.hpp"
#include "support/sysnet_fakes.hpp"
#include "support/temp_dir.hpp"

namespace orvo::internal::sysnet {
namespace {

using Strings = std::vector<std::string>;
using testing::FakeReply;

// Maps success to an empty string, so each case compares a single string whether it expects
// acceptance or an error.
std::string errorText(const base::Status& st) { return st ? "" : st.error().message(); }

// Builds a manual-mode config with no PAC URL and no bypass list. The field order, as the tests
// use it, is mode, HTTP, HTTPS, SOCKS, PAC URL, bypass list.
ProxyConfig manual(std::string http, std::string https = "", std::string socks = "") {
  return {"manual", std::move(http), std::move(https), std::move(socks), "", {}};
}

// Takes the config by value, so the base config a caller passes in, such as the shared off config
// below, stays unchanged.
ProxyConfig withBypass(ProxyConfig cfg, Strings bypass) {
  cfg.Bypass = std::move(bypass);
  return cfg;
}

// The mode is case-sensitive, so "MANUAL" is refused. Ports must lie from 1 to 65535, so 0 and
// 65536 fail. A host with a space or a leading '-' or '.' fails, and so does a 254-character host.
// Bypass entries may carry surrounding spaces. They fail when empty or blank, or when they contain
// a comma, an inner space or a non-ASCII letter, or run to 256 characters.
TEST(ProxyConfig, Validate) {
  struct Case {
    ProxyConfig cfg;
    std::string want;  // empty: accepted
  };
  // Off mode checks only the bypass list, so this config is the neutral base for every bypass
  // case.
  const ProxyConfig off{"off", "", "", "", "", {}};
  const Case cases[] = {
      {{"", "h:1", "", "", "", {}}, "sysnet: unknown proxy mode \"\" (want off, manual or pac)"},
      {{"MANUAL", "h:1", "", "", "", {}},
       "sysnet: unknown proxy mode \"MANUAL\" (want off, manual or pac)"},
      {manual(""), "sysnet: manual proxy needs at least one of HTTP, HTTPS or SOCKS"},
      {manual("", "", "127.0.0.1:1080"), ""},
      {manual("", "[::1]:8080"), ""},
      {manual("h:0"), "sysnet: \"h:0\" has an invalid port"},
      {manual("h:65536"), "sysnet: \"h:65536\" has an invalid port"},
      {manual("a b:80"), "sysnet: \"a b:80\" has an invalid host"},
      {manual("-h:80"), "sysnet: \"-h:80\" has an invalid host"},
      {manual(".h:80"), "sysnet: \".h:80\" has an invalid host"},
      {manual(std::string(254, 'a') + ":80"),
       "sysnet: \"" + std::string(254, 'a') + ":80\" has an invalid host"},
      {manual("noport"),
       "sysnet: \"noport\" is not host:port: address noport: missing port in address"},
      // HTTP, HTTPS, SOCKS in that order: the first bad one is named.
      {manual("ok:80", "bad:0", "-x:1"), "sysnet: \"bad:0\" has an invalid port"},
      // Off looks at the bypass list only.
      {{"off", "bad", "", "", "ftp://x", {}}, ""},
      {{"pac", "", "", "", "ftp://x/p.pac", {}},
       "sysnet: PAC URL \"ftp://x/p.pac\" must be http, https or file"},
      {{"pac", "", "", "", "http://wpad/wpad.dat", {"<local>"}}, ""},
      {withBypass(off, {" <local> ", "10.0.0.0/8", "fe80::1%en0", "*.ex?mple.com", "a:b/c"}), ""},
      {withBypass(off, {"ok", ""}), "sysnet: invalid bypass entry \"\""},
      {withBypass(off, {"  "}), "sysnet: invalid bypass entry \"  \""},
      {withBypass(off, {" a,b "}), "sysnet: invalid bypass entry \" a,b \""},
      {withBypass(off, {"a b"}), "sysnet: invalid bypass entry \"a b\""},
      {withBypass(off, {"bücher.example"}), "sysnet: invalid bypass entry \"bücher.example\""},
      {withBypass(off, {std::string(256, 'a')}),
       "sysnet: invalid bypass entry \"" + std::string(256, 'a') + "\""},
      // Each entry reaches networksetup as an argument of its own: no option words.
      {withBypass(off, {" -help"}), "sysnet: invalid bypass entry \" -help\""},
  };
  for (const auto& c : cases) {
    // The mode and HTTP address streamed after a failure show which case it was.
    EXPECT_EQ(errorText(c.cfg.Validate()), c.want) << c.cfg.ProxyMode << " " << c.cfg.HTTP;
  }
}

// The scheme is matched without regard to case, and a query string is allowed. A tab or a
// non-numeric port makes the URL unparsable, and an empty host is named as such. A relative path
// fails the scheme check. The characters ; ' " space and backslash are refused even inside an
// otherwise valid URL. Error texts show the URL escaped, so a tab appears as \t.
TEST(ProxyConfig, PACURL) {
  const std::pair<std::string, std::string> cases[] = {
      {"file:///Library/proxy.pac", ""},
      {"HTTPS://Example.com/proxy.pac", ""},
      {"http://10.0.0.1:8080/wpad.dat?x=1", ""},
      {"", "sysnet: invalid PAC URL \"\""},
      {":x", "sysnet: invalid PAC URL \":x\""},
      {"http://x/\tp", "sysnet: invalid PAC URL \"http://x/\\tp\""},
      {"http://x:y/p", "sysnet: invalid PAC URL \"http://x:y/p\""},
      {"http:///p.pac", "sysnet: PAC URL \"http:///p.pac\" has no host"},
      {"ftp://x/p.pac", "sysnet: PAC URL \"ftp://x/p.pac\" must be http, https or file"},
      {"proxy.pac", "sysnet: PAC URL \"proxy.pac\" must be http, https or file"},
      {"http://x/a;b", "sysnet: PAC URL \"http://x/a;b\" contains characters that are not allowed"},
      {"http://x/a'b", "sysnet: PAC URL \"http://x/a'b\" contains characters that are not allowed"},
      {"http://x/a\"b",
       "sysnet: PAC URL \"http://x/a\\\"b\" contains characters that are not allowed"},
      {"http://x/a b", "sysnet: PAC URL \"http://x/a b\" contains characters that are not allowed"},
      {"file:///a\\b",
       "sysnet: PAC URL \"file:///a\\\\b\" contains characters that are not allowed"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(errorText(validatePACURL(url)), want) << url;
}

TEST(ProxyConfig, PrivilegesByOperatingSystem) {
  struct Case {
    std::string os;
    bool admin;
    bool system;
    std::string want;
    // A default-constructed error means the case checks only the message and not a sentinel.
    base::Error matches;
  };
  const Case cases[] = {
      {"darwin", true, true, "", {}},
      {"darwin", false, false,
       "changing the macOS network proxy: sysnet: administrator rights are required", ErrAdmin()},
      {"linux", false, false, "", {}},
      {"linux", true, true,
       "the desktop proxy lives in the user's session; root: sysnet: must run as the logged-in "
       "user in their desktop session",
       ErrUserSession()},
      {"windows", false, false, "", {}},
      {"windows", true, true,
       "the Windows proxy lives in the user's HKCU; a service: sysnet: must run as the logged-in "
       "user in their desktop session",
       ErrUserSession()},
      {"plan9", true, false, "system proxy on plan9: sysnet: not supported on this system",
       ErrNotSupported()},
  };
  for (const auto& c : cases) {
    testing::FakeHost fake(c.os);
    fake.admin = c.admin;
    fake.system = c.system;
    // Each message is the context for that OS wrapped around a sentinel error, and base::is must
    // still find the sentinel through the wrap.
    auto st = proxyPrivileges(fake.host());
    EXPECT_EQ(errorText(st), c.want) << c.os;
    if (c.matches) {
      EXPECT_TRUE(base::is(st.error(), c.matches)) << c.os;
    }
    // The setting is checked before the privileges.
    EXPECT_EQ(errorText(prepareProxy(fake.host(), manual(""))),
              "sysnet: manual proxy needs at least one of HTTP, HTTPS or SOCKS");
  }
}

TEST(Bypass, IPv4Wildcards) {
  auto wildcards = [](std::string_view network) {
    // The dereference assumes the parse succeeds, which holds for every prefix written here.
    return ipv4Wildcards(*base::parsePrefix(network));
  };
  EXPECT_EQ(wildcards("10.0.0.0/8"), Strings{"10.*"});
  EXPECT_EQ(wildcards("192.168.1.77/24"), Strings{"192.168.1.*"});
  EXPECT_EQ(wildcards("192.168.1.0/30"),
            (Strings{"192.168.1.0", "192.168.1.1", "192.168.1.2", "192.168.1.3"}));
  EXPECT_EQ(wildcards("1.2.3.4/32"), Strings{"1.2.3.4"});
  EXPECT_EQ(wildcards("0.0.0.0/0"), Strings{"*"});
  auto twelve = wildcards("172.16.0.0/12");
  ASSERT_EQ(twelve.size(), 16u);
  EXPECT_EQ(twelve.front(), "172.16.*");
  EXPECT_EQ(twelve.back(), "172.31.*");
  auto widest = wildcards("10.1.2.0/25");
  ASSERT_EQ(widest.size(), 128u);
  EXPECT_EQ(widest.back(), "10.1.2.127");
}

TEST(Bypass, Forms) {
  struct Case {
    Strings in;
    Strings mac;  // also GNOME's list
    std::string kde;
    std::string env;
    std::string win;
  };
  const Case cases[] = {
      {{" a ", "", "A", "b", " b "}, {"a", "b"}, "a,b", "a,b", "a;b;<local>"},
      {{"<local>"}, {}, "", "", "<local>"},
      // Only the exact token is Windows-only; the Windows form keeps it where it stood.
      {{"x", "<LOCAL>", "y"}, {"x", "<LOCAL>", "y"}, "x,<LOCAL>,y", "x,<LOCAL>,y", "x;<LOCAL>;y"},
      {{"*.local", "localhost", "*.", "a?b", "*x*", "*", ".local"},
       {"*.local", "localhost", "*.", "a?b", "*x*", "*", ".local"},
       "*.local,localhost,*.,a?b,*x*,*,.local",
       ".local,localhost,.",
       "*.local;localhost;*.;a?b;*x*;*;.local;<local>"},
      {{"10.0.0.0/8", "fd00::/8", "2001:DB8::1", "2001:db8::2/128", "fe80::1%en0", "1.2.3.4/32"},
       {"10.0.0.0/8", "fd00::/8", "2001:DB8::1", "2001:db8::2/128", "fe80::1%en0", "1.2.3.4/32"},
       "10.0.0.0/8,fd00::/8,2001:DB8::1,2001:db8::2/128,fe80::1%en0,1.2.3.4/32",
       "10.0.0.0/8,fd00::/8,2001:DB8::1,2001:db8::2/128,fe80::1%en0,1.2.3.4/32",
       "10.*;[2001:db8::1];[2001:db8::2];[fe80::1%en0];1.2.3.4;<local>"},
  };
  for (const auto& c : cases) {
    // The input, joined with '|', labels any failing expectation.
    std::string in = fmt::format("{}", fmt::join(c.in, "|"));
    EXPECT_EQ(macBypass(c.in), c.mac) << in;
    EXPECT_EQ(gnomeBypass(c.in), c.mac) << in;
    EXPECT_EQ(kdeBypass(c.in), c.kde) << in;
    EXPECT_EQ(envNoProxy(c.in), c.env) << in;
    EXPECT_EQ(winBypass(c.in), c.win) << in;
  }
  // Shows the same trimming and case-insensitive deduplication on its own, with <local> kept as an
  // ordinary entry.
  EXPECT_EQ(cleanBypass({" <local>", "x", "X "}), (Strings{"<local>", "x"}));
}

// Snapshots the dispatch refuses, and operating systems without a backend.
TEST(SystemProxy, DispatchRefusals) {
  // Every case below is refused before any command runs. The empty script is checked at the end.
  testing::FakeHost fake("linux");
  Host h = fake.host();
  auto call = base::Call::background();
  // A snapshot that passes every check, so each case breaks exactly one field: the kind, then the
  // OS (wrapped as not supported), an empty state, an unknown backend, and finally state JSON
  // whose "gnome" field has the wrong type, with that field named in the error.
  Snapshot good{"system-proxy", "linux", "linux-desktop", base::kZeroTime,
                base::json::RawJSON{"{}"}};
  // Copies the good snapshot and applies one change to the copy.
  auto with = [&](auto change) {
    Snapshot s = good;
    change(s);
    return s;
  };
  struct Case {
    Snapshot snap;
    std::string want;
  };
  const Case cases[] = {
      {with([](Snapshot& s) { s.Kind = "system-dns"; }),
       "sysnet: snapshot is \"system-dns\", not \"system-proxy\""},
      {with([](Snapshot& s) { s.OS = "darwin"; }),
       "snapshot was taken on darwin, this is linux: sysnet: not supported on this system"},
      {with([](Snapshot& s) { s.State = {}; }), "sysnet: snapshot has no state"},
      {with([](Snapshot& s) { s.Backend = "winhttp"; }),
       "sysnet: unknown proxy snapshot backend \"winhttp\""},
      {with([](Snapshot& s) { s.State = base::json::RawJSON{"{\"gnome\": 1}"}; }),
       "sysnet: decode system-proxy/linux-desktop snapshot: gnome: expected an array of "
       "objects, got a number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(RestoreSystemProxy(h, call, c.snap)), c.want);
  }
  // The journal's dispatch by kind reaches the same restore.
  EXPECT_EQ(errorText(h.RestoreSnapshot(call, cases[1].snap)), cases[1].want);
  // The apply path rejects an unknown backend with the same message as the restore.
  EXPECT_EQ(errorText(applySystemProxy(h, call, cases[3].snap, manual("h:1"))),
            "sysnet: unknown proxy snapshot backend \"winhttp\"");

  // Root is refused before anything is decoded or run.
  fake.system = true;
  // This snapshot passes every other check, so the only possible cause of the ErrUserSession error
  // is the root flag.
  auto st = RestoreSystemProxy(fake.host(), call, good);
  EXPECT_TRUE(base::is(st.error(), ErrUserSession())) << errorText(st);

  // Neither OS has a proxy backend, so capture fails with ErrNotSupported wrapped in the OS name.
  for (std::string os : {"plan9", "freebsd"}) {
    testing::FakeHost other(os);
    auto snap = CaptureSystemProxy(other.host(), call);
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().message(),
              "system proxy on " + os + ": sysnet: not supported on this system");
    EXPECT_TRUE(base::is(snap.error(), ErrNotSupported()));
  }
  // No refusal above reached the command runner.
  EXPECT_TRUE(fake.script().calls().empty());
}

// The order SetSystemProxy fixes, on a Linux host whose only desktop is KDE (scripted).
class SetSystemProxyTest : public ::testing::Test {
 protected:
  // Clearing home removes the home-directory fallback and leaves the two KDE tools as the only
  // backend, so the capture goes through kreadconfig5. The tool paths given here are the exact
  // argv[0] the script expects.
  SetSystemProxyTest() {
    fake.home.clear();
    fake.tools = {{"kwriteconfig5", "/usr/bin/kwriteconfig5"},
                  {"kreadconfig5", "/usr/bin/kreadconfig5"}};
  }

  // Each call builds a fresh Journal over the same file, so a second journal can restore what the
  // first one recorded.
  std::unique_ptr<Journal> journal() {
    return Journal::NewJournal(path, std::make_shared<const Host>(fake.host()));
  }
  // The capture reads these seven keys in this order. Only ProxyType answers with the given value,
  // and every other key reads back empty.
  void expectKdeRead(std::string proxyType) {
    for (std::string key : {"ProxyType", "httpProxy", "httpsProxy", "socksProxy", "NoProxyFor",
                            "Proxy Config Script", "ReversedException"}) {
      fake.script()
          .expect({"/usr/bin/kreadconfig5", "--file", "kioslaverc", "--group", "Proxy Settings",
                   "--key", key})
          .out(key == "ProxyType" ? proxyType + "\n" : "\n");
    }
  }
  // Returns the reply so that a test can make the write fail with output and an exit code.
  FakeReply& expectKdeWrite(std::string key, std::string value) {
    return fake.script().expect({"/usr/bin/kwriteconfig5", "--file", "kioslaverc", "--group",
                                 "Proxy Settings", "--key", key, value});
  }

  testing::TempDir dir;
  // The journal file sits in a subdirectory, so an empty dir.names() proves that nothing, not even
  // the directory, was created.
  std::string path = dir.file("state/system-journal.json");
  testing::FakeHost fake{"linux"};
  ProxyConfig cfg = withBypass(manual("127.0.0.1:8080"), {"localhost"});
};

// Validation comes first, then privileges. Neither leaves a command or a file behind.
TEST_F(SetSystemProxyTest, RefusedBeforeTheJournalIsTouched) {
  auto j = journal();
  EXPECT_EQ(errorText(j->SetSystemProxy(base::Call::background(), manual(""))),
            "sysnet: manual proxy needs at least one of HTTP, HTTPS or SOCKS");
  fake.system = true;
  auto st = journal()->SetSystemProxy(base::Call::background(), cfg);
  EXPECT_TRUE(base::is(st.error(), ErrUserSession()));
  EXPECT_TRUE(fake.script().calls().empty());
  EXPECT_TRUE(dir.names().empty());
}

TEST_F(SetSystemProxyTest, FailedCaptureRecordsNothing) {
  // With home already cleared in the constructor, no backend remains, so the capture itself fails
  // and the journal file never appears.
  fake.tools.clear();  // no desktop at all, and no home folder
  auto st = journal()->SetSystemProxy(base::Call::background(), cfg);
  EXPECT_EQ(errorText(st),
            "no GNOME, KDE or home directory to configure a proxy in: sysnet: not supported on "
            "this system");
  EXPECT_TRUE(base::is(st.error(), ErrNotSupported()));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SetSystemProxyTest, FailedApplyRestoresTheSameCapture) {
  expectKdeRead("0");
  expectKdeWrite("httpProxy", "http://127.0.0.1 8080");
  expectKdeWrite("httpsProxy", "").err("kwriteconfig5: cannot write\n").exit(1);
  // The rollback: every captured key, ProxyType last, then the reload signal (no dbus-send
  // here, so none).
  for (std::string key : {"httpProxy", "httpsProxy", "socksProxy", "NoProxyFor",
                          "Proxy Config Script", "ReversedException"}) {
    expectKdeWrite(key, "");
  }
  expectKdeWrite("ProxyType", "0");

  auto j = journal();
  auto st = j->SetSystemProxy(base::Call::background(), cfg);
  // In the error text, empty arguments and arguments with spaces are quoted, and the tool's stderr
  // follows the exit status.
  EXPECT_EQ(errorText(st),
            "/usr/bin/kwriteconfig5 --file kioslaverc --group \"Proxy Settings\" --key httpsProxy "
            "\"\": exit status 1: kwriteconfig5: cannot write");
  // An empty pending list means every expected command ran, the rollback included. The empty
  // journal shows the failed set left no record.
  EXPECT_TRUE(fake.script().pending().empty());
  EXPECT_TRUE(j->current().empty());
}

// The capture reads ProxyType 2. A manual apply writes the values and ReversedException, leaves
// Proxy Config Script alone, and writes ProxyType 1 last. The restore then writes back all six
// captured values, which are empty here, and finally ProxyType 2.
TEST_F(SetSystemProxyTest, SetThenRestore) {
  expectKdeRead("2");
  for (auto [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"httpProxy", "http://127.0.0.1 8080"},
                                                        {"httpsProxy", ""},
                                                        {"socksProxy", ""},
                                                        {"NoProxyFor", "localhost"},
                                                        {"ReversedException", "false"},
                                                        {"ProxyType", "1"}}) {
    expectKdeWrite(key, value);
  }
  auto j = journal();
  ASSERT_TRUE(j->SetSystemProxy(base::Call::background(), cfg));
  auto recs = j->current();
  // A single set leaves exactly one record, tagged with the kind and the backend that the capture
  // chose.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Kind, "system-proxy");
  EXPECT_EQ(recs[0].Snapshot.Backend, "linux-desktop");

  for (std::string key : {"httpProxy", "httpsProxy", "socksProxy", "NoProxyFor",
                          "Proxy Config Script", "ReversedException"}) {
    expectKdeWrite(key, "");
  }
  expectKdeWrite("ProxyType", "2");
  // A different Journal instance does the restore, so the record must come from the file.
  // Afterwards the first journal also reports no records.
  ASSERT_TRUE(journal()->Restore(base::Call::background(), "system-proxy"));
  EXPECT_TRUE(fake.script().pending().empty());
  EXPECT_TRUE(j->current().empty());
}

}  // namespace
}  // namespace orvo::internal::sysnet
