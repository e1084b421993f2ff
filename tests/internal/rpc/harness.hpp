// A control channel server on its own loop thread, and blocking line clients in the test
// thread: over the control socket in a temporary folder, or over a pair of OS pipes that
// stand in for the standard input and output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd_stream.hpp"
#include "base/task.hpp"
#include "internal/ipc/ipc.hpp"
#include "internal/rpc/rpc.hpp"
#include "support/unix_socket.hpp"
#include "support/wait_until.hpp"

namespace orvo::internal::rpc {

struct ServerProbe {
  // Connections still open, trusted or not.
  static size_t open(const Server& s) {
    std::shared_lock lock(s.mu_);
    return s.conns_.size();
  }
};

namespace testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long a test waits for something that must happen before it calls it a hang: far
// beyond what a step takes on a slow, loaded machine under the sanitizers (a 32 MiB line
// can take tens of seconds there).
inline constexpr auto kHang = 120s;

// One client end: reads lines from rfd, writes to wfd (the same descriptor for a socket).
class LineClient {
 public:
  LineClient() = default;
  LineClient(int rfd, int wfd) : rfd_(rfd), wfd_(wfd) {}
  LineClient(LineClient&& o) noexcept
      : rfd_(std::exchange(o.rfd_, -1)), wfd_(std::exchange(o.wfd_, -1)), buf_(std::move(o.buf_)) {}
  LineClient& operator=(LineClient&& o) noexcept {
    if (this != &o) {
      closeAll();
      rfd_ = std::exchange(o.rfd_, -1);
      wfd_ = std::exchange(o.wfd_, -1);
      buf_ = std::move(o.buf_);
    }
    return *this;
  }
  ~LineClient() { closeAll(); }

  static LineClient dial(const std::string& path) {
    int fd = ::orvo::testing::connectUnixFd(path);
    if (fd < 0) ADD_FAILURE() << "connect " << path << ": " << std::strerror(errno);
    return LineClient(fd, fd);
  }

  // Writes bytes whole; false once the server has gone.
  bool sendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = rfd_ == wfd_ ? ::send(wfd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                               : ::write(wfd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool send(std::string_view line) { return sendRaw(std::string(line) + "\n"); }

  // The next line without its line feed; nullopt at the end of the stream.
  std::optional<std::string> readLine() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{rfd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHang).count()));
      if (r == 0) {
        ADD_FAILURE() << "no line from the server";
        return std::nullopt;
      }
      char chunk[65536];
      ssize_t n = ::read(rfd_, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  nlohmann::json readJSON() {
    auto line = readLine();
    if (!line) return nlohmann::json("<closed>");
    return nlohmann::json::parse(*line);
  }

  // Sends one request line and reads the next line as JSON.
  nlohmann::json call(std::string_view line) {
    send(line);
    return readJSON();
  }

  // Whether the server closes the stream: lines still queued are skipped.
  bool closedByServer() {
    while (readLine()) {
    }
    return true;
  }

  // The far end of the input sees its end.
  void closeWrite() {
    if (rfd_ == wfd_) {
      ::shutdown(wfd_, SHUT_WR);
    } else if (wfd_ >= 0) {
      ::close(std::exchange(wfd_, -1));
    }
  }

  int fd() const { return rfd_; }

 private:
  void closeAll() {
    if (wfd_ >= 0 && wfd_ != rfd_) ::close(wfd_);
    if (rfd_ >= 0) ::close(rfd_);
    rfd_ = wfd_ = -1;
  }

  int rfd_ = -1;
  int wfd_ = -1;
  std::string buf_;
};

// The server under test, one loop thread, and a temporary folder for its socket.
class Harness {
 public:
  Harness() : loops_(1) {
    std::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/rpc-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/control.sock";
    srv = NewServer([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    });
    srv->PeerPID = [](base::Stream& s) { return ipc::PeerPID(s); };
    loops_.start();
  }

  asio::any_io_executor executor() { return loops_.context(0).get_executor(); }

  // Runs fn on the loop thread and waits for it.
  template <class F>
  auto onLoop(F fn) {
    std::packaged_task<std::invoke_result_t<F&>()> task(std::move(fn));
    auto fut = task.get_future();
    asio::post(executor(), [&task] { task(); });
    return fut.get();
  }

  // Listens on the control socket and serves it.
  void listen() {
    onLoop([this] {
      auto a = ipc::Listen(executor(), path_);
      ASSERT_TRUE(a) << a.error().message();
      acceptor_.emplace(std::move(*a));
    });
    listening_ = true;
    served_ = servedPromise_.get_future();
    asio::co_spawn(executor(), serveUntilClosed(srv.get(), &*acceptor_),
                   [this](std::exception_ptr) { servedPromise_.set_value(); });
  }

  LineClient dial() { return LineClient::dial(path_); }

  // A dialled connection that authenticated with the token.
  LineClient dialAuthed(const std::string& token) {
    LineClient c = dial();
    auto r = c.call(
        nlohmann::json{{"id", 0}, {"method", "auth"}, {"params", {{"token", token}}}}.dump());
    EXPECT_FALSE(r.contains("error")) << r.dump();
    return c;
  }

  // A connection over two OS pipes served with ServeConn; finished() tells when ServeConn
  // has returned.
  LineClient pipes(bool trusted) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    auto reader = std::make_shared<base::FdStream>(executor(), in[0]);
    auto writer = std::make_shared<base::FdStream>(executor(), out[1]);
    auto done = std::make_shared<std::promise<void>>();
    pipeDone_ = done->get_future().share();
    asio::co_spawn(executor(), srv->ServeConn(reader, writer, nullptr, trusted),
                   [done](std::exception_ptr) { done->set_value(); });
    return LineClient(out[0], in[1]);
  }
  // Waits until the last pipes() connection's ServeConn returned.
  bool pipeFinished() { return pipeDone_.wait_for(kHang) == std::future_status::ready; }

  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  // Waits until a log line equal to want is there.
  bool waitLog(const std::string& want) {
    return orvo::testing::waitUntil(
        [&] {
          auto lines = logs();
          return std::find(lines.begin(), lines.end(), want) != lines.end();
        },
        kHang);
  }

  const std::string& path() const { return path_; }

  ~Harness() {
    // Stop accepting, then end every connection and wait for the tasks serving them, so
    // that none is left parked (outside the loop's queue) when the loop stops.
    if (listening_) {
      onLoop([this] { acceptor_->close(); });
      served_.wait_for(kHang);
    }
    std::promise<void> closed;
    asio::co_spawn(executor(), srv->Close(), [&closed](std::exception_ptr) { closed.set_value(); });
    closed.get_future().wait_for(kHang);
    loops_.stop();
    // Sockets must go before the loop that owns them; queued tasks holding the server go
    // with the loop.
    acceptor_.reset();
    srv.reset();
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<Server> srv;

 private:
  // Serve without its result: a Status handed to co_spawn's handler draws a false
  // -Wmaybe-uninitialized from g++ 12 at -O3. Holds no reference to the server, whose
  // connections the destructor waits out by its use count.
  static base::Task<void> serveUntilClosed(Server* s, asio::local::stream_protocol::acceptor* a) {
    (void)co_await s->Serve(*a);
  }

  base::Loops loops_;
  std::string dir_;
  std::string path_;
  std::optional<asio::local::stream_protocol::acceptor> acceptor_;
  bool listening_ = false;
  std::promise<void> servedPromise_;
  std::future<void> served_;
  std::shared_future<void> pipeDone_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

}  // namespace testing
}  // namespace orvo::internal::rpc
