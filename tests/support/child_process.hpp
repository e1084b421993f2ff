// A program that a test starts with its standard input, output and error on pipes: the
// test writes its input, reads its output lines, watches its error output for a line,
// sends it signals and waits for its end. Every wait has a generous hang limit, so that a
// broken program fails the test instead of stalling the suite.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::testing {

class ChildProcess {
 public:
  // Starts argv[0] (a path) with argv and env ("NAME=value" entries), every signal at its
  // default. started() tells whether it ran.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes line and a line feed to its input; false when the input is closed.
  bool send(std::string_view line);
  // Ends its input.
  void closeInput();
  // Closes the test's end of its standard output: its writes then fail.
  void closeOutput();
  // The next line of its standard output without the line feed; empty at its end.
  std::optional<std::string> readLine();

  // Reads its standard error until a line holding text has come after the line of the
  // last match; false when the output ends first.
  bool waitFor(std::string_view text);
  // Everything read from its standard error so far.
  const std::string& errText() const { return err_; }

  void signal(int sig);
  // Waits for the end, reading the rest of its standard error first. The exit status, or
  // 128 plus the signal that ended it; -1 when its standard error did not end within the
  // hang limit (it is then killed).
  int wait();

 private:
  // Reads one chunk of standard error into err_; false at its end or the hang limit.
  bool readErr();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int errFd_ = -1;
  std::string outBuf_;
  std::string err_;
  size_t seen_ = 0;  // err_ up to here was matched by waitFor
  bool errEnded_ = false;
  std::optional<int> status_;
};

// How long a test waits for a program before calling it a hang.
inline constexpr std::chrono::seconds kProcessHang{120};

// Waits up to limit for pid, a child of this process, to end, and reaps it: its wait status
// (as waitpid gives it), or nullopt with errno ETIMEDOUT when it still runs at limit (it
// is then left running and unreaped), or with the failure's errno (ESRCH, ECHILD: no child
// of ours) when it cannot be waited for. The wait
// blocks in the kernel on the process's pidfd until the end or the limit; a time-out for
// a process, never one of our timers.
std::optional<int> waitChildEnd(pid_t pid, std::chrono::milliseconds limit);

}  // namespace orvo::testing
