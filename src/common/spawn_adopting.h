#pragma once

// Linux only: starting a child that is a child subreaper, for the process
// runner (ProcessOptions::adopt_orphans).

#include <sys/types.h>

namespace ostra::detail {

// Starts `path` (already resolved) like the runner's posix_spawn does: stdin
// from /dev/null, stdout on `out_fd`, stderr on `err_fd`, every signal at its
// default and unblocked, no other descriptor left open, in a process group of
// its own when `new_group`; and marked a child subreaper, so that processes
// its descendants orphan re-parent to it instead of to init. Returns 0 with
// the child's pid, or an errno value (nothing left running then).
int SpawnAdopting(const char* path, char* const argv[], char* const envp[], int out_fd, int err_fd, bool new_group,
                  pid_t* pid);

}  // namespace ostra::detail
