#include "internal/engine/shutdown.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace orvo::internal::engine {

namespace {

// The shutdown signals, in the order they are caught.
constexpr std::array<int, 3> kShutdownSignals{SIGINT, SIGTERM, SIGHUP};

// Entries of each signal queue; a signal that finds its queue full is lost, which is
// harmless after the first.
constexpr size_t kQueueLength = 4;

// ---------------------------------------------------------------------------------------
// The operating system's delivery

// The write end of the pipe the handler writes to; -1 until the first registration.
std::atomic<int> gSignalPipe{-1};

extern "C" void onSignal(int sig) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(sig);
  // A full pipe drops the signal: the reader is far behind, and later ones add nothing.
  [[maybe_unused]] auto n = ::write(gSignalPipe.load(std::memory_order_relaxed), &byte, 1);
  errno = saved;
}

// The registrations and the dispositions they replaced. Never destroyed: its reading
// thread lives as long as the process.
class Hub {
 public:
  static Hub& get() {
    static Hub* hub = new Hub;
    return *hub;
  }

  int notify(const std::vector<int>& signals, std::function<void(int)> deliver) {
    std::lock_guard lock(mu_);
    startReader();
    int id = nextID_++;
    regs_[id] = Registration{signals, std::move(deliver)};
    for (int sig : signals) {
      if (saved_.count(sig) != 0) continue;
      struct sigaction act {};
      act.sa_handler = onSignal;
      sigemptyset(&act.sa_mask);
      act.sa_flags = SA_RESTART;
      struct sigaction old {};
      if (::sigaction(sig, &act, &old) == 0) saved_[sig] = old;
    }
    return id;
  }

  void stop(int id) {
    std::lock_guard lock(mu_);
    if (regs_.erase(id) == 0) return;
    for (auto it = saved_.begin(); it != saved_.end();) {
      if (covered(it->first)) {
        ++it;
        continue;
      }
      ::sigaction(it->first, &it->second, nullptr);
      it = saved_.erase(it);
    }
  }

 private:
  struct Registration {
    std::vector<int> signals;
    std::function<void(int)> deliver;
  };

  Hub() = default;

  bool covered(int sig) const {
    for (const auto& [id, reg] : regs_) {
      for (int s : reg.signals) {
        if (s == sig) return true;
      }
    }
    return false;
  }

  void startReader() {
    if (readFd_ >= 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    readFd_ = fds[0];
    gSignalPipe.store(fds[1]);
    std::thread([this] { readLoop(); }).detach();
  }

  // Delivers under the lock, so that no deliver runs once stop() has returned.
  void readLoop() {
    unsigned char buf[64];
    for (;;) {
      ssize_t n = ::read(readFd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      for (ssize_t i = 0; i < n; ++i) {
        for (const auto& [id, reg] : regs_) {
          for (int s : reg.signals) {
            if (s == buf[i]) reg.deliver(s);
          }
        }
      }
    }
  }

  std::mutex mu_;
  int readFd_ = -1;
  int nextID_ = 1;
  std::map<int, Registration> regs_;
  std::map<int, struct sigaction> saved_;
};

// Which signals were ignored when the process started, taken once.
const std::array<bool, NSIG>& ignoredAtStart() {
  static const std::array<bool, NSIG> ignored = [] {
    std::array<bool, NSIG> out{};
    for (int sig : kShutdownSignals) {
      struct sigaction cur {};
      out[sig] = ::sigaction(sig, nullptr, &cur) == 0 && cur.sa_handler == SIG_IGN;
    }
    return out;
  }();
  return ignored;
}

// ---------------------------------------------------------------------------------------
// The loop of WithShutdownSignals

// Two queues of kQueueLength signals, shutdown and broken pipe, and the closing of both:
// what the loop waits for.
class SignalInbox {
 public:
  enum class Lane { Shutdown, Pipe };

  void offer(Lane lane, int sig) {
    std::lock_guard lock(mu_);
    auto& q = lane == Lane::Shutdown ? shutdown_ : pipe_;
    if (closed_ || q.size() >= kQueueLength) return;
    q.push_back(sig);
    cv_.notify_one();
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_one();
  }

  // The next shutdown signal; broken-pipe signals are taken and discarded on the way.
  // Empty once the inbox is closed.
  std::optional<int> next() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return closed_ || !shutdown_.empty() || !pipe_.empty(); });
      if (closed_) return std::nullopt;
      pipe_.clear();
      if (shutdown_.empty()) continue;
      int sig = shutdown_.front();
      shutdown_.pop_front();
      return sig;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> shutdown_;
  std::deque<int> pipe_;
  bool closed_ = false;
};

// Logs each shutdown signal and weighs the later ones against the first.
void signalLoop(SignalInbox& inbox, const base::Call::CancelFn& cancel,
                const base::LineLogger& log, const SignalPlatform& platform) {
  std::optional<int> first;
  while (auto sig = inbox.next()) {
    if (!first) {
      log(fmt::format("{}: stopping (releasing everything the engine holds)", signalText(*sig)));
      cancel();
      first = sig;
      continue;
    }
    std::string what = *sig == *first
                           ? fmt::format("{} again", signalText(*sig))
                           : fmt::format("{} after {}", signalText(*sig), signalText(*first));
    if (*sig != SIGHUP) {
      log(fmt::format("{}: exiting without finishing the cleanup", what));
      platform.Exit(1);
      return;
    }
    if (*first == SIGHUP) {
      log(fmt::format("{}: the terminal's second hang-up, not a second request; the cleanup "
                      "goes on",
                      what));
    } else {
      log(fmt::format("{}: a hang-up never cuts the cleanup short (a closing terminal sends "
                      "two); the cleanup goes on",
                      what));
    }
  }
}

// One WithShutdownSignals: its registrations, inbox and loop thread. end() runs once.
struct Watch {
  SignalPlatform platform;
  SignalInbox inbox;
  int shutdownReg = 0;
  int pipeReg = 0;
  std::thread loop;
  std::once_flag once;

  void end() {
    std::call_once(once, [this] {
      if (shutdownReg > 0) platform.Stop(shutdownReg);
      if (pipeReg > 0) platform.Stop(pipeReg);
      inbox.close();
      if (loop.joinable()) {
        if (loop.get_id() == std::this_thread::get_id()) {
          loop.detach();
        } else {
          loop.join();
        }
      }
    });
  }
  ~Watch() { end(); }
};

}  // namespace

SignalPlatform systemSignals() {
  SignalPlatform p;
  p.Notify = [](const std::vector<int>& signals, std::function<void(int)> deliver) {
    return Hub::get().notify(signals, std::move(deliver));
  };
  p.Stop = [](int id) { Hub::get().stop(id); };
  p.IgnoredAtStart = [](int sig) { return sig > 0 && sig < NSIG && ignoredAtStart()[sig]; };
  p.Exit = [](int status) { ::_exit(status); };
  return p;
}

SignalPlatform& signalPlatform() {
  static SignalPlatform platform = systemSignals();
  return platform;
}

void noteSignalsAtStart() { (void)ignoredAtStart(); }

std::vector<int> caughtSignals() {
  std::vector<int> out;
  for (int sig : kShutdownSignals) {
    if (!signalPlatform().IgnoredAtStart(sig)) out.push_back(sig);
  }
  return out;
}

std::string signalText(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    case SIGPIPE: return "broken pipe";
    default: return fmt::format("signal {}", sig);
  }
}

std::pair<base::Call, StopFn> WithShutdownSignals(const base::Call& parent,
                                                  base::LineLogger log) {
  auto [call, cancel] = parent.withCancel();
  if (!log) log = [](std::string_view) {};
  auto w = std::make_shared<Watch>();
  w->platform = signalPlatform();
  auto signals = caughtSignals();
  Watch* raw = w.get();
  if (!signals.empty()) {
    w->shutdownReg = w->platform.Notify(
        signals, [raw](int sig) { raw->inbox.offer(SignalInbox::Lane::Shutdown, sig); });
  }
  w->pipeReg = w->platform.Notify(
      {SIGPIPE}, [raw](int sig) { raw->inbox.offer(SignalInbox::Lane::Pipe, sig); });
  w->loop = std::thread([raw, cancel, log] { signalLoop(raw->inbox, cancel, log, raw->platform); });
  StopFn stop = [w, cancel] {
    w->end();
    cancel();
  };
  return {call, stop};
}

base::Status RunUntilSignal(const std::function<base::Status(base::Call)>& run) {
  auto [call, cancel] = base::Call::background().withCancel();
  SignalPlatform platform = signalPlatform();
  auto signals = caughtSignals();
  int reg = 0;
  if (!signals.empty()) reg = platform.Notify(signals, [cancel](int) { cancel(); });
  base::Status result = run(call);
  if (reg > 0) platform.Stop(reg);
  return result;
}

}  // namespace orvo::internal::engine
