// The files of the service: the privileged copy of the executable, the token file and the
// secured log. Errors are the operating system's, naming the operation and the path
// ("open /x: permission denied").
#pragma once

#include <sys/types.h>

#include <cerrno>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvo::internal::svc {

// The OS error err of op on path: "stat /x: no such file or directory".
base::Error pathError(std::string_view op, const std::string& path, int err = errno);


// Writes bytes to destination + ".new" (created with mode and truncated), closes it, sets
// mode explicitly and renames it over destination. A failed write removes the ".new" file.
// Nothing is flushed to disk.
base::Status writeFileNew(const std::string& destination, std::string_view bytes, mode_t mode);

// Copies source to destination with mode: the destination's folder is created (0755), the
// bytes go to destination + ".new" (created with mode and truncated), which is closed, set
// to mode explicitly (the file-creation mask cannot narrow it) and renamed over the
// destination. A failed copy removes the ".new" file. Nothing is flushed to disk.
base::Status copyFile(const std::string& source, const std::string& destination, mode_t mode);

// The running executable's absolute path with symbolic links resolved (the unresolved path
// when resolving fails); the platform's error when it cannot tell the path.
base::Result<std::string> selfPath();

// The absolute form of an executable path the loader recorded: a relative one is joined
// to startDir (the working folder when the process started) without a leading "./"; then
// symbolic links are resolved, and when that fails the unresolved path is kept.
std::string absoluteExecutable(std::string_view recorded, std::string_view startDir);

// Writes a fresh token and a line feed to path, owned by uid and gid with mode 0600: a
// temporary ".token-*" file in the same folder is given its mode and owner, written,
// flushed and renamed over path. Failures read "write the token: <cause>"; the temporary
// file is then removed.
base::Status writeTokenFile(const std::string& path, uid_t uid, gid_t gid);

// Opens the log at path for appending without following a symbolic link in its place
// (creating it 0640, and its folder 0755, when missing), gives it owner 0 and group
// adminGID(), and mode 0640. The first failure is returned.
base::Status secureLog(const std::string& path);

// The id of the group named "admin"; 80 when there is no such group.
gid_t adminGID();

}  // namespace orvo::internal::svc
