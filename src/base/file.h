// Files: the file-system work the packages share, one wording for its errors.
//
// Every failure reads "<operation> <path>: <errno text>", the errno text as
// the platform gives it with its first letter in lower case:
//
//   base::Error err = base::MakeDirs("/var/lib/tarvelo/keys", 0700);
//   // "mkdir /var/lib/tarvelo: permission denied"
//   err = base::ReplaceFile("/var/lib/tarvelo/keys/k.json", data, 0600);
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The platform's text for an errno value, its first letter in lower case
// unless the first word is an abbreviation: "permission denied",
// "RFS specific error".
std::string ErrnoText(int err);

// "<op> <path>: <ErrnoText(err)>".
Error FileError(std::string_view op, std::string_view path, int err);

// Creates dir and every missing parent with the given mode; an existing
// directory is left as it is. A path whose nearest existing ancestor is not
// a directory fails with "mkdir <that ancestor>: not a directory".
Error MakeDirs(const std::string& dir, mode_t mode);

// The whole content of the file at path. A missing file sets *missing (when
// given) and returns an empty text with no error; failures are "open ..." or
// "read ...".
Result<std::string> ReadFile(const std::string& path, bool* missing = nullptr);

// Replaces the file at path with data so that a reader sees the old content
// or the new, never a part: data goes to path + ".tmp" (created with mode,
// truncated), is synced, renamed over path, and the directory is synced.
// Failures name the step: "open", "write", "sync", "close" (of the temporary
// file) or "rename <tmp> <path>".
Error ReplaceFile(const std::string& path, std::string_view data, mode_t mode);

// ReplaceFile through a temporary file the caller names, for a path that
// several threads may replace at once (each with a temporary name of its
// own). tmp must not exist: it is created anew, given exactly mode (the umask
// does not apply), and removed again when a step fails. Failures as
// ReplaceFile's, and "chmod" of the temporary file.
Error ReplaceFileVia(const std::string& tmp, const std::string& path, std::string_view data,
                     mode_t mode);

// Makes a completed rename or creation in dir durable; best effort (a
// directory that cannot be opened or synced is passed over).
void SyncDir(const std::string& dir);

}  // namespace base
