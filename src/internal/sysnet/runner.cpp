#include "internal/sysnet/runner.hpp"

#include "base/text.hpp"
#include "internal/sysnet/errors.hpp"
#include "internal/sysnet/util.hpp"

namespace orvo::internal::sysnet {

namespace {

constexpr size_t kMaxCommandLine = 240;
constexpr size_t kMaxOutput = 300;

}  // namespace

base::RunPolicy runPolicy() {
  base::RunPolicy p;
  p.timeout = kCommandTimeout;
  p.finish = [](const std::vector<std::string>&, base::ProcessResult run) {
    base::RunOutput r{std::move(run.out), {}};
    if (!run.runErr) return r;
    base::Error cause = base::runCause(run);
    if (std::string_view stderrText = base::trimSpaceUnicode(run.err); !stderrText.empty()) {
      cause = base::Error::Wrapping(fmt::format("{}: {}", cause.message(), stderrText), {cause});
    }
    r.err = cause;
    return r;
  };
  return p;
}

std::string CommandError::message() const {
  std::string text = cut(commandLine(Path, Args), kMaxCommandLine);
  text += ": ";
  if (Err) text += Err.message();
  std::string out = oneLine(Output);
  if (!out.empty() && (!Err || Err.message().find(out) == std::string::npos)) {
    text += ": ";
    text += cut(std::move(out), kMaxOutput);
  }
  return text;
}

bool CommandError::is(const base::Error& target) const {
  bool admin = target.same(ErrAdmin());
  bool session = target.same(ErrUserSession());
  if (!admin && !session) return false;
  std::string text = Output;
  if (Err) {
    text += '\n';
    text += Err.message();
  }
  return admin ? looksLikePermissionDenied(text) : looksLikeNoUserSession(text);
}

base::Error commandError(CommandError ce) {
  std::string text = ce.message();
  base::Error cause = ce.Err;
  std::vector<base::Error> causes;
  if (cause) causes.push_back(cause);
  return base::Error::WithPayload(std::move(text), std::move(ce), std::move(causes));
}

}  // namespace orvo::internal::sysnet
