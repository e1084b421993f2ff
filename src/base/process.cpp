/*
 * Starts a program with posix_spawn, with its standard output and error on two pipes and its
 * standard input on /dev/null, then runs one poll loop on the calling thread until the program is
 * reaped and both pipes reach end of file. The loop also watches a pidfd for the exit, and an
 * eventfd that the call's cancel hook and the post-exit output timer write to; lacking either
 * descriptor, it polls every 10 ms instead. When the call ends, the program gets SIGKILL, and
 * after the exit or kill the pipes are read for at most waitDelay. runProcess adds the optional
 * time-out and records the call's error.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <set>

#include "base/fd.hpp"

extern char** environ;  // NOLINT: the C library's own name

namespace orvo::base {

namespace {

boost::system::error_code lastErrno() { return {errno, boost::system::system_category()}; }

// The name part of an "NAME=value" entry.
std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Keeps the last entry of each name, at the place of that last entry.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
  // The views point into env, which outlives this function's sets; an entry without '=' counts
  // whole as its name.
  std::set<std::string_view> seen;
  std::vector<const std::string*> kept;
  // Walking backwards makes the last entry of a name the first one seen: ["A=1","B=2","A=3"] keeps
  // A=3 and B=2, then reverses them to ["B=2","A=3"].
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (seen.insert(envName(*it)).second) kept.push_back(&*it);
  }
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.push_back(**it);
  return out;
}

bool executable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Any execute bit (owner, group or other) counts; whether this process may run it is not
  // checked.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return fail(errorf("exec: \"{}\": not an executable file", name));
  }
  const char* p = ::getenv("PATH");
  // An unset PATH counts as empty, which searches only the current directory.
  std::string_view dirs = p != nullptr ? p : "";
  for (;;) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty element means the current directory: "/bin::/usr/bin" tries /bin, . and /usr/bin in
    // that order.
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, name);
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail(errorf("exec: \"{}\": executable file not found in $PATH", name));
}

namespace {

// Reads what is available; false when the pipe reached its end (or failed).
bool drain(int fd, std::string& into) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      // A short read means the pipe is empty for now; a full buffer may have more behind it, so
      // read again.
      if (static_cast<size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // Zero is the pipe's end; any other error is treated as one too.
    return false;
  }
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  // -1 on failure, after which the loop polls with WNOHANG instead of waiting on this descriptor.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

Error runCause(const ProcessResult& r) {
  // Null runErr gives null, and a null callErr leaves runErr as it is; otherwise call error X and
  // "signal: killed" become "X (signal: killed)", wrapping X.
  if (!r.runErr || !r.callErr) return r.runErr;
  return Error::Wrapping(fmt::format("{} ({})", r.callErr.message(), r.runErr.message()),
                         {r.callErr});
}

Error exitStatusError(int code) { return errorf("exit status {}", code); }

Error signalError(int signo) {
  const char* name = ::strsignal(signo);
  std::string text = name != nullptr ? name : fmt::format("signal {}", signo);
  // ASCII-only lower-casing of the first letter: "Killed" becomes "killed", giving "signal:
  // killed".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return errorf("signal: {}", text);
}

std::vector<std::string> processEnv() {
  std::vector<std::string> env;
  // A null environ yields an empty list.
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> cMessagesEnv(const std::vector<std::string>& env,
                                      const std::vector<std::string>& alsoDrop) {
  std::vector<std::string> out;
  out.reserve(env.size() + 3);
  std::string lcAll;
  bool hasLang = false;
  bool hasCtype = false;
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    std::string_view name = std::string_view(entry).substr(0, eq);
    std::string_view value =
        eq == std::string::npos ? std::string_view() : std::string_view(entry).substr(eq + 1);
    // Each later LC_ALL overwrites the earlier, so the last one decides; LANG and LC_CTYPE
    // likewise.
    if (name == "LC_ALL") lcAll = value;
    if (name == "LANG") hasLang = !value.empty();
    if (name == "LC_CTYPE") hasCtype = !value.empty();
    if (name == "LC_ALL" || name == "LC_MESSAGES" ||
        std::find(alsoDrop.begin(), alsoDrop.end(), name) != alsoDrop.end()) {
      continue;
    }
    out.push_back(entry);
  }
  // [LANG=, LC_ALL=de_DE.UTF-8, PATH=/bin] gives [LANG=, PATH=/bin, LANG=de_DE.UTF-8,
  // LC_CTYPE=de_DE.UTF-8, LC_MESSAGES=C]: the empty LANG stays where it was.
  if (!lcAll.empty()) {
    if (!hasLang) out.push_back("LANG=" + lcAll);
    if (!hasCtype) out.push_back("LC_CTYPE=" + lcAll);
  }
  out.emplace_back("LC_MESSAGES=C");
  return out;
}

namespace {

ProcessResult spawnAndWait(const Call& call, const std::string& program,
                           const std::vector<std::string>& args, const ProcessOptions& options) {
  ProcessResult r;
  // A call that already ended starts nothing.
  if (auto e = call.err()) {
    r.runErr = e;
    return r;
  }

  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = lookPath(program);
    if (!found) {
      r.runErr = found.error();
      return r;
    }
    path = *found;
  }

  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps these ends out of programs started elsewhere; dup2 in the child clears the
  // flag on descriptors 1 and 2.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    r.runErr = osError(lastErrno(), "pipe");
    return r;
  }
  // Fd closes them on every early return below.
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    r.runErr = osError(lastErrno(), "pipe");
    return r;
  }
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);

  std::vector<std::string> env = dedupEnv(options.env);
  std::vector<char*> argv;
  // argv[0] is the name as given, not the path found on PATH.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // envp points into env, which must stay alive until posix_spawn returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  // Nothing else of this process reaches the program: sockets that asio accepts, for one,
  // are not close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  CleanSignals attr;
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, attr.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno.
    r.runErr = osError({rc, boost::system::system_category()}, "fork/exec " + path);
    return r;
  }
  // The parent's write ends must close, or the reads never see end of file; non-blocking reads let
  // drain stop at an empty pipe.
  outWrite.reset();
  errWrite.reset();
  ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(errRead.get(), F_SETFL, O_NONBLOCK);

  // Wakes the poll below when the call ends and when the wait for the output runs out.
  // The hooks may still be running on another thread after the hook objects are gone, so
  // the descriptor they write to is shared with them.
  auto wake = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto poke = [wake] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake->get(), &one, sizeof one);
  };
  // Hook and eventfd are set up after the spawn, so every failure above returns with no child to
  // kill.
  Call::Hook hook = call.onCancel(poke);
  // Becomes readable once the child exits.
  Fd pidfd(pidfdOpen(pid));

  bool exited = false;
  bool killed = false;
  int status = 0;
  // After the exit or the kill, the output is read for at most waitDelay more.
  std::optional<Call> outputWait;
  Call::CancelFn endOutputWait;
  Call::Hook outputHook;
  // Runs at most once; the timer hangs off the background call, so it still runs out after the
  // run's own call has ended.
  auto startWait = [&] {
    if (outputWait) return;
    auto [w, end] = Call::background().withTimeout(options.waitDelay);
    outputWait = w;
    endOutputWait = end;
    outputHook = w.onCancel(poke);
  };
  Error waitErr;
  // Flags 0 blocks, used only once the pidfd reported the exit; with WNOHANG, 0 means still
  // running and nothing changes.
  auto reap = [&](int flags) {
    for (;;) {
      pid_t got = ::waitpid(pid, &status, flags);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        // Nothing left to wait for (a process that ignores SIGCHLD has its children
        // reaped by the kernel): the program is gone, how it ended is unknown.
        waitErr = osError(lastErrno(), "wait");
      }
      if (got == pid || got < 0) {
        exited = true;
        startWait();
      }
      return;
    }
  };

  for (;;) {
    // Normal end: reaped and both pipes at end of file.
    if (exited && outRead.get() < 0 && errRead.get() < 0) break;
    // The output grace ran out while a pipe was still held open.
    if (outputWait && outputWait->done()) break;

    pollfd fds[4];
    int n = 0;
    int outAt = -1, errAt = -1, pidAt = -1, wakeAt = -1;
    // Slots vary with what is still open, so each index is recorded as it is added.
    if (outRead.get() >= 0) outAt = n, fds[n++] = {outRead.get(), POLLIN, 0};
    if (errRead.get() >= 0) errAt = n, fds[n++] = {errRead.get(), POLLIN, 0};
    // After the exit the pidfd stays readable, so it is left out to keep poll from spinning.
    if (!exited && pidfd.get() >= 0) pidAt = n, fds[n++] = {pidfd.get(), POLLIN, 0};
    if (wake->get() >= 0) wakeAt = n, fds[n++] = {wake->get(), POLLIN, 0};

    // Without a process descriptor (or an event descriptor) the exit, the cancel and the
    // end of the wait are noticed by looking every few milliseconds.
    int timeout = (!exited && pidfd.get() < 0) || wake->get() < 0 ? 10 : -1;
    // 10 ms when the exit or the wake-ups can only be noticed by looking again; otherwise wait
    // without limit.
    int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0 && errno != EINTR) break;
    // Reading resets the eventfd counter, so poll does not return at once again.
    if (wakeAt >= 0 && fds[wakeAt].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] auto got = ::read(wake->get(), &count, sizeof count);
    }

    // The kill happens once; the grace timer then bounds how long the output is still read.
    if (!killed && !exited && call.done()) {
      ::kill(pid, SIGKILL);
      killed = true;
      startWait();
    }
    if (!exited && (pidfd.get() < 0 || (pidAt >= 0 && fds[pidAt].revents != 0))) {
      reap(pidfd.get() < 0 ? WNOHANG : 0);
    }
    // At end of file the Fd is reset to -1, dropping the pipe from the next poll.
    if (outAt >= 0 && fds[outAt].revents != 0 && !drain(outRead.get(), r.out)) outRead.reset();
    if (errAt >= 0 && fds[errAt].revents != 0 && !drain(errRead.get(), r.err)) errRead.reset();
  }
  hook.reset();
  outputHook.reset();
  if (endOutputWait) endOutputWait();

  // An open pipe here means the wait ended before its end of file: another process still holds a
  // write end.
  bool held = outRead.get() >= 0 || errRead.get() >= 0;
  outRead.reset();
  errRead.reset();
  // The loop ends before the exit only once the program was killed (or poll failed).
  if (!exited) {
    if (!killed) ::kill(pid, SIGKILL);
    reap(0);
  }

  if (waitErr) {
    r.runErr = waitErr;
  } else if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code != 0) {
      r.runErr = exitStatusError(code);
    } else if (held) {
      r.runErr = Error::New("exec: output still held open after the program ended");
    }
  } else if (WIFSIGNALED(status)) {
    r.runErr = signalError(WTERMSIG(status));
  }
  return r;
}

}  // namespace

// The flags make posix_spawn apply both sets: every signal reset to default, an empty mask.
CleanSignals::CleanSignals() {
  posix_spawnattr_init(&attr_);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

ProcessResult runProcess(const Call& call, const std::string& program,
                         const std::vector<std::string>& args, const ProcessOptions& options) {
  Call bound = call;
  Call::CancelFn release;
  // A deadline already on the call, shorter or longer, is kept as it is.
  if (options.timeout > Call::Clock::duration::zero() && !call.deadline()) {
    std::tie(bound, release) = call.withTimeout(options.timeout);
  }
  ProcessResult r = spawnAndWait(bound, program, args, options);
  // Read before release() runs, so it shows how the call stood when the run returned.
  r.callErr = bound.err();
  if (release) release();
  return r;
}

}  // namespace orvo::base
