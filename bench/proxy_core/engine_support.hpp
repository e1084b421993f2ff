// What the engine benchmarks share: a data folder of their own, a thread that swaps
// profiles while the benchmark runs, and the engine steps they time (EngineProbe).
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "proxy/core/engine.hpp"

namespace orvo::proxy::core {

// The engine's own steps that the benchmarks time (a friend of Engine).
struct EngineProbe {
  static base::Task<decision> decide(Engine& e, base::Call call, Request request) {
    return e.decide(std::move(call), std::move(request));
  }
};

// A temporary folder, removed with its contents at the end.
struct benchDir {
  std::string path;
  benchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvo-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~benchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  benchDir(const benchDir&) = delete;
  benchDir& operator=(const benchDir&) = delete;
};

// Applies two profiles in turn on a thread of its own until finish(), which reports the
// rate of applies as the counter "applies".
class profileSwapper {
 public:
  profileSwapper(std::shared_ptr<Engine> engine, const model::Profile& a, const model::Profile& b)
      : thread_([this, engine, &a, &b] {
          for (int i = 0; !stop_.load(); ++i) {
            if (engine->apply(i % 2 == 0 ? b : a)) ++applies_;
          }
        }) {}
  ~profileSwapper() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  profileSwapper(const profileSwapper&) = delete;
  profileSwapper& operator=(const profileSwapper&) = delete;

  void finish(benchmark::State& state) {
    stop_ = true;
    thread_.join();
    state.counters["applies"] =
        benchmark::Counter(static_cast<double>(applies_.load()), benchmark::Counter::kIsRate);
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> applies_{0};
  std::thread thread_;
};

}  // namespace orvo::proxy::core
