#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs.h"
#include "platform/peer_credentials.h"

namespace ostra::platform {

// getpeereid(2) reads the effective IDs the peer had when it connected
// (LOCAL_PEERCRED underneath).
Result<PeerCredentials> PeerCredentialsOf(int fd) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return Failf("getpeereid: {}", ErrnoText(errno));
  return PeerCredentials{uid, gid};
}

}  // namespace ostra::platform
