/*
 * Exercises the Linux proxy code against a FakeHost whose environment, tool map, home folder and
 * scripted command replies each test sets, with a TempDir as the config home. The pure helpers
 * come first: tool and path detection, GVariant text forms, and the gsettings, kwriteconfig and
 * environment-file contents built from a ProxyConfig. The capture, apply and restore tests queue
 * each expected command with its reply before calling the code, then check that the script has no
 * pending entries, so a queued command the code never ran shows up as a failure. File snapshots
 * and the merge of two captured states come last.
 */
#include "internal/sysnet/proxy_lin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/sysnet/errors.hpp"
#include "internal/sysnet/proxy.hpp"
#include "support/sysnet_fakes.hpp"
#include "support/temp_dir.hpp"

namespace orvo::internal::sysnet {
namespace {

using Commands = std::vector<Args>;
using Strings = std::vector<std::string>;

// Paths the fake reports for the tool names; the code puts them first in each command it runs, so
// the expectations use them as argv[0].
constexpr std::string_view kGsettings = "/usr/bin/gsettings";
constexpr std::string_view kKwrite = "/usr/bin/kwriteconfig6";
constexpr std::string_view kKread = "/usr/bin/kreadconfig6";

// What "gsettings list-recursively org.gnome.system.proxy" prints on a fresh desktop.
constexpr std::string_view kGnomeDefaults =
    "org.gnome.system.proxy autoconfig-url ''\n"
    "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '::1']\n"
    "org.gnome.system.proxy mode 'none'\n"
    "org.gnome.system.proxy use-same-proxy true\n"
    "org.gnome.system.proxy.ftp host ''\n"
    "org.gnome.system.proxy.http enabled false\n"
    "org.gnome.system.proxy.http host ''\n"
    "org.gnome.system.proxy.http port 8080\n"
    "org.gnome.system.proxy.https host ''\n"
    "org.gnome.system.proxy.https port 0\n"
    "org.gnome.system.proxy.socks host ''\n"
    "org.gnome.system.proxy.socks port 0\n";

// Fixed first lines of every non-empty envProxyContent result; modes that set no variables (pac,
// off) give an empty string with no header at all.
constexpr std::string_view kEnvHeader =
    "# Written by Orvo Proxy Manager; removed when the system proxy is turned off.\n"
    "# systemd reads environment.d at login: programs started after the next login use it.\n";

// Success maps to an empty string so one EXPECT_EQ can compare a Status with the expected error
// text.
std::string desktopErrorText(const base::Status& st) { return st ? "" : st.error().message(); }

// lstat reports a symbolic link itself rather than its target, and the 0777 mask keeps only the
// read, write and execute bits, so a regular file with mode 0100644 gives 0644.
mode_t permOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Arguments of one kwriteconfig call for a key in the "Proxy Settings" group of kioslaverc,
// without the tool path, which run() adds; capture's kreadconfig calls use the same list without
// the value.
Args kdeWrite(std::string key, std::string value) {
  return {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key, value};
}

class DesktopProxyTest : public ::testing::Test {
 protected:
  // XDG_CONFIG_HOME points into the temporary folder so envProxyPath resolves to envPath, the bus
  // address makes sessionBus true, and the tool map lets gnomeTool and kdeTools find gsettings and
  // the version 6 KDE tools.
  DesktopProxyTest() {
    fake.env["XDG_CONFIG_HOME"] = dir.file("config");
    fake.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/run/user/1000/bus";
    fake.tools = {{"gsettings", std::string(kGsettings)},
                  {"kwriteconfig6", std::string(kKwrite)},
                  {"kreadconfig6", std::string(kKread)}};
  }

  // Queues one expected command, the tool path followed by args, and returns its reply so a test
  // can chain out() or exit().
  testing::FakeReply& run(std::string_view tool, Args args) {
    Args argv{std::string(tool)};
    argv.insert(argv.end(), args.begin(), args.end());
    return fake.script().expect(argv);
  }

  // Declared before envPath because members are initialised in declaration order and envPath's
  // initialiser calls dir.file.
  testing::TempDir dir;
  std::string envPath = dir.file("config/environment.d/90-orvo-proxy-manager.conf");
  testing::FakeHost fake{"linux"};
  base::Call call = base::Call::background();
};

TEST_F(DesktopProxyTest, Detection) {
  Host h = fake.host();
  // The address in the environment alone is enough for a session bus, and gnomeTool then yields
  // the gsettings path.
  EXPECT_TRUE(sessionBus(h));
  EXPECT_EQ(gnomeTool(h), kGsettings);

  // Without the address, a "bus" in the runtime folder counts.
  fake.env.erase("DBUS_SESSION_BUS_ADDRESS");
  fake.env["XDG_RUNTIME_DIR"] = dir.path();
  // With no address and no "bus" entry in XDG_RUNTIME_DIR there is no session bus, and gnomeTool
  // fails too although gsettings is still in the tool map, so GNOME counts only with a bus.
  EXPECT_FALSE(sessionBus(h));
  EXPECT_FALSE(gnomeTool(h));
  // An empty file named "bus" in the runtime folder is enough.
  dir.write("bus", "");
  EXPECT_TRUE(sessionBus(h));

  struct Case {
    Strings tools;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // KDE tools come only as a matching pair: version 6 when both its writer and reader exist, the
  // full version 5 pair when kreadconfig6 is missing, and nothing for a version 6 writer with only
  // a version 5 reader.
  const Case cases[] = {
      {{"kwriteconfig6", "kreadconfig6", "kwriteconfig5", "kreadconfig5"},
       {{"/bin/kwriteconfig6", "/bin/kreadconfig6"}}},
      {{"kwriteconfig6", "kwriteconfig5", "kreadconfig5"},
       {{"/bin/kwriteconfig5", "/bin/kreadconfig5"}}},
      {{"kwriteconfig6", "kreadconfig5"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Cleared for each case so only that case's tools are visible.
    fake.tools.clear();
    for (const auto& t : c.tools) fake.tools[t] = "/bin/" + t;
    auto pair = kdeTools(h);
    ASSERT_EQ(pair.has_value(), c.want.has_value());
    if (pair) {
      EXPECT_EQ(std::pair(pair->write, pair->read), *c.want);
    }
  }

  EXPECT_EQ(envProxyPath(h), envPath);
  // A relative XDG_CONFIG_HOME is ignored in favour of the home folder's .config; with no home as
  // well, and the relative value still set, the path is empty.
  fake.env["XDG_CONFIG_HOME"] = "relative/config";
  EXPECT_EQ(envProxyPath(h), "/home/tester/.config/environment.d/90-orvo-proxy-manager.conf");
  fake.home.clear();
  EXPECT_EQ(envProxyPath(fake.host()), "");
}

TEST(DesktopProxyForms, GVariantTexts) {
  // Values are single-quoted, and a quote, backslash, newline or tab inside becomes a backslash
  // escape: it's a\b, newline, tab, c turns into 'it\'s a\\b\n\tc'.
  EXPECT_EQ(gvString(""), "''");
  EXPECT_EQ(gvString("it's a\\b\n\tc"), "'it\\'s a\\\\b\\n\\tc'");
  // An empty list carries the "@as" type prefix, a non-empty one does not.
  EXPECT_EQ(gvStringArray({}), "@as []");
  EXPECT_EQ(gvStringArray({"localhost", "*.local"}), "['localhost', '*.local']");
  // Each line is trimmed and split at its first two spaces into schema, key and value, the map key
  // being "schema key": "a.b  x" has an empty key, so "a.b " maps to "x", and "short line", with
  // one space, is dropped.
  EXPECT_EQ(parseGsettingsList("  a.b key 'v w'  \nshort line\na.b  x\n"),
            (std::map<std::string, std::string>{{"a.b key", "'v w'"}, {"a.b ", "x"}}));
}

TEST(DesktopProxyForms, Commands) {
  // Fields in order: mode, HTTP, HTTPS, SOCKS, PAC URL, bypass list.
  ProxyConfig httpOnly{"manual", "proxy.example:3128", "", "", "", {"<local>"}};
  // Manual mode gives every protocol a host and port, unset ones as '' and 0; "<local>" is dropped
  // from the bypass list, leaving "@as []"; the PAC URL is cleared, and mode is written last.
  EXPECT_EQ(gnomeProxyCommands(httpOnly),
            (Commands{{"set", "org.gnome.system.proxy.http", "host", "'proxy.example'"},
                      {"set", "org.gnome.system.proxy.http", "port", "3128"},
                      {"set", "org.gnome.system.proxy.https", "host", "''"},
                      {"set", "org.gnome.system.proxy.https", "port", "0"},
                      {"set", "org.gnome.system.proxy.socks", "host", "''"},
                      {"set", "org.gnome.system.proxy.socks", "port", "0"},
                      {"set", "org.gnome.system.proxy", "ignore-hosts", "@as []"},
                      {"set", "org.gnome.system.proxy", "autoconfig-url", "''"},
                      {"set", "org.gnome.system.proxy", "mode", "'manual'"}}));
  EXPECT_EQ(
      kdeProxyCommands(httpOnly),
      (Commands{kdeWrite("httpProxy", "http://proxy.example 3128"), kdeWrite("httpsProxy", ""),
                kdeWrite("socksProxy", ""), kdeWrite("NoProxyFor", ""),
                kdeWrite("ReversedException", "false"), kdeWrite("ProxyType", "1")}));
  // Only the variables of set protocols appear, each in lower and upper case.
  EXPECT_EQ(envProxyContent(httpOnly), std::string(kEnvHeader) +
                                           "http_proxy=http://proxy.example:3128\n"
                                           "HTTP_PROXY=http://proxy.example:3128\n");

  ProxyConfig all{"manual", "h:1", "[::1]:2", "[fd00::5]:1080", "", {"*.local", "a?b", "x"}};
  // IPv6 hosts keep their brackets; a value without a port gives an empty string, the same as an
  // unset protocol.
  EXPECT_EQ(kdeProxyValue("socks", all.SOCKS), "socks://[fd00::5] 1080");
  EXPECT_EQ(kdeProxyValue("http", "no-port"), "");
  // Index 3 is NoProxyFor and index 6 ignore-hosts, in the order shown for httpOnly; both desktops
  // keep wildcard entries unchanged.
  EXPECT_EQ(kdeProxyCommands(all)[3], kdeWrite("NoProxyFor", "*.local,a?b,x"));
  EXPECT_EQ(gnomeProxyCommands(all)[6],
            (Args{"set", "org.gnome.system.proxy", "ignore-hosts", "['*.local', 'a?b', 'x']"}));
  EXPECT_EQ(envProxyContent(all),
            std::string(kEnvHeader) +
                "http_proxy=http://h:1\nHTTP_PROXY=http://h:1\n"
                "https_proxy=http://[::1]:2\nHTTPS_PROXY=http://[::1]:2\n"
                "all_proxy=socks5://[fd00::5]:1080\nALL_PROXY=socks5://[fd00::5]:1080\n"
                "no_proxy=.local,x\nNO_PROXY=.local,x\n");

  ProxyConfig pac{"pac", "", "", "", "http://wpad/wpad.dat", {}};
  // PAC mode writes only the URL and then the mode, GNOME 'auto' and KDE ProxyType 2, and sets no
  // environment variables.
  EXPECT_EQ(gnomeProxyCommands(pac),
            (Commands{{"set", "org.gnome.system.proxy", "autoconfig-url", "'http://wpad/wpad.dat'"},
                      {"set", "org.gnome.system.proxy", "mode", "'auto'"}}));
  EXPECT_EQ(kdeProxyCommands(pac),
            (Commands{kdeWrite("Proxy Config Script", "http://wpad/wpad.dat"),
                      kdeWrite("ProxyType", "2")}));
  EXPECT_EQ(envProxyContent(pac), "");

  ProxyConfig off{"off", "h:1", "", "", "", {}};
  // Off writes only the mode, ignoring the HTTP server that is still set.
  EXPECT_EQ(gnomeProxyCommands(off),
            (Commands{{"set", "org.gnome.system.proxy", "mode", "'none'"}}));
  EXPECT_EQ(kdeProxyCommands(off), (Commands{kdeWrite("ProxyType", "0")}));
  EXPECT_EQ(envProxyContent(off), "");
}

TEST_F(DesktopProxyTest, CaptureTakesWhatItFinds) {
  // Capture reads the whole GNOME schema in one call and the seven KDE keys one by one; only
  // httpProxy has a value, the others print an empty line.
  run(kGsettings, {"list-recursively", "org.gnome.system.proxy"}).out(std::string(kGnomeDefaults));
  for (std::string key : {"ProxyType", "httpProxy", "httpsProxy", "socksProxy", "NoProxyFor",
                          "Proxy Config Script", "ReversedException"}) {
    run(kKread, {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key})
        .out(key == "httpProxy" ? "http://corp 3128\r\n" : "\n");
  }
  std::filesystem::create_directories(dir.file("config/environment.d"));
  // Written with 0600 so the test can check that capture records the permission bits.
  dir.write("config/environment.d/90-orvo-proxy-manager.conf", "A=1\n", 0600);

  auto state = linuxCaptureProxy(fake.host(), call);
  ASSERT_TRUE(state) << state.error().message();
  // Only the nine keys the code writes are kept, mode first; use-same-proxy, the FTP host and http
  // enabled from the listing are not.
  EXPECT_EQ(state->GNOME, (std::vector<gsValue>{{"org.gnome.system.proxy", "mode", "'none'"},
                                                {"org.gnome.system.proxy", "autoconfig-url", "''"},
                                                {"org.gnome.system.proxy", "ignore-hosts",
                                                 "['localhost', '127.0.0.0/8', '::1']"},
                                                {"org.gnome.system.proxy.http", "host", "''"},
                                                {"org.gnome.system.proxy.http", "port", "8080"},
                                                {"org.gnome.system.proxy.https", "host", "''"},
                                                {"org.gnome.system.proxy.https", "port", "0"},
                                                {"org.gnome.system.proxy.socks", "host", "''"},
                                                {"org.gnome.system.proxy.socks", "port", "0"}}));
  ASSERT_TRUE(state->KDE);
  EXPECT_EQ(state->KDE->Values.size(), 7u);
  // The trailing "\r\n" from kreadconfig is stripped; the six empty keys are still kept, giving
  // seven values.
  EXPECT_EQ(state->KDE->Values.at("httpProxy"), "http://corp 3128");
  EXPECT_EQ(state->EnvFile, (fileState{envPath, true, "A=1\n", 0600, ""}));

  // A desktop that fails to read is left out; the others are still captured.
  run(kGsettings, {"list-recursively", "org.gnome.system.proxy"}).out("org.other key 1\n");
  run(kKread, {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", "ProxyType"}).exit(1);
  state = linuxCaptureProxy(fake.host(), call);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_TRUE(state->GNOME.empty());
  EXPECT_FALSE(state->KDE);
  EXPECT_TRUE(state->EnvFile);
  run(kGsettings, {"list-recursively", "org.gnome.system.proxy"}).out("org.other key 1\n");
  // Called directly, readGnomeProxy reports the missing schema as an error; capture turns that
  // into an empty GNOME part.
  EXPECT_EQ(readGnomeProxy(fake.host(), call, std::string(kGsettings)).error().message(),
            "sysnet: schema org.gnome.system.proxy not installed");
  EXPECT_TRUE(fake.script().pending().empty());
}

TEST_F(DesktopProxyTest, CaptureFailures) {
  // No tools, so neither desktop is read and only the environment file is left.
  fake.tools.clear();
  // The environment file cannot be read: a folder in its place.
  std::filesystem::create_directories(envPath);
  auto state = linuxCaptureProxy(fake.host(), call);
  ASSERT_FALSE(state);
  // Unlike a desktop, an unreadable environment file fails the whole capture, with the path in the
  // message.
  EXPECT_TRUE(state.error().message().starts_with("read " + envPath + ": "))
      << state.error().message();

  // Without a home folder or XDG_CONFIG_HOME there is no file path either, so nothing is left to
  // configure.
  fake.home.clear();
  fake.env.erase("XDG_CONFIG_HOME");
  state = linuxCaptureProxy(fake.host(), call);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(),
            "no GNOME, KDE or home directory to configure a proxy in: sysnet: not supported on "
            "this system");
}

TEST_F(DesktopProxyTest, ApplyWritesTheCapturedDesktops) {
  // Adds dbus-send so apply can send the KIO reload signal after the KDE writes.
  fake.tools["dbus-send"] = "/usr/bin/dbus-send";
  // All three parts present: one GNOME value, one KDE value and an environment file that did not
  // exist.
  linuxProxyState captured{{{"org.gnome.system.proxy", "mode", "'none'"}},
                           kdeState{{{"ProxyType", "0"}}},
                           fileState{envPath, false, "", 0, ""}};
  ProxyConfig cfg{"manual", "127.0.0.1:7890", "", "", "", {"localhost"}};
  for (const auto& cmd : gnomeProxyCommands(cfg)) run(kGsettings, cmd);
  for (const auto& cmd : kdeProxyCommands(cfg)) run(kKwrite, cmd);
  // The signal's exit status 1 does not fail the apply.
  run("/usr/bin/dbus-send", {"--type=signal", "/KIO/Scheduler",
                             "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"})
      .exit(1);  // ignored
  ASSERT_TRUE(linuxApplyProxy(fake.host(), call, captured, cfg));
  EXPECT_TRUE(fake.script().pending().empty());
  // The environment.d folder did not exist before; apply creates it with 0755 and writes the file
  // with 0644.
  EXPECT_EQ(dir.read(envPath), envProxyContent(cfg));
  EXPECT_EQ(permOf(envPath), 0644u);
  EXPECT_EQ(permOf(dir.file("config/environment.d")), 0755u);

  // Any other mode removes the file, also when it is gone already; desktops not captured
  // are left alone.
  linuxProxyState fileOnly{{}, std::nullopt, captured.EnvFile};
  // The second run finds the file already gone and still succeeds.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(linuxApplyProxy(fake.host(), call, fileOnly, {"off", "", "", "", "", {}}));
    EXPECT_FALSE(std::filesystem::exists(envPath));
  }

  // GNOME without a session bus stops the apply before anything is written.
  fake.env.erase("DBUS_SESSION_BUS_ADDRESS");
  auto st = linuxApplyProxy(fake.host(), call, captured, cfg);
  EXPECT_EQ(desktopErrorText(st),
            "gsettings needs the user's D-Bus session: sysnet: must run as the logged-in user in "
            "their desktop session");
  // The error matches ErrUserSession while its message also carries the gsettings context.
  EXPECT_TRUE(base::is(st.error(), ErrUserSession()));
  // The file was already absent after the loop above, so its still being absent shows the failed
  // apply wrote nothing.
  EXPECT_FALSE(std::filesystem::exists(envPath));
}

TEST_F(DesktopProxyTest, RestoreOrderAndFailures) {
  linuxProxyState state{{{"org.gnome.system.proxy", "mode", "'manual'"},
                         {"org.gnome.system.proxy", "autoconfig-url", "''"},
                         {"org.gnome.system.proxy.http", "host", "'corp'"}},
                        kdeState{{{"ProxyType", "1"}, {"httpProxy", "http://corp 3128"}}},
                        fileState{dir.file("missing-folder/env.conf"), true, "A=1\n", 0, ""}};
  // Queued with mode after the other GNOME keys and ProxyType after httpProxy, although the state
  // lists mode first; a failing command does not stop the rest from running.
  run(kGsettings, {"set", "org.gnome.system.proxy", "autoconfig-url", "''"}).exit(1);
  run(kGsettings, {"set", "org.gnome.system.proxy.http", "host", "'corp'"});
  run(kGsettings, {"set", "org.gnome.system.proxy", "mode", "'manual'"}).exit(2);
  run(kKwrite, kdeWrite("httpProxy", "http://corp 3128"));
  run(kKwrite, kdeWrite("ProxyType", "1"));
  auto st = linuxRestoreProxy(fake.host(), call, state);
  ASSERT_FALSE(st);
  // Failures are joined one per line, two newlines here: the two gsettings errors in run order,
  // then one more part; arguments holding quotes appear in double quotes, as "''".
  auto lines = std::count(st.error().message().begin(), st.error().message().end(), '\n');
  EXPECT_EQ(lines, 2) << st.error().message();
  EXPECT_TRUE(st.error().message().starts_with(
      "/usr/bin/gsettings set org.gnome.system.proxy autoconfig-url \"''\": exit status 1\n"
      "/usr/bin/gsettings set org.gnome.system.proxy mode \"'manual'\": exit status 2\n"))
      << st.error().message();
  EXPECT_TRUE(fake.script().pending().empty());
}

TEST_F(DesktopProxyTest, FileSnapshots) {
  Host h = fake.host();
  // 0600 so restore can be checked to put the bits back after they change to 0666.
  std::string plain = dir.write("plain.conf", "secret=1\n", 0600);
  auto captured = captureFile(h, plain);
  ASSERT_TRUE(captured);
  EXPECT_EQ(*captured, (fileState{plain, true, "secret=1\n", 0600, ""}));
  dir.write("plain.conf", "changed\n", 0666);
  ASSERT_TRUE(restoreFile(h, *captured));
  EXPECT_EQ(dir.read(plain), "secret=1\n");
  EXPECT_EQ(permOf(plain), 0600u);

  // No permission bits recorded: 0644.
  ASSERT_TRUE(restoreFile(h, {plain, true, "x", 0, ""}));
  EXPECT_EQ(permOf(plain), 0644u);

  // A file that did not exist is removed again, also when it is gone already.
  auto missing = captureFile(h, dir.file("none.conf"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (fileState{dir.file("none.conf"), false, "", 0, ""}));
  dir.write("none.conf", "new");
  // Restoring the snapshot of a missing file deletes it; doing so again, with nothing to delete,
  // still succeeds.
  ASSERT_TRUE(restoreFile(h, *missing));
  ASSERT_TRUE(restoreFile(h, *missing));
  EXPECT_FALSE(std::filesystem::exists(dir.file("none.conf")));

  // A symbolic link comes back as the same link, whatever replaced it.
  std::filesystem::create_symlink(plain, dir.file("link.conf"));
  // The snapshot records the link's target in Symlink and counts the link as existing.
  auto link = captureFile(h, dir.file("link.conf"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Symlink, plain);
  EXPECT_TRUE(link->Existed);
  std::filesystem::remove(dir.file("link.conf"));
  dir.write("link.conf", "replaced");
  // The regular file put in its place is replaced by the link again.
  ASSERT_TRUE(restoreFile(h, *link));
  EXPECT_EQ(std::filesystem::read_symlink(dir.file("link.conf")), plain);
  // plain still holds "x" from the restore without recorded bits, so restoring a link writes no
  // content through it.
  EXPECT_EQ(dir.read(plain), "x");
}

TEST(DesktopProxyMerge, OldestPartWins) {
  linuxProxyState recorded{{{"s", "k", "'old'"}}, std::nullopt, std::nullopt};
  linuxProxyState neu{
      {{"s", "k", "'new'"}}, kdeState{{{"ProxyType", "1"}}}, fileState{"/p", false, "", 0, ""}};
  // Each part comes from the first state when present there, else from the second: recorded gives
  // GNOME, neu gives KDE and the file.
  EXPECT_EQ(mergeLinuxProxy(recorded, neu),
            (linuxProxyState{recorded.GNOME, neu.KDE, neu.EnvFile}));
  // neu has all three parts, so nothing of recorded is used.
  EXPECT_EQ(mergeLinuxProxy(neu, recorded), neu);
}

}  // namespace
}  // namespace orvo::internal::sysnet
