// The command rules of the TUN capture: every host change of a tunnel runs a system
// command through a base::Runner under runPolicy(), with messages in the C locale so that
// the change log can match English phrases, and a 30 s time-out when the caller set no
// deadline. The host settings' runner follows other rules (sysnet::runPolicy).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runner.hpp"

namespace orvo::proxy::tun {

inline constexpr std::chrono::seconds kCommandTimeout{30};

// The policy of the TUN capture's runner: a 30 s time-out; LC_ALL, LANGUAGE and
// LC_MESSAGES dropped; as root, bare tool names ("ip", "iptables") found only in the
// system's tool folders (base::systemToolDirs), never through PATH; a failure becomes a
// CommandError of the command.
base::RunPolicy runPolicy();

// The error of a failed command: base::CommandError, its output the trimmed standard
// error, else the trimmed standard output.
using base::CommandError;
using base::commandError;

// The text phrase matching looks at: the output, and after a line feed the error's text.
std::string outputOf(const base::Error& err, std::string_view output);

// Whether any phrase occurs, in any letter case, in outputOf(err, output).
bool errText(const base::Error& err, std::string_view output,
             const std::vector<std::string>& phrases);

}  // namespace orvo::proxy::tun
