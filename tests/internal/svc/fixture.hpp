// A service host under a temporary root: a scripted runner for the manager's tool, a small
// file standing in for the running executable, and a switch for root rights.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "internal/svc/appwatch.hpp"
#include "internal/svc/svc.hpp"
#include "internal/svc/manager.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"

namespace orvo::internal::svc {

// Owner, group and permission bits of a file; nullopt when it does not exist.
struct FileMode {
  uid_t uid;
  gid_t gid;
  mode_t perm;
  bool operator==(const FileMode&) const = default;
};
inline std::optional<FileMode> modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileMode{st.st_uid, st.st_gid, st.st_mode & 07777};
}
inline void PrintTo(const FileMode& m, std::ostream* os) {
  *os << "uid " << m.uid << " gid " << m.gid << " mode 0" << std::oct << m.perm << std::dec;
}

inline Spec testSpec() {
  Spec s;
  s.Name = "orvo-proxy-manager";
  s.Label = "com.example.orvo.test";
  s.DisplayName = "Orvo Test Service";
  s.Description = "Routes each app's connections through proxies by rules";
  s.Args = {"service", "run"};
  return s;
}

class ServiceHost {
 public:
  explicit ServiceHost(std::string os) {
    host.OS = std::move(os);
    host.Root = root.path();
    host.Runner = runner;
    host.IDRunner = idRunner;
    host.IsRoot = [this] { return isRoot; };
    host.Executable = [this]() -> base::Result<std::string> { return executable; };
  }

  testing::CommandScript& script() { return runner->script; }

  // Writes a file at an absolute path, making its folder first.
  void put(const std::string& path, std::string_view content) {
    ASSERT_TRUE(base::mkdirAll(path.substr(0, path.rfind('/')), 0755));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  Paths paths() const { return host.paths(spec); }

  testing::TempDir root;
  std::shared_ptr<testing::FakeRunner> runner = std::make_shared<testing::FakeRunner>(runPolicy());
  // Plays "id" for the app watch's account lookup.
  std::shared_ptr<testing::FakeRunner> idRunner =
      std::make_shared<testing::FakeRunner>(idRunPolicy());
  Spec spec = testSpec();
  bool isRoot = true;
  std::string executable = root.script("proxyd", "echo engine");
  Host host;
};

}  // namespace orvo::internal::svc
