// "user-proxy": the signed-in user's system proxy, changed and put back through a journal
// file that the desktop app names.
#include <chrono>

#include "base/call.hpp"
#include "base/scope_exit.hpp"
#include "cmd/proxyd/commands.hpp"
#include "cmd/proxyd/flags.hpp"
#include "internal/sysnet/journal.hpp"
#include "internal/sysnet/proxy.hpp"

namespace orvo::cmd::proxyd {

namespace sysnet = internal::sysnet;

namespace {

// Bounds the whole operation, the wait for the journal's lock included.
constexpr std::chrono::seconds kLimit{120};

}  // namespace

// Trims each piece between semicolons and drops the empty ones: "a; ;b;" gives "a" and "b".
std::vector<std::string> splitSemi(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(';', start);
    // When no ';' is left, end is npos and substr takes the rest of the text.
    std::string_view piece = text.substr(start, end == std::string_view::npos ? end : end - start);
    size_t first = piece.find_first_not_of(" \t");
    if (first != std::string_view::npos) {
      size_t last = piece.find_last_not_of(" \t");
      out.emplace_back(piece.substr(first, last - first + 1));
    }
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

int userProxy(const Deps& deps, const std::vector<std::string>& args) {
  std::FILE* err = deps.Proc.Err;
  if (args.empty()) {
    fmt::print(err, "usage: user-proxy set|restore …\n");
    return 2;
  }
  const std::string& sub = args[0];
  std::string manual;
  // Default bypass list; splitSemi turns it into three entries.
  std::string bypass = "localhost;127.0.0.1;<local>";
  std::string state;
  FlagSet flags("user-proxy", err);
  flags.String("manual", &manual, "host:port of the local proxy (HTTP, HTTPS and SOCKS)");
  flags.String("bypass", &bypass, "hosts that skip the proxy, separated by ;");
  flags.String("state", &state, "journal file that keeps the previous settings");
  // Options start after the subcommand. A bad option or "-h" has already been printed with the
  // usage by FlagSet, so only the exit code is left to set.
  if (!flags.Parse(std::vector<std::string>(args.begin() + 1, args.end()))) return 2;
  if (state.empty()) {
    fmt::print(err, "--state is required\n");
    return 2;
  }

  // One deadline covers the journal work; the ScopeExit calls cancel on every return path to
  // release it.
  auto [call, cancel] = base::Call::background().withTimeout(kLimit);
  base::ScopeExit cancelOnReturn(cancel);
  auto journal = sysnet::Journal::NewJournal(state, deps.System);

  if (sub == "set") {
    if (manual.empty()) {
      fmt::print(err, "--manual is required\n");
      return 2;
    }
    // The one host:port fills three address fields of the config; the bypass text becomes a list
    // of hosts.
    sysnet::ProxyConfig cfg{"manual", manual, manual, manual, "", splitSemi(bypass)};
    if (auto st = journal->SetSystemProxy(call, cfg); !st) {
      fmt::print(err, "{}\n", st.error());
      return 1;
    }
    return 0;
  }
  if (sub == "restore") {
    // Scans the journal's current records for a system proxy record; without one the command exits
    // 0 without calling Restore, so a restore before any set, or a second restore, succeeds.
    bool recorded = false;
    for (const auto& rec : journal->current()) {
      if (rec.Kind == sysnet::kSystemProxyKind) recorded = true;
    }
    if (!recorded) return 0;
    if (auto st = journal->Restore(call, sysnet::kSystemProxyKind); !st) {
      fmt::print(err, "{}\n", st.error());
      return 1;
    }
    return 0;
  }
  // An unknown subcommand exits with the usage code and prints nothing.
  return 2;
}

}  // namespace orvo::cmd::proxyd
