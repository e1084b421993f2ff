/*
 * Runs a program as a child with pipes on its standard input, output and error. The test writes
 * lines with `send`, reads output lines with `readLine`, and watches standard error with
 * `waitFor`; `wait` then reaps the child. Every blocking read goes through `readable`, so a silent
 * child costs at most `kProcessHang` per read instead of hanging the test. `waitChildEnd` waits
 * for any child by pid through a pidfd, bounded by a limit, and returns its raw wait status.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/process.hpp"

namespace orvo::testing {

namespace {

// Setting fd to -1 makes later calls, including those from the destructor, do nothing.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits until fd is readable (or at its end); false at the hang limit.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  int ms = static_cast<int>(std::chrono::milliseconds(kProcessHang).count());
  for (;;) {
    // A signal restarts the poll with the full timeout. A result above 0 means readable or hung
    // up, and both let the following read return.
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  base::CleanSignals attr;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // `posix_spawn` takes argv[0] as a path with no PATH search. The child's environment is exactly
  // `env`. On failure `pid_` is -1, so `started()` is false, yet the parent's pipe ends are still
  // kept.
  if (::posix_spawn(&pid_, argv[0].c_str(), &fa, attr.get(), args.data(), envp.data()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends were closed just above. As a result, `out_` and `errFd_` reach end of file
  // once the child and anything that inherited them have closed theirs.
  in_ = in[1];
  out_ = out[0];
  errFd_ = err[0];
}

ChildProcess::~ChildProcess() {
  // A child not yet reaped by `wait` is killed and reaped here, so no zombie outlives the object.
  if (started() && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  closeFd(in_);
  closeFd(out_);
  closeFd(errFd_);
}

bool ChildProcess::send(std::string_view line) {
  std::string bytes = std::string(line) + "\n";
  size_t off = 0;
  // Short writes are resumed at `off`. The call returns false on a write error or once input has
  // been closed.
  while (off < bytes.size() && in_ >= 0) {
    ssize_t n = ::write(in_, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return in_ >= 0;
}

void ChildProcess::closeInput() { closeFd(in_); }

void ChildProcess::closeOutput() { closeFd(out_); }

std::optional<std::string> ChildProcess::readLine() {
  for (;;) {
    // A line already buffered is returned first, without its newline. A partial last line at end
    // of output is never returned.
    if (auto nl = outBuf_.find('\n'); nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0 || !readable(out_)) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    outBuf_.append(buf, static_cast<size_t>(n));
  }
}

bool ChildProcess::readErr() {
  if (errFd_ < 0 || errEnded_ || !readable(errFd_)) return false;
  char buf[4096];
  ssize_t n;
  do {
    n = ::read(errFd_, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // End of file or an error marks standard error as ended, so later calls return false without
  // polling. A timeout returns false but leaves `errEnded_` unset.
  if (n <= 0) {
    errEnded_ = true;
    return false;
  }
  err_.append(buf, static_cast<size_t>(n));
  return true;
}

bool ChildProcess::waitFor(std::string_view text) {
  for (;;) {
    // Whole lines after the last match.
    size_t start = seen_;
    // Only complete lines from `seen_` onward are searched. Moving `seen_` past a matching line
    // means the same line never matches twice; a trailing partial line waits for more bytes.
    for (size_t nl; (nl = err_.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (err_.substr(start, nl - start).find(text) != std::string::npos) {
        seen_ = nl + 1;
        return true;
      }
    }
    if (!readErr()) return false;
  }
}

void ChildProcess::signal(int sig) {
  if (started() && !status_) ::kill(pid_, sig);
}

int ChildProcess::wait() {
  if (!started()) return -1;
  if (!status_) {
    while (readErr()) {
    }
    int st = 0;
    // If standard error has not reached its end after draining, the child is taken as hung. It is
    // killed and reported as -1.
    if (!errEnded_) {  // still writing, or silent, after the hang limit
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      status_ = -1;
      return -1;
    }
    // Its standard error has ended: it is exiting.
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    // A normal exit gives its status, and a signal gives 128 plus the signal number: SIGKILL gives
    // 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  return *status_;
}

std::optional<int> waitChildEnd(pid_t pid, std::chrono::milliseconds limit) {
  // The system call itself: glibc 2.36 declares pidfd_open without C linkage.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return std::nullopt;
  // Readable once the process has ended.
  const auto until = std::chrono::steady_clock::now() + limit;
  pollfd p{fd, POLLIN, 0};
  int n = 0;
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The time left is recomputed on each pass, so interruptions cannot stretch the limit; a
    // negative value is clamped to 0.
    n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n >= 0 || errno != EINTR) break;
  }
  // `errno` is saved before `close`, which could overwrite it.
  const int pollErr = errno;
  ::close(fd);
  if (n < 0) {
    errno = pollErr;
    return std::nullopt;
  }
  if (n == 0) {
    errno = ETIMEDOUT;
    return std::nullopt;
  }
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
  }
  // Any waitpid failure, such as a pid that is not our child, gives nullopt.
  if (r != pid) return std::nullopt;
  return st;
}

}  // namespace orvo::testing
