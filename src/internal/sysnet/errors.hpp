// The error values of the host network settings. Errors that belong to this layer begin
// with "sysnet: "; a wrapping error puts its context before ": " and the wrapped text.
#pragma once

#include <re2/re2.h>

#include "base/error.hpp"

namespace orvo::internal::sysnet {

// Each is made on first use; compare with base::is().
const base::Error& ErrNotFound();      // "sysnet: not found"
const base::Error& ErrAdmin();         // "sysnet: administrator rights are required"
const base::Error& ErrUserSession();   // "sysnet: must run as the logged-in user in ..."
const base::Error& ErrNotSupported();  // "sysnet: not supported on this system"

// "sysnet: journal is corrupt": every journal that cannot be decoded wraps it.
const base::Error& errJournalCorrupt();
// The two failures of the DNS probe; both wrap ErrNotFound().
const base::Error& errNothingListening();  // "nothing is listening: sysnet: not found"
const base::Error& errAddrUnusable();      // "address not usable on this machine: sysnet: ..."

// A Windows interface GUID in braces, hexadecimal digits of either case, whole text.
const re2::RE2& guidPattern();

}  // namespace orvo::internal::sysnet
