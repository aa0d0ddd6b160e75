// --user-session: the per-user helper (src/usersession) with its production
// settings.

#include "agent/modes.h"
#include "usersession/helper.h"

namespace ostra::agent {

Status RunHelper() { return usersession::RunHelper(); }

}  // namespace ostra::agent
