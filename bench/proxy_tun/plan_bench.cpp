#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <string>

#include "base/process.hpp"
#include "proxy/tun/device.hpp"
#include "proxy/tun/journal.hpp"
#include "proxy/tun/plan.hpp"
#include "proxy/tun/runner.hpp"

namespace orvo::proxy::tun {
namespace {

// Counts the commands it passes on.
class CountingRunner final : public base::Runner {
 public:
  explicit CountingRunner(std::shared_ptr<base::Runner> inner) : inner_(std::move(inner)) {}
  base::RunOutput Run(const base::Call& call, const std::string& program,
                      const std::vector<std::string>& args) override {
    ++count;
    return inner_->Run(call, program, args);
  }
  std::atomic<uint64_t> count{0};

 private:
  std::shared_ptr<base::Runner> inner_;
};

bool runIp(std::vector<std::string> args) {
  auto r = base::runProcess(base::Call(), "ip", args, {.env = base::processEnv()});
  return !r.runErr;
}

// The default Linux plan applied through a journalled change log and reverted, in a network
// namespace of its own with a real TUN device (needs root). The thread enters the namespace,
// so the commands it starts run there.
void BM_LinuxPlanApplyRevert(benchmark::State& state) {
  std::string ns = "orvo-bench-plan-" + std::to_string(::getpid());
  if (!runIp({"netns", "add", ns})) {
    state.SkipWithError("cannot make a network namespace (root needed)");
    return;
  }
  int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  bool entered = home >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
  boost::asio::io_context io;
  devicePtr dev;
  if (entered) {
    auto opened = openLinuxDevice(io.get_executor(), "orvobench0");
    if (opened) dev = *opened;
  }
  char dir[] = "/tmp/orvo-bench-XXXXXX";
  if (dev && ::mkdtemp(dir) != nullptr) {
    auto runner = std::make_shared<CountingRunner>(std::make_shared<base::ExecRunner>(runPolicy()));
    Config c;
    (void)setDefaults(c, "linux");  // the defaults are valid
    planEnv env;
    env.ctx = base::Call::background();
    env.runner = runner;
    env.config = std::make_shared<Config>(c);
    env.goos = "linux";
    env.name = dev->name();
    std::string journal = std::string(dir) + "/tun-journal.json";
    uint64_t saves = 0;
    for (auto _ : state) {
      auto log = newChangeLog(runner, journal, "linux", env.name);
      log->setV6Optional(true);
      for (auto* plan : {&planAddresses, &planRoutes}) {
        for (const auto& s : plan(env)) {
          if (!s.undo.empty() || !s.after.empty()) ++saves;
          if (auto st = log->apply(env.ctx, s); !st) {
            state.SkipWithError(st.error().message().c_str());
            break;
          }
        }
      }
      if (auto st = log->revert(env.ctx, ""); !st)
        state.SkipWithError(st.error().message().c_str());
      ++saves;
      // The addresses stay with the device; take them off again, outside the timing.
      state.PauseTiming();
      runIp({"addr", "flush", "dev", env.name});
      state.ResumeTiming();
    }
    state.counters["commands/op"] =
        benchmark::Counter(double(runner->count), benchmark::Counter::kAvgIterations);
    state.counters["journal writes/op"] =
        benchmark::Counter(double(saves), benchmark::Counter::kAvgIterations);
    ::unlink(journal.c_str());
    ::rmdir(dir);
  } else {
    state.SkipWithError("cannot open a TUN device in the namespace");
  }
  if (dev) (void)dev->close();  // the namespace goes next, with the device
  if (entered) (void)::setns(home, CLONE_NEWNET);
  if (home >= 0) ::close(home);
  runIp({"netns", "del", ns});
}
BENCHMARK(BM_LinuxPlanApplyRevert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace orvo::proxy::tun
