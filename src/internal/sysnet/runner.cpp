/*
 * Builds the run policy shared by the host-settings commands: the command time-out, and a finish
 * step that turns a failed run into its cause with any standard error appended.
 */
#include "internal/sysnet/runner.hpp"

#include "base/text.hpp"

namespace orvo::internal::sysnet {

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

}  // namespace orvo::internal::sysnet
