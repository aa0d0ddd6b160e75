#pragma once

// Writes a file that holds credentials.

#include <string>

#include "common/error.h"

namespace ostra::config {

// Replaces `path` with `data` through a temporary file in the same directory,
// so a crash leaves either the old or the new file, never a partial one.
//
// The file holds credentials. A new file is 0640 with `group_name` when
// that group exists, else 0600. An existing file keeps its owner, group and
// mode, except that a mode granting more than that is tightened; it is never
// loosened.
//
// With `durable` false the data and the rename are not synced to the disk:
// for a file that describes only the running process (a crash leaves the old
// file or an empty one, never a partial one).
Status WriteSecretFileAtomically(const std::string& path, const std::string& data, const std::string& group_name,
                                 bool durable = true);

}  // namespace ostra::config
