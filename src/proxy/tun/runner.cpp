#include "proxy/tun/runner.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace orvo::proxy::tun {

std::string CommandError::message() const {
  std::string text;
  for (size_t i = 0; i < Argv.size(); ++i) {
    if (i > 0) text += ' ';
    text += Argv[i];
  }
  text += ": ";
  text += Err ? Err.message() : "<nil>";
  if (!Output.empty()) {
    text += ": ";
    text += Output;
  }
  return text;
}

base::Error commandError(CommandError ce) {
  std::string text = ce.message();
  std::vector<base::Error> causes;
  if (ce.Err) causes.push_back(ce.Err);
  return base::Error::WithPayload(std::move(text), std::move(ce), std::move(causes));
}

base::RunPolicy runPolicy() {
  base::RunPolicy p;
  p.timeout = kCommandTimeout;
  p.dropEnv = {"LANGUAGE"};
  p.finish = [](const std::vector<std::string>& argv, base::ProcessResult run) {
    base::RunOutput r{std::move(run.out), {}};
    if (!run.runErr) return r;
    base::Error cause = base::runCause(run);
    std::string_view output = base::trimSpaceUnicode(run.err);
    if (output.empty()) output = base::trimSpaceUnicode(r.out);
    r.err = commandError(CommandError(argv, cause, std::string(output)));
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
  if (phrases.empty()) return false;
  std::string text = base::toLowerUnicode(outputOf(err, output));
  return std::any_of(phrases.begin(), phrases.end(), [&](const std::string& p) {
    return text.find(base::toLowerUnicode(p)) != std::string::npos;
  });
}

}  // namespace orvo::proxy::tun
