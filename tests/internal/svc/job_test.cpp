// The path table and the two job files, byte for byte.
#include <gtest/gtest.h>

#include "internal/svc/fixture.hpp"
#include "internal/svc/launchd.hpp"
#include "internal/svc/systemd.hpp"

namespace orvo::internal::svc {
namespace {

TEST(Paths, EveryPlaceIsNamedAfterTheLabelUnderTheRoot) {
  struct Case {
    std::string os;
    // Each path is written as it sits under the root, starting with a slash, so the expected value
    // is the prefix r followed by it.
    std::string copy, log, dataDir, socket;  // under the root
  };
  const std::string l = "com.example.orvo.test";
  const std::vector<Case> cases = {
      {"darwin", "/Library/PrivilegedHelperTools/" + l, "/Library/Logs/" + l + ".log",
       "/Library/Application Support/" + l, "/var/run/" + l + ".sock"},
      // Linux's conventions: programs of the system under libexec, state under /var/lib,
      // logs under /var/log, sockets under /run.
      {"linux", "/usr/local/libexec/" + l, "/var/log/" + l + ".log", "/var/lib/" + l,
       "/run/" + l + ".sock"},
      // A system without a form of its own gets macOS's places.
      {"windows", "/Library/PrivilegedHelperTools/" + l, "/Library/Logs/" + l + ".log",
       "/Library/Application Support/" + l, "/var/run/" + l + ".sock"},
  };
  Spec spec = testSpec();
  for (const auto& c : cases) {
    for (std::string root : {"", "/", "/tmp/r", "/tmp/r/"}) {
      SCOPED_TRACE(c.os + " " + root);
      // The expected prefix: "" and "/" both mean the real root and add nothing, while "/tmp/r"
      // and "/tmp/r/" both give "/tmp/r". So on linux with "/tmp/r/" the copy must be
      // "/tmp/r/usr/local/libexec/com.example.orvo.test", with no doubled slash.
      std::string r = root.empty() || root == "/" ? "" : "/tmp/r";
      Paths p = PathsOf(c.os, root, spec);
      EXPECT_EQ(p.Copy, r + c.copy);
      // The launchd job and the systemd unit have the same place on every OS, so a host knows
      // where either form's file would be, whichever form it uses.
      EXPECT_EQ(p.Job, r + "/Library/LaunchDaemons/com.example.orvo.test.plist");
      EXPECT_EQ(p.Unit, r + "/etc/systemd/system/com.example.orvo.test.service");
      EXPECT_EQ(p.Log, r + c.log);
      EXPECT_EQ(p.DataDir, r + c.dataDir);
      // The token and the app record are not given places of their own; both are derived from
      // DataDir.
      EXPECT_EQ(p.Token, r + c.dataDir + "/token");
      EXPECT_EQ(p.AppRecord, r + c.dataDir + "/app.json");
      EXPECT_EQ(p.Socket, r + c.socket);
    }
  }
  // The launchctl domain target depends only on the label, not on the OS or the root.
  EXPECT_EQ(DomainTarget(spec), "system/com.example.orvo.test");
}

// The plist puts Copy as the first program argument, then the spec's Args in order. The log path
// is used for both standard output and standard error.
TEST(Plist, ByteForByte) {
  Spec spec = testSpec();
  EXPECT_EQ(plist(spec, PathsOf("darwin", "", spec)),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>com.example.orvo.test</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/Library/PrivilegedHelperTools/com.example.orvo.test</string>\n"
            "\t\t<string>service</string>\n"
            "\t\t<string>run</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "\t<key>KeepAlive</key>\n"
            "\t<true/>\n"
            "\t<key>ProcessType</key>\n"
            "\t<string>Interactive</string>\n"
            "\t<key>ExitTimeOut</key>\n"
            "\t<integer>150</integer>\n"
            "\t<key>StandardOutPath</key>\n"
            "\t<string>/Library/Logs/com.example.orvo.test.log</string>\n"
            "\t<key>StandardErrorPath</key>\n"
            "\t<string>/Library/Logs/com.example.orvo.test.log</string>\n"
            "</dict>\n"
            "</plist>\n");
}

// The label goes raw into the paths on disk but is escaped wherever it appears in the plist text.
// Input that already holds "&amp;" is escaped again to "&amp;amp;", while single quotes pass
// through unchanged.
TEST(Plist, EveryTextIsEscapedWhileThePathsOnDiskKeepThePlainLabel) {
  Spec spec = testSpec();
  spec.Label = "com.example.a&b";
  spec.Args = {"service", "<\"x\">'y'&amp;"};
  Paths p = PathsOf("darwin", "", spec);
  EXPECT_EQ(p.Copy, "/Library/PrivilegedHelperTools/com.example.a&b");
  std::string text = plist(spec, p);
  for (std::string line : {
           "\t<string>com.example.a&amp;b</string>\n",
           "\t\t<string>/Library/PrivilegedHelperTools/com.example.a&amp;b</string>\n",
           "\t\t<string>&lt;&quot;x&quot;&gt;'y'&amp;amp;</string>\n",
           "\t<string>/Library/Logs/com.example.a&amp;b.log</string>\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // No raw "a&b" is left anywhere, so every mention of the label is escaped, including the ones
  // inside the Copy and Log paths.
  EXPECT_EQ(text.find("a&b"), std::string::npos);
}

// With plain words, ExecStart is Copy and the Args joined by single spaces, with no quoting.
TEST(Unit, ByteForByte) {
  Spec spec = testSpec();
  EXPECT_EQ(unitFile(spec, PathsOf("linux", "", spec)),
            "[Unit]\n"
            "Description=Orvo Test Service\n"
            "\n"
            "[Service]\n"
            "ExecStart=/usr/local/libexec/com.example.orvo.test service run\n"
            "Restart=always\n"
            "TimeoutStopSec=150\n"
            "StandardOutput=append:/var/log/com.example.orvo.test.log\n"
            "StandardError=append:/var/log/com.example.orvo.test.log\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

// Worked case: the percent sign is doubled and "$HOME" becomes "$$HOME". The root with a blank, "a
// b" and the word with quotes and a backslash are each wrapped in double quotes with inner quotes
// and backslashes escaped, and the empty argument becomes "". The append: log path is not quoted
// even with the blank.
TEST(Unit, WordsWithBlanksQuotesAndSignsStayWhole) {
  Spec spec = testSpec();
  spec.DisplayName = "Orvo 100% Service";
  spec.Args = {"run", "a b", "say \"hi\"\\", "$HOME", ""};
  std::string text = unitFile(spec, PathsOf("linux", "/srv/my root", spec));
  EXPECT_NE(text.find("Description=Orvo 100%% Service\n"), std::string::npos);
  EXPECT_NE(text.find("ExecStart=\"/srv/my root/usr/local/libexec/"
                      "com.example.orvo.test\" run \"a b\" \"say \\\"hi\\\"\\\\\" $$HOME \"\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("StandardOutput=append:/srv/my root/var/log/"), std::string::npos);
}

}  // namespace
}  // namespace orvo::internal::svc

namespace orvo::internal::svc {
namespace {

// Windows has no job form. Each changing operation fails with the same message, and Query reports
// nothing installed or running without running any command. It still names the Copy path, which
// for windows is macOS's place.
TEST(Manager, APlatformWithoutAFormIsRefusedPlainly) {
  ServiceHost h("windows");
  for (auto st : {Install(h.host, "501", h.spec), Stop(h.host, h.spec),
                  Uninstall(h.host, false, h.spec), Retire(h.host, h.spec)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "service manager: not supported on windows");
  }
  QueryResult q = Query(h.host, h.spec);
  EXPECT_FALSE(q.Installed);
  EXPECT_FALSE(q.Running);
  EXPECT_EQ(q.Binary, h.paths().Copy);
  EXPECT_TRUE(h.script().calls().empty());
}

}  // namespace
}  // namespace orvo::internal::svc
