// The error values of the host network settings. Errors that belong to this layer begin
// with "sysnet: "; a wrapping error puts its context before ": " and the wrapped text.
#pragma once

#include <re2/re2.h>

#include "base/error.hpp"

namespace orvo::internal::sysnet {

extern const base::Error ErrNotFound;      // "sysnet: not found"
extern const base::Error ErrAdmin;         // "sysnet: administrator rights are required"
extern const base::Error ErrUserSession;   // "sysnet: must run as the logged-in user in ..."
extern const base::Error ErrNotSupported;  // "sysnet: not supported on this system"

// "sysnet: journal is corrupt": every journal that cannot be decoded wraps it.
extern const base::Error errJournalCorrupt;
// The two failures of the DNS probe; both wrap ErrNotFound.
extern const base::Error errNothingListening;  // "nothing is listening: sysnet: not found"
extern const base::Error errAddrUnusable;      // "address not usable on this machine: sysnet: ..."

// A Windows interface GUID in braces, hexadecimal digits of either case, whole text.
const re2::RE2& guidPattern();

}  // namespace orvo::internal::sysnet
