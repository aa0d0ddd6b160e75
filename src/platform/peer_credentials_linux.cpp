/*
 * Asks the kernel through SO_PEERCRED for the IDs recorded when the connection was made, and
 * passes on the uid and gid without the pid.
 */
#include <sys/socket.h>

#include <cerrno>

#include "common/fs.h"
#include "platform/peer_credentials.h"

namespace ostra::platform {

Result<PeerCredentials> PeerCredentialsOf(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Failf("getsockopt SO_PEERCRED: {}", ErrnoText(errno));
  }
  // cred is used only when the kernel filled it completely.
  if (len != sizeof(cred)) return Fail("getsockopt SO_PEERCRED: short answer");
  return PeerCredentials{cred.uid, cred.gid};
}

}  // namespace ostra::platform
