// What benchmarks that start a real peer share (header-only): a self-signed certificate for
// 127.0.0.1 made by the openssl command, a free loopback port, and a program started in the
// background that is stopped by its pid. Their folder is the tests' TempDir.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/call.hpp"
#include "base/process.hpp"

extern char** environ;

namespace orvo::bench {

// cert.pem and key.pem in dir: an EC key and a self-signed certificate for 127.0.0.1.
inline void selfSignedCert(const std::string& dir) {
  auto made = base::runProcess(
      base::Call(), "openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
       dir + "/key.pem", "-out", dir + "/cert.pem"},
      {.env = base::processEnv(), .timeout = std::chrono::seconds(30)});
  if (made.runErr) throw std::runtime_error("openssl: " + made.runErr.message());
}

inline uint16_t freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

inline bool listening(uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

// A program run in the background (looked up on PATH) until the object goes: SIGTERM, then
// the wait. waitFor returns once each port takes connections, or throws after 5 s.
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + argv[0]);
    }
    name_ = argv[0];
  }
  ~Daemon() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  void waitFor(const std::vector<uint16_t>& ports) const {
    auto up = [&] {
      for (uint16_t p : ports) {
        if (!listening(p)) return false;
      }
      return true;
    };
    for (int i = 0; i < 100 && !up(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!up()) throw std::runtime_error(name_ + " did not come up");
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace orvo::bench
