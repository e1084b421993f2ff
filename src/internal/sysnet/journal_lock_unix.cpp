/*
 * Implements the Unix side of the journal's cross-process lock with flock(2). acquireFileLock
 * opens or creates the lock file, then repeatedly tries a non-blocking exclusive lock until it
 * gets it, the caller declines to wait, the call ends or the time limit passes. FileLock owns the
 * descriptor that results, and unlock() both releases and closes it, so moving the lock hands over
 * ownership and a moved-from lock (fd -1) does nothing.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/text.hpp"
#include "internal/sysnet/journal.hpp"

namespace orvo::internal::sysnet {

namespace {

enum class Try { locked, busy, failed };

// A signal that interrupts flock is retried rather than reported as busy; only EWOULDBLOCK means
// another holder has the lock, and any other errno is a real failure.
Try tryLockFile(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Try::locked;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? Try::busy : Try::failed;
  }
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // The lock held before is released first, so it is not leaked when another lock is assigned
    // over it.
    unlock();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void FileLock::unlock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

base::Result<FileLock> acquireFileLock(const base::Call& call, const std::string& path, bool wait,
                                       base::Duration limit) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::fail(base::osError({errno, boost::system::system_category()}, "open " + path));
  }
  FileLock lock(fd);  // closes the file on every early return
  // The deadline is fixed once, so the limit counts from the first try and not from each poll.
  auto giveUp = base::Clock::now() + limit;

  for (;;) {
    switch (tryLockFile(fd)) {
      case Try::locked:
        return lock;
      case Try::failed:
        return base::fail(
            base::osError({errno, boost::system::system_category()}, "flock " + path));
      case Try::busy:
        break;
    }
    // Without wait, a busy lock fails at once, before the call's state is even checked.
    if (!wait) return base::fail(base::Error::New("in use by another process"));
    if (auto err = call.err()) {
      return base::fail(base::wrap(err, "waiting for another process"));
    }
    auto now = base::Clock::now();
    // The pause below is clipped to giveUp, so the last try falls right at the deadline; with the
    // default limit the message reads "over 2m0s".
    if (now >= giveUp) {
      return base::fail(base::errorf(
          "another process has held it for over {}",
          base::durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(limit))));
    }
    // The end of the call cuts the pause short; the loop then reports it.
    (void)call.waitBlocking(std::min(now + kLockPoll, giveUp));
  }
}

}  // namespace orvo::internal::sysnet
