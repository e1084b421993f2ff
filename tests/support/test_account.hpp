// An account of the test's own, made with useradd (no home folder, no group of its own,
// no login shell) and removed with userdel when the object goes. Tests run as root.
#pragma once

#include <pwd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/call.hpp"
#include "base/process.hpp"

namespace orvo::testing {

class TestAccount {
 public:
  // name: unique on the machine (add the pid); groups: further groups it belongs to.
  explicit TestAccount(std::string name, const std::vector<std::string>& groups = {})
      : name_(std::move(name)) {
    std::vector<std::string> args{"-M", "-N", "-s", "/usr/sbin/nologin"};
    for (const auto& g : groups) args.insert(args.end(), {"-G", g});
    args.push_back(name_);
    auto made = run("useradd", args);
    if (made.runErr) {
      error_ = "useradd: " + made.runErr.message() + ": " + made.err;
      return;
    }
    made_ = true;
    const passwd* pw = ::getpwnam(name_.c_str());
    if (pw == nullptr) {
      error_ = "useradd made no " + name_;
      return;
    }
    uid_ = static_cast<int>(pw->pw_uid);
    gid_ = static_cast<int>(pw->pw_gid);
  }
  ~TestAccount() {
    if (made_) (void)run("userdel", {name_});
  }
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  // Gives the account a password (SHA-512 crypt through openssl, set with usermod), for a
  // peer that signs its users in against the system's accounts. Why it failed; empty when
  // it did not.
  std::string setPassword(const std::string& password) {
    auto hashed = run("openssl", {"passwd", "-6", password});
    if (hashed.runErr) return "openssl passwd: " + hashed.runErr.message() + ": " + hashed.err;
    std::string hash = hashed.out.substr(0, hashed.out.find('\n'));
    auto set = run("usermod", {"-p", hash, name_});
    if (set.runErr) return "usermod: " + set.runErr.message() + ": " + set.err;
    return "";
  }

  // Why the account could not be made; empty when it was.
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  int uid() const { return uid_; }
  int gid() const { return gid_; }

 private:
  static base::ProcessResult run(const std::string& program, std::vector<std::string> args) {
    base::ProcessOptions options;
    options.env = base::processEnv();
    options.timeout = std::chrono::seconds(30);
    return base::runProcess(base::Call(), program, args, options);
  }

  std::string name_;
  std::string error_;
  bool made_ = false;
  int uid_ = -1;
  int gid_ = -1;
};

}  // namespace orvo::testing
