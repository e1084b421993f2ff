/*
 * Looks up an account in the system's user database with the reentrant getpwuid_r, giving its
 * name, the uid as decimal text and its home directory. currentUser applies the lookup to the
 * process's real user id.
 */
#include "base/user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace orvo::base {

Result<UserAccount> lookupUserID(int64_t uid) {
  if (uid < 0) return fail(fmt::format("user: unknown userid {}", uid));
  std::vector<char> buf(16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
    // The buffer doubles from 16 KiB while it is under 1 MiB; an ERANGE at 1 MiB is reported as a
    // lookup error.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) {
      return fail(osError({rc, boost::system::system_category()},
                          fmt::format("user: lookup userid {}", uid)));
    }
    if (found == nullptr) return fail(fmt::format("user: unknown userid {}", uid));
    return UserAccount{found->pw_name, std::to_string(uid), found->pw_dir ? found->pw_dir : ""};
  }
}

Result<UserAccount> currentUser() { return lookupUserID(::getuid()); }

}  // namespace orvo::base
