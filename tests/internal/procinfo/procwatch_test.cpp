// The process watches: the connector's datagrams and requests as bytes, the kqueue watch
// over scripted calls, and on Linux, for real, the connector's events and a resolver kept
// by them, answering as one without a watch does for a process that execs, a parent that
// changes user, a pid taken by a new process, and after lost events.
#include "internal/procinfo/procwatch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/platform.hpp"
#include "internal/procinfo/helpers.hpp"
#include "internal/procinfo/resolver.hpp"

#if defined(__linux__)
#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/procinfo/child.hpp"
#include "internal/procinfo/linux_system.hpp"
#endif

namespace orvo::internal::procinfo {

inline void PrintTo(const procEvent& e, std::ostream* os) {
  *os << "{what " << static_cast<int>(e.what) << " pid " << e.pid << " thread " << e.thread
      << " ack " << e.ack << " err " << e.err << "}";
}

namespace {

using kind = procEvent::kind;

// ---- the connector's bytes

template <class T>
void put(std::vector<uint8_t>& b, size_t at, T v) {
  if (b.size() < at + sizeof v) b.resize(at + sizeof v);
  std::memcpy(b.data() + at, &v, sizeof v);
}

// One netlink message of the connector: header, cn_msg (index idx, value 1, ack) and a
// proc_event of kind what with its 32-bit fields from offset 16.
std::vector<uint8_t> cnMessage(uint32_t what, std::vector<int32_t> fields, uint32_t ack = 0,
                               uint32_t idx = 1, uint16_t type = 3) {
  std::vector<uint8_t> ev(16 + 4 * fields.size(), 0);
  put<uint32_t>(ev, 0, what);
  for (size_t i = 0; i < fields.size(); ++i) put<int32_t>(ev, 16 + 4 * i, fields[i]);
  std::vector<uint8_t> b(36 + ev.size(), 0);
  std::copy(ev.begin(), ev.end(), b.begin() + 36);
  put<uint32_t>(b, 0, static_cast<uint32_t>(b.size()));
  put<uint16_t>(b, 4, type);
  put<uint32_t>(b, 16, idx);
  put<uint32_t>(b, 20, 1);
  put<uint32_t>(b, 28, ack);
  put<uint16_t>(b, 32, static_cast<uint16_t>(ev.size()));
  return b;
}

TEST(ConnectorBytes, DatagramsGiveTheirEvents) {
  // The first message's length is no multiple of 4: the next starts after its padding.
  auto joined = cnMessage(0x2, {700, 700});
  joined.resize(joined.size() + 4);
  put<uint32_t>(joined, 0, static_cast<uint32_t>(joined.size() - 2));
  put<uint16_t>(joined, 32, 26);
  const auto second = cnMessage(0x80000000, {701, 700, 0, 9});
  joined.insert(joined.end(), second.begin(), second.end());
  auto cut = cnMessage(0x1, {10, 10, 11, 11});
  cut.resize(cut.size() - 4);
  put<uint32_t>(cut, 0, static_cast<uint32_t>(cut.size()));
  put<uint16_t>(cut, 32, 12);  // the fork's fields stop before the child's process id
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<procEvent> want;
  };
  const Case cases[] = {
      {"a new process", cnMessage(0x1, {10, 10, 11, 11}), {{kind::fork, 11, 11}}},
      {"a new thread", cnMessage(0x1, {10, 10, 12, 10}), {{kind::fork, 10, 12}}},
      {"an exec", cnMessage(0x2, {20, 20}), {{kind::exec, 20, 20}}},
      {"a user change", cnMessage(0x4, {21, 20, 0, 501}), {{kind::user, 20, 21}}},
      {"a group change", cnMessage(0x40, {20, 20, 0, 20}), {{kind::user, 20, 20}}},
      {"a new name", cnMessage(0x200, {22, 22, 0x656d616e}), {{kind::name, 22, 22}}},
      {"a thread's exit", cnMessage(0x80000000, {31, 30, 0, 17}), {{kind::exit, 30, 31}}},
      {"an answer", cnMessage(0, {1, 0}, 78), {{kind::ack, 0, 0, 78, 1}}},
      {"an overrun", cnMessage(0x2, {20, 20}, 0, 1, 4), {procEvent{}}},
      {"two messages", joined, {{kind::exec, 700, 700}, {kind::exit, 700, 701}}},
      {"a session change", cnMessage(0x80, {20, 20}), {}},
      {"another connector", cnMessage(0x2, {20, 20}, 0, 2), {}},
      {"another message type", cnMessage(0x2, {20, 20}, 0, 1, 2), {}},
      {"an event cut short", cut, {}},
      {"a header longer than the datagram",
       [] {
         auto b = cnMessage(0x2, {20, 20});
         put<uint32_t>(b, 0, static_cast<uint32_t>(b.size() + 4));
         return b;
       }(),
       {}},
      {"less than a header", std::vector<uint8_t>(15, 0), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseConnectorDatagram(c.bytes), c.want) << c.name;
  }
}

TEST(ConnectorBytes, RequestsToListenAndToStop) {
  auto listen = connectorRequest(true, 0x1234);
  ASSERT_EQ(listen.size(), 40u);
  uint32_t len = 0;
  uint32_t idx = 0;
  uint32_t ack = 0;
  uint32_t op = 0;
  uint16_t dataLen = 0;
  std::memcpy(&len, listen.data(), 4);
  std::memcpy(&idx, listen.data() + 16, 4);
  std::memcpy(&ack, listen.data() + 28, 4);
  std::memcpy(&dataLen, listen.data() + 32, 2);
  std::memcpy(&op, listen.data() + 36, 4);
  EXPECT_EQ(len, 40u);
  EXPECT_EQ(idx, 1u);
  EXPECT_EQ(ack, 0x1234u);
  EXPECT_EQ(dataLen, 4u);
  EXPECT_EQ(op, 1u);  // PROC_CN_MCAST_LISTEN
  auto ignore = connectorRequest(false, 0);
  std::memcpy(&op, ignore.data() + 36, 4);
  EXPECT_EQ(op, 2u);  // PROC_CN_MCAST_IGNORE
}

// ---- kqueue

// kqueue calls scripted by the test: each queue's pending events, the pids that exist,
// and a failure on cue.
class ScriptedKqueue : public kqueueCalls {
 public:
  base::Result<int> open() override {
    if (openFails) return base::fail(base::Error::New("kqueue: too many open files"));
    open_.push_back(next_);
    return next_++;
  }
  void close(int kq) override { std::erase(open_, kq); }
  base::Result<size_t> kevent(int kq, std::span<const kqEvent> changes,
                              std::span<kqEvent> events) override {
    calls.push_back(kq);
    if (keventFails) return base::fail(base::Error::New("kevent: bad file descriptor"));
    size_t n = 0;
    for (const kqEvent& c : changes) {
      added.push_back(c);
      kqEvent receipt = c;
      receipt.flags = kEvError;
      receipt.data = alive.contains(static_cast<int64_t>(c.ident)) ? 0 : 3;  // ESRCH
      if (n < events.size()) events[n++] = receipt;
    }
    if (!changes.empty()) return n;
    auto& q = pending[kq];
    while (n < events.size() && !q.empty()) {
      events[n++] = q.front();
      q.pop_front();
    }
    return n;
  }
  std::vector<int> openQueues() const { return open_; }

  std::set<int64_t> alive;
  std::map<int, std::deque<kqEvent>> pending;
  std::vector<kqEvent> added;
  std::vector<int> calls;  // the queue of each kevent call
  bool openFails = false;
  bool keventFails = false;

 private:
  int next_ = 40;
  std::vector<int> open_;
};

kqEvent procNote(int64_t pid, uint32_t fflags) {
  kqEvent e;
  e.ident = static_cast<uint64_t>(pid);
  e.filter = kEvFiltProc;
  e.fflags = fflags;
  return e;
}

TEST(KqueueWatch, WatchesPidsAndReportsTheirExecsAndExits) {
  auto calls = std::make_shared<ScriptedKqueue>();
  calls->alive = {300, 400};
  auto w = kqueueWatch::open(calls);
  ASSERT_TRUE(w);
  EXPECT_FALSE((*w)->reportsUserChanges());

  EXPECT_TRUE((*w)->watch(300));
  EXPECT_FALSE((*w)->watch(999));  // no such process
  EXPECT_FALSE((*w)->watch(0));
  ASSERT_EQ(calls->added.size(), 2u);
  kqEvent want = procNote(300, kNoteExit | kNoteExec);
  want.flags = kEvAdd | kEvReceipt;
  EXPECT_EQ(calls->added[0], want);

  // More than one batch of events, in order; other filters and error entries skipped.
  auto& q = calls->pending[40];
  std::vector<procEvent> expected;
  for (int64_t pid = 1000; pid < 1100; ++pid) {
    q.push_back(procNote(pid, kNoteExec));
    expected.push_back({kind::exec, pid, pid});
  }
  q.push_back(procNote(300, kNoteExec | kNoteExit));
  expected.push_back({kind::exec, 300, 300});
  expected.push_back({kind::exit, 300, 300});
  kqEvent other = procNote(301, kNoteExit);
  other.filter = -1;
  q.push_back(other);
  kqEvent failed = procNote(302, kNoteExit);
  failed.flags = kEvError;
  q.push_back(failed);
  std::vector<procEvent> got;
  EXPECT_FALSE((*w)->drain(got));
  EXPECT_EQ(got, expected);

  // Forgetting all starts a new queue.
  (*w)->forgetAll();
  EXPECT_EQ(calls->openQueues(), std::vector<int>{41});
  EXPECT_TRUE((*w)->watch(400));
  EXPECT_EQ(calls->calls.back(), 41);

  // A failed call: the events are lost, and the watch is done for good.
  calls->keventFails = true;
  got.clear();
  base::Error err = (*w)->drain(got);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "procinfo: kqueue: kevent: bad file descriptor");
  EXPECT_EQ(got, std::vector<procEvent>{procEvent{}});
  calls->keventFails = false;
  EXPECT_FALSE((*w)->watch(400));
  got.clear();
  EXPECT_TRUE((*w)->drain(got));

  calls->openFails = true;
  auto none = kqueueWatch::open(calls);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "procinfo: kqueue: kqueue: too many open files");

  if (base::kPlatform != "darwin") {
    auto missing = kqueueWatch::open(systemKqueue());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              fmt::format("procinfo: kqueue: not available on {}", base::kPlatform));
  }
}

#if defined(__linux__)

// ---- for real

std::shared_ptr<connectorWatch> openWatch(int receiveBuffer = 0) {
  auto w = connectorWatch::open(receiveBuffer);
  if (!w) {
    ADD_FAILURE() << w.error().message();
    return nullptr;
  }
  return *w;
}

#define REQUIRE_CONNECTOR() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs CAP_NET_ADMIN to hear process events"

TEST(ConnectorWatch, HearsForksAndExits) {
  REQUIRE_CONNECTOR();
  auto w = openWatch();
  ASSERT_TRUE(w);
  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  std::vector<procEvent> got;
  ASSERT_FALSE(w->drain(got));
  auto has = [&](kind what) {
    return std::find(got.begin(), got.end(), procEvent{what, child, child}) != got.end();
  };
  EXPECT_TRUE(has(kind::fork));
  EXPECT_TRUE(has(kind::exit));
}

// Forks n children that end at once, and reaps them: 2n events.
void forkAndReap(int n) {
  for (int i = 0; i < n; ++i) {
    const pid_t p = ::fork();
    if (p == 0) _exit(0);
    if (p > 0) ::waitpid(p, nullptr, 0);
  }
}

// Another process's events all the while: a child that forks and reaps until it is stopped.
struct ForkingNeighbour {
  pid_t pid = -1;
  ForkingNeighbour() {
    pid = ::fork();
    if (pid == 0) {
      for (;;) forkAndReap(1);
    }
  }
  ~ForkingNeighbour() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  ForkingNeighbour(const ForkingNeighbour&) = delete;
  ForkingNeighbour& operator=(const ForkingNeighbour&) = delete;
};

// Every process's events reach every watch: beside a busy neighbour, the queue may also
// overflow while the watch is opened, which must not leave a later loss unreported.
TEST(ConnectorWatch, AnOverflowIsReportedAsLost) {
  REQUIRE_CONNECTOR();
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "beside a process that forks all the while" : "on its own");
    std::optional<ForkingNeighbour> neighbour;
    if (busy) neighbour.emplace();
    for (int round = 0; round < (busy ? 10 : 1); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      auto w = openWatch(1);  // the kernel's least buffer: a few events
      ASSERT_TRUE(w);
      forkAndReap(50);
      std::vector<procEvent> got;
      ASSERT_FALSE(w->drain(got));
      ASSERT_NE(std::find(got.begin(), got.end(), procEvent{}), got.end());
      // The socket reads on after the loss.
      got.clear();
      forkAndReap(1);
      ASSERT_FALSE(w->drain(got));
      EXPECT_FALSE(got.empty());
    }
  }
}

// A process that waits for the test, then runs a shell that says "ready" and waits for
// the end of its input. With a pid, the process gets that pid (clone3 with set_tid).
struct Shell {
  pid_t pid = -1;
  int go = -1;     // the test's end of the shell's input
  int ready = -1;  // the test's end of the shell's output
  int err = 0;

  explicit Shell(pid_t want = 0) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    if (want > 0) {
      clone_args args{};
      args.exit_signal = SIGCHLD;
      pid_t tid[1] = {want};
      args.set_tid = reinterpret_cast<uint64_t>(tid);
      args.set_tid_size = 1;
      pid = static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
    } else {
      pid = ::fork();
    }
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      char c;
      if (::read(0, &c, 1) != 1) _exit(1);
      ::execl("/bin/sh", "sh", "-c", "echo ready; read x", static_cast<char*>(nullptr));
      _exit(127);
    }
    err = pid < 0 ? errno : 0;
    ::close(in[0]);
    ::close(out[1]);
    go = in[1];
    ready = out[0];
  }
  ~Shell() {
    ::close(go);
    ::close(ready);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Lets it exec, and waits until the shell runs.
  bool exec() {
    if (::write(go, "g", 1) != 1) return false;
    char line[16] = {};
    return ::read(ready, line, sizeof line) == 6 && std::string(line, 6) == "ready\n";
  }
  // Ends it before it execs.
  void kill() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// A process and its parents, as a resolver gives them.
std::vector<Info> chainOf(resolver& r, int64_t pid) {
  std::vector<Info> out;
  if (auto self = r.process(pid)) out.push_back(*self);
  for (const Info& i : r.ancestors(pid, 8)) out.push_back(i);
  return out;
}

// A resolver kept by the connector's events, and one that reads everything afresh.
struct Resolvers {
  explicit Resolvers(int receiveBuffer = 0) : watch(openWatch(receiveBuffer)) {}
  std::shared_ptr<connectorWatch> watch;
  resolver kept{std::make_shared<linuxSystem>(), watch};
  resolver fresh{std::make_shared<linuxSystem>()};

  // The kept resolver's answer for pid, which must be the fresh one's.
  std::vector<Info> same(int64_t pid) {
    std::vector<Info> got = chainOf(kept, pid);
    EXPECT_EQ(got, chainOf(fresh, pid)) << "pid " << pid;
    return got;
  }
};

// A process that execs, its event heard, or lost in an overflowing queue (the process
// execs once the queue is full, so its event finds no room): either way the answers after
// it are the new program's.
TEST(KeptByTheConnector, AProcessThatExecs) {
  REQUIRE_CONNECTOR();
  struct Case {
    const char* name;
    int receiveBuffer;
    int flood;  // processes forked and reaped before the exec
  };
  for (Case c : {Case{"heard", 0, 0}, Case{"lost", 1, 50}}) {
    SCOPED_TRACE(c.name);
    Resolvers r(c.receiveBuffer);
    ASSERT_TRUE(r.watch);
    Shell sh;
    ASSERT_GT(sh.pid, 0);
    const auto before = r.same(sh.pid);
    ASSERT_FALSE(before.empty());
    EXPECT_GE(r.kept.keptBasics(), 2u);
    forkAndReap(c.flood);
    ASSERT_TRUE(sh.exec());
    const auto after = r.same(sh.pid);
    ASSERT_FALSE(after.empty());
    EXPECT_NE(after[0].Path, before[0].Path);
    EXPECT_EQ(after[0].Start, before[0].Start);
    EXPECT_TRUE(r.kept.watching());
  }
}

TEST(KeptByTheConnector, AParentThatChangesUser) {
  REQUIRE_CONNECTOR();
  Resolvers r;
  ASSERT_TRUE(r.watch);
  constexpr int kUid = 54321;
  // The parent keeps its real user, and with it the right to end its child.
  testing::Child parent([](testing::ChildSide& s) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::syscall(SYS_close_range, 3u, ~0u, 0);
      for (;;) ::pause();
    }
    s.report(child);
    if (s.command() >= 0) s.report(::setresuid(-1, kUid, -1));
    (void)s.command();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return true;
  });
  const int64_t child = parent.next();
  ASSERT_GT(child, 0);
  const auto before = r.same(child);
  ASSERT_GE(before.size(), 2u);
  EXPECT_EQ(before[1].UID, 0);
  parent.send(1);
  ASSERT_EQ(parent.next(), 0);
  const auto after = r.same(child);
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[1].PID, parent.pid());
  EXPECT_EQ(after[1].UID, kUid);
  parent.send(2);
}

TEST(KeptByTheConnector, APidTakenByANewProcess) {
  REQUIRE_CONNECTOR();
  Resolvers r;
  ASSERT_TRUE(r.watch);
  Shell first;
  ASSERT_GT(first.pid, 0);
  const pid_t pid = first.pid;
  const auto before = r.same(pid);
  ASSERT_FALSE(before.empty());
  first.kill();
  Shell second(pid);
  if (second.pid < 0) GTEST_SKIP() << "clone3 with the pid: " << std::strerror(second.err);
  ASSERT_EQ(second.pid, pid);
  ASSERT_TRUE(second.exec());
  const auto after = r.same(pid);
  ASSERT_FALSE(after.empty());
  EXPECT_NE(after[0].Path, before[0].Path);
}

#endif  // __linux__

}  // namespace
}  // namespace orvo::internal::procinfo
