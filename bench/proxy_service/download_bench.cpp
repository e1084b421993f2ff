// A rule set's download as the refresh makes it: a 20 MiB domain list over loopback HTTPS from
// the refresh tests' server (python's http.server with a self-signed certificate made by the
// openssl command), read through `fetch`, then hashed and parsed as "domains" the way a rule
// set's update does before it stores the result. `fetch_peak_x` is the peak resident set of a
// download alone above the one before it, `peak_x` that of a download with its hash and parse,
// both as multiples of the body.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/file.hpp"
#include "base/peer_process.hpp"
#include "base/run_task.hpp"
#include "base/tls.hpp"
#include "proxy/importer/ruleset.hpp"
#include "proxy/service/base_dialer.hpp"
#include "proxy/service/refresh.hpp"
#include "proxy/service/resolver.hpp"
#include "support/memory_status.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::service {
namespace {

// The largest body a download takes, less a line.
constexpr size_t kListBytes = kMaxDownload - 64;

// The server with its folder, certificate and the list file, made once.
struct listServer {
  listServer() {
    bench::selfSignedCert(dir.path());
    std::string list;
    list.reserve(kListBytes);
    for (size_t i = 0;; ++i) {
      std::string line = fmt::format("d{}.example.test\n", i);
      if (list.size() + line.size() > kListBytes) break;
      list += line;
    }
    std::filesystem::create_directories(dir.path() + "/data");
    std::ofstream(dir.path() + "/data/list.txt", std::ios::binary) << list;
    body = list.size();
    port = bench::freePort();
    const std::string script =
        (std::filesystem::path(ORVO_SOURCE_DIR) / "tests/proxy/service/refresh_server.py").string();
    server = std::make_unique<bench::Daemon>(std::vector<std::string>{
        "/usr/bin/python3", "-u", script, std::to_string(port), dir.path() + "/data",
        dir.path() + "/hits.log", dir.path() + "/cert.pem", dir.path() + "/key.pem"});
    server->waitFor({port});
    roots = *base::CertPool::fromPEM(*base::readFile(dir.path() + "/cert.pem"));
  }
  testing::TempDir dir;  // outlives the server, which is stopped first
  std::unique_ptr<bench::Daemon> server;
  uint16_t port = 0;
  size_t body = 0;
  std::shared_ptr<const base::CertPool> roots;
};

void BM_DownloadRuleSet20MiB(benchmark::State& state) {
  static listServer srv;
  boost::asio::io_context io{1};
  auto dialer = std::make_shared<baseDialer>();
  fetchDeps deps{dialer, std::make_shared<resolver>(dialer), srv.roots};
  const std::string url = fmt::format("https://127.0.0.1:{}/file/list.txt", srv.port);
  size_t entries = 0;
  auto once = [&] {
    auto got = bench::runTask(io, fetch(base::Call::background(), deps, url, ""));
    if (!got) throw std::runtime_error(got.error().message());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(got->content.data(), got->content.size(), md, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
    auto parsed = importer::ParseRuleSet(got->content, "domains");
    entries = static_cast<size_t>(std::count(parsed.entries.begin(), parsed.entries.end(), '\n'));
  };
  // The download alone, then the whole of it with the hash and the parse.
  const long fetchPeak = testing::peakKiBOf([&] {
    auto got = bench::runTask(io, fetch(base::Call::background(), deps, url, ""));
    if (!got) throw std::runtime_error(got.error().message());
  });
  const long peak = testing::peakKiBOf(once);
  for (auto _ : state) once();
  state.counters["body_mib"] = static_cast<double>(srv.body) / (1 << 20);
  state.counters["entries"] = static_cast<double>(entries);
  auto times = [&](long kib) { return kib < 0 ? -1 : static_cast<double>(kib) * 1024 / srv.body; };
  state.counters["fetch_peak_x"] = times(fetchPeak);
  state.counters["peak_x"] = times(peak);
}
BENCHMARK(BM_DownloadRuleSet20MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace orvo::proxy::service
