/*
 * Builds the run policy of the TUN capture's commands and the phrase matching that callers apply
 * to their output. The finish hook passes standard output through unchanged on success. On failure
 * it adds a CommandError that carries the trimmed standard error, or the trimmed standard output
 * when standard error is blank.
 */
#include "proxy/tun/runner.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace orvo::proxy::tun {

base::RunPolicy runPolicy() {
  base::RunPolicy p;
  p.timeout = kCommandTimeout;
  p.dropEnv = {"LANGUAGE"};
  p.rootSearchDirs = base::systemToolDirs();
  p.finish = [](const std::vector<std::string>& argv, base::ProcessResult run) {
    base::RunOutput r{std::move(run.out), {}};
    if (!run.runErr) return r;
    base::Error cause = base::runCause(run);
    std::string_view output = base::trimSpaceUnicode(run.err);
    if (output.empty()) output = base::trimSpaceUnicode(r.out);
    // argv must hold at least the command name, since front() and begin() + 1 are used.
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    r.err = commandError(CommandError(argv.front(), std::move(args), std::string(output), cause));
    return r;
  };
  return p;
}

std::string outputOf(const base::Error& err, std::string_view output) {
  std::string text(output);
  if (err) {
    text += '\n';
    text += err.message();
  }
  return text;
}

bool errText(const base::Error& err, std::string_view output,
             const std::vector<std::string>& phrases) {
  // With no phrases the answer is false, and no text is built.
  if (phrases.empty()) return false;
  std::string text = base::toLowerUnicode(outputOf(err, output));
  return std::any_of(phrases.begin(), phrases.end(), [&](const std::string& p) {
    return text.find(base::toLowerUnicode(p)) != std::string::npos;
  });
}

}  // namespace orvo::proxy::tun
