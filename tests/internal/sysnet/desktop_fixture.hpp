// A test fixture around a real desktop session (desktop_session.hpp): skipped without root
// or the desktop tools, with gsettings run in the session.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "desktop_session.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"

namespace orvo::internal::sysnet::desktop {

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run commands as another user";
    for (const char* tool : {"gsettings", "dbus-daemon"}) {
      if (!testing::requirePeer(tool)) return;
    }
    session = std::make_unique<Session>(dir.path());
    ASSERT_EQ(session->error(), "");
    host = std::make_shared<const Host>(session->host());
    if (gsettings({"list-schemas"}).find("org.gnome.system.proxy\n") == std::string::npos) {
      return testing::markPeerMissing("gsettings-desktop-schemas");
    }
  }

  // Runs gsettings in the session; the test fails when it does.
  std::string gsettings(std::vector<std::string> args) {
    auto r = host->run(base::Call::background(), "/usr/bin/gsettings", args);
    EXPECT_FALSE(r.err) << r.err.message();
    return r.out;
  }
  std::string proxySettings() { return gsettings({"list-recursively", "org.gnome.system.proxy"}); }
  std::string get(std::string schema, std::string key) {
    auto out = gsettings({"get", schema, key});
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  testing::TempDir dir;
  std::unique_ptr<Session> session;
  std::shared_ptr<const Host> host;
};

}  // namespace orvo::internal::sysnet::desktop
