#pragma once

// File-system helpers shared by every module that writes files.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ostra {

// The text of an errno value, starting in lower case as error causes are
// written ("no such file or directory"); a leading all-capitals word stays.
std::string ErrnoText(int err);

// The kind of failure an errno value reports (kIo for the ones without a
// closer kind).
ErrorCode ErrnoCode(int err);

// "<op> <path>: <errno text>", e.g. "mkdir /x: permission denied".
Error PathError(std::string_view op, const std::string& path, int err);

// The directory part of `path` ("." without a slash, "/" for a root entry)
// and its last component.
std::string DirOf(const std::string& path);
std::string BaseOf(const std::string& path);

// Whether `path` names something stat(2) can see (symbolic links followed).
bool PathExists(const std::string& path);

// mkdir -p: creates `dir` and its missing parents with `mode`; an existing
// directory is fine, an existing non-directory is an error ("mkdir <dir>: not
// a directory"). With `exact_mode` every directory created here gets `mode`
// whatever the file-creation mask; existing ones are left as they are.
Status MakeDirs(const std::string& dir, mode_t mode, bool exact_mode = false);

// The whole of a regular file of at most `max_bytes` (an error for anything
// else: "<path> is not a regular file of at most N bytes"). `open_errno`, if
// given, receives the errno of a failed open, else 0.
Result<std::string> ReadSmallFile(const std::string& path, int64_t max_bytes, int* open_errno = nullptr);

}  // namespace ostra
