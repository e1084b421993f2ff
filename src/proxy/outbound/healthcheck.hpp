// The periodic checks of policy groups: every member probed through the group's test URL,
// at most kProbesPerCheck at once, one interval after the previous check ended.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "base/call.hpp"
#include "base/task.hpp"
#include "proxy/outbound/group.hpp"
#include "proxy/outbound/outbound.hpp"

namespace orvo::proxy::outbound {

inline constexpr size_t kProbesPerCheck = 8;

// One check of group g: every member probed through url under call plus the probe
// time-out, each carrying the group's per-member time-out; results recorded in the set's
// table unless call ended meanwhile, with a "working again" line for a member that had
// failed. A URL-test group then picks its member.
base::Task<void> checkGroup(SetCorePtr core, std::shared_ptr<policyDialer> g, std::string url,
                            base::Call call);

// checkGroup at once, then one interval after each check ended, until call ends.
base::Task<void> checkGroupEvery(SetCorePtr core, std::shared_ptr<policyDialer> g, std::string url,
                                 base::Call call);

}  // namespace orvo::proxy::outbound
