// The systemd form of the service manager: "/usr/bin/systemctl" with a unit file in
// /etc/systemd/system named after the label.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/svc/manager.hpp"

namespace orvo::internal::svc {

inline constexpr std::string_view kSystemctl = "/usr/bin/systemctl";

// The unit: the same job as the launchd property list (started at boot, restarted when it
// ends, 150 s to stop, both outputs appended to the service log).
std::string unitFile(const Spec& spec, const Paths& paths);

std::unique_ptr<Manager> newSystemd(const Host& host, const Spec& spec);

}  // namespace orvo::internal::svc
