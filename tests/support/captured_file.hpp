// A FILE that writes into memory, standing in for standard output or error of a command
// run in the test's process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvo::testing {

class CapturedFile {
 public:
  CapturedFile() : file_(::open_memstream(&buf_, &len_)) {}
  ~CapturedFile() {
    std::fclose(file_);
    std::free(buf_);
  }
  CapturedFile(const CapturedFile&) = delete;
  CapturedFile& operator=(const CapturedFile&) = delete;

  std::FILE* file() const { return file_; }
  // Everything written so far.
  std::string text() {
    std::fflush(file_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* file_;
};

}  // namespace orvo::testing
