#pragma once

// The kernel's record of who is at the other end of a connected Unix domain
// socket. A peer's own claims are never taken on trust: this is what the IPC
// server checks them against.

#include <sys/types.h>

#include "common/error.h"

namespace ostra::platform {

struct PeerCredentials {
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// Credentials of the peer of the connected Unix stream socket `fd`.
Result<PeerCredentials> PeerCredentialsOf(int fd);

}  // namespace ostra::platform
