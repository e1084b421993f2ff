#include "internal/sysnet/errors.hpp"

namespace orvo::internal::sysnet {

const base::Error ErrNotFound = base::Error::New("sysnet: not found");
const base::Error ErrAdmin = base::Error::New("sysnet: administrator rights are required");
const base::Error ErrUserSession =
    base::Error::New("sysnet: must run as the logged-in user in their desktop session");
const base::Error ErrNotSupported = base::Error::New("sysnet: not supported on this system");

const base::Error errJournalCorrupt = base::Error::New("sysnet: journal is corrupt");
const base::Error errNothingListening = base::wrap(ErrNotFound, "nothing is listening");
const base::Error errAddrUnusable = base::wrap(ErrNotFound, "address not usable on this machine");

const re2::RE2& guidPattern() {
  static const re2::RE2 pattern(
      "^\\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\}$");
  return pattern;
}

}  // namespace orvo::internal::sysnet
