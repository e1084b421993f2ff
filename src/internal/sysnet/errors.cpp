/*
 * Defines the shared error values of this layer, each a function-local static built once on its
 * first call, so every caller compares against the same object with base::is. ErrAdmin and
 * ErrUserSession carry a command-text kind as payload, so a failed command whose text matches
 * looksLikePermissionDenied or looksLikeNoUserSession is classed as that error. The two probe
 * errors wrap ErrNotFound, so a check for ErrNotFound matches them too.
 */
#include "internal/sysnet/errors.hpp"

#include "base/runner.hpp"
#include "internal/sysnet/util.hpp"

namespace orvo::internal::sysnet {

const base::Error& ErrNotFound() {
  static const base::Error e = base::Error::New("sysnet: not found");
  return e;
}
// A failed command is ErrAdmin() or ErrUserSession() when its output or cause says so
// (base::CommandTextKind).
const base::Error& ErrAdmin() {
  static const base::Error e =
      base::Error::WithPayload("sysnet: administrator rights are required",
                               base::CommandTextKind(looksLikePermissionDenied), {});
  return e;
}
const base::Error& ErrUserSession() {
  static const base::Error e =
      base::Error::WithPayload("sysnet: must run as the logged-in user in their desktop session",
                               base::CommandTextKind(looksLikeNoUserSession), {});
  return e;
}
const base::Error& ErrNotSupported() {
  static const base::Error e = base::Error::New("sysnet: not supported on this system");
  return e;
}

const base::Error& errJournalCorrupt() {
  static const base::Error e = base::Error::New("sysnet: journal is corrupt");
  return e;
}
const base::Error& errNothingListening() {
  // Built by wrapping, so the context comes first, then ": " and the text of ErrNotFound.
  static const base::Error e = base::wrap(ErrNotFound(), "nothing is listening");
  return e;
}
const base::Error& errAddrUnusable() {
  static const base::Error e = base::wrap(ErrNotFound(), "address not usable on this machine");
  return e;
}

// Anchored at both ends: the whole text must be one braced 8-4-4-4-12 group of hexadecimal digits,
// with nothing around it.
const re2::RE2& guidPattern() {
  static const re2::RE2 pattern(
      "^\\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\}$");
  return pattern;
}

}  // namespace orvo::internal::sysnet
