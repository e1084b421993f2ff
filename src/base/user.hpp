// The operating system's user accounts: the record of a user id, read from the account
// database (which may reach a directory service, so these block: run them on the blocking
// pool where a loop waits).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace orvo::base {

// One account.
struct UserAccount {
  std::string Username;  // the login name
  std::string Uid;       // the user id in decimal
  std::string HomeDir;
};

// The account of a user id; "user: unknown userid N" when the database has none, or the
// lookup's own error.
Result<UserAccount> lookupUserID(int64_t uid);

// The account of the user that runs the process (its real user id).
Result<UserAccount> currentUser();

}  // namespace orvo::base
