#pragma once

// Files replaced whole through a temporary file beside them: the credentials
// file, files the system later runs or reads (the staged program, property
// lists), and the clean-up of what an interrupted replacement left.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ostra {

// A new file beside `destination`, named and locked as every atomic write's
// temporary file is (see kAtomicTempInfix), that becomes `destination` when
// committed and is removed if it never is.
class AtomicReplacement {
 public:
  explicit AtomicReplacement(std::string destination);
  ~AtomicReplacement();
  AtomicReplacement(const AtomicReplacement&) = delete;
  AtomicReplacement& operator=(const AtomicReplacement&) = delete;

  // Creates the temporary file with exactly `mode` (the file-creation mask
  // does not apply). A directory at `destination` is an error.
  Status Create(mode_t mode);
  // Appends `size` bytes; errors name `destination`.
  Status Write(const char* data, size_t size);
  // Syncs and closes the file and renames it over `destination`.
  Status Commit();

 private:
  std::string destination_;
  std::string tmp_;
  int fd_ = -1;
};

// Replaces `path` with `data` through an AtomicReplacement of `mode`.
Status WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode);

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
// The same with the group already looked up (none: no such group), for a
// writer that writes often and looks the group up once.
Status WriteSecretFileAtomically(const std::string& path, const std::string& data, std::optional<gid_t> group,
                                 bool durable = true);
// The group's ID; none when there is no group of that name.
std::optional<gid_t> LookupGroup(const std::string& name);

// The temporary files of atomic writes are named "." + the target's name +
// ".tmp-" + six letters or digits, beside the target. A writer holds an
// exclusive lock (flock) on its temporary file until it is renamed or removed.
inline constexpr std::string_view kAtomicTempInfix = ".tmp-";
inline constexpr size_t kAtomicTempRandomChars = 6;

// Whether `name` is the temporary name of an atomic write of `target_name`.
bool IsAtomicTempName(std::string_view name, std::string_view target_name);

struct LeftoverCleanup {
  std::vector<std::string> removed;   // names removed
  std::vector<std::string> problems;  // what could not be looked at or removed
};

// Removes the temporary files that atomic writes of `target_names` in `dir`
// left behind (the writer was killed, the computer lost power): only names of
// that pattern, only regular files (a link is never followed or removed),
// only files no live writer holds locked and that have not changed for
// `min_age` (a write in progress is left alone). A missing directory is no
// problem.
LeftoverCleanup RemoveAtomicWriteLeftovers(const std::string& dir, const std::vector<std::string>& target_names,
                                           std::chrono::seconds min_age = std::chrono::seconds(2));

}  // namespace ostra
