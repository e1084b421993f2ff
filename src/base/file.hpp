// Files read and written whole. A write goes to a temporary sibling renamed over the
// target, so a reader sees the old file or the new one, never a part.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvo::base {

// The whole file, or "open <path>: <reason>" / "read <path>: <reason>" with the OS error.
// Blocks: call it on the blocking pool from a loop.
Result<std::string> readFile(const std::string& path);

// Writes bytes to path atomically. A temporary sibling named "." + the path's last element
// + ".tmp-" + a random decimal number is created exclusively with mode 0600, written, given
// mode, flushed to disk when sync is set, closed and renamed over path; then, with sync,
// the folder is flushed too. On failure the temporary file is removed, the target is left
// as it was, and the operating system's error is returned ("write /x/.f.tmp-1: no space
// left on device"). Blocks: call it on the blocking pool from a loop.
Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                       bool sync = true);

// Renames from to to unless to exists: then fails with the OS error EEXIST ("rename <from>
// <to>: file exists"), leaving both in place. On a file system without the kernel's
// no-replace rename a hard link and an unlink stand in.
Status renameNoReplace(const std::string& from, const std::string& to);

// Moves a file that cannot be used (a corrupt journal) out of the way, never replacing an
// earlier copy: to "<path>.corrupt-<seconds of now since 1970>", or with "-2", "-3", ...
// appended when that name is taken. Gives the new name; fails with the rename's error (a
// missing file, or EEXIST once 10000 names are taken).
Result<std::string> setAside(const std::string& path, std::chrono::system_clock::time_point now);

// Creates the folder and every missing parent with mode (narrowed by the file-creation
// mask); an existing folder, or one another process makes meanwhile, is no error. Fails
// with "mkdir <path>: <reason>" ("not a directory" when a file stands in the way).
Status mkdirAll(const std::string& path, mode_t mode);

// Opens the folder read-only, flushes it to disk and closes it; failures are ignored.
void syncDir(const std::string& dir);

// The last element of a slash-separated path, trailing slashes ignored: "." for an empty
// path, "/" for one of slashes only. A view into path, or a literal.
std::string_view pathBase(std::string_view path);

// The folder part of a slash-separated path: "." without a slash, "/" for a name at the
// top.
std::string pathDir(std::string_view path);

// The shortest lexical form of a slash-separated path: repeated slashes collapsed, "."
// elements dropped, ".." taking the element before it away (at the root, dropped), no
// trailing slash; "." for what is left empty.
std::string cleanPath(std::string_view path);
// The non-empty elements joined by slashes and cleaned; "" when all are empty.
std::string joinPath(std::initializer_list<std::string_view> elems);

}  // namespace orvo::base
