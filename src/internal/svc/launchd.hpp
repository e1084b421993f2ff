// The launchd form of the service manager: "/bin/launchctl" with the job in the system
// domain.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/svc/manager.hpp"

namespace orvo::internal::svc {

inline constexpr std::string_view kLaunchctl = "/bin/launchctl";

// The launchd job's property list: label, the privileged copy and the arguments, started
// at load and kept alive, interactive, 150 s to exit, both outputs to the service log.
std::string plist(const Spec& spec, const Paths& paths);

// The text with "&", "<", ">" and '"' replaced by their entities in one pass.
std::string xmlEscape(std::string_view text);

std::unique_ptr<Manager> newLaunchd(const Host& host, const Spec& spec);

}  // namespace orvo::internal::svc
