// A fresh folder under the system's temporary folder, removed with everything in it when
// the object goes.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/wait_until.hpp"

namespace orvo::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvo-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes a file with this content and mode; returns its path.
  std::string write(std::string_view name, std::string_view content, mode_t mode = 0644) const {
    std::string p = file(name);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }
  // The content of a file (empty when it cannot be read); a relative name is taken inside
  // this folder.
  std::string read(std::string_view name) const {
    std::ifstream in(resolve(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The sorted names in a folder (this one by default; a relative name is taken inside it).
  std::vector<std::string> names(std::string_view folder = "") const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(resolve(folder), ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Writes an executable /bin/sh script with this body; returns its path.
  std::string script(std::string_view name, std::string_view body) const {
    return write(name, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
  }

 private:
  std::string resolve(std::string_view name) const {
    if (name.empty()) return path_;
    return name.front() == '/' ? std::string(name) : file(name);
  }

  std::string path_;
};

// Waits until a file exists: a program under test creating it is the signal that it has
// got that far. False when it has not appeared after a generous limit, so that a broken
// program fails the test instead of stalling the suite.
[[nodiscard]] inline bool waitForFile(
    const std::string& path, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  return waitUntil([&] { return std::filesystem::exists(path); }, limit);
}

}  // namespace orvo::testing
