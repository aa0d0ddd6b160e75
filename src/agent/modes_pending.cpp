// Run modes that this build does not carry yet. Each one fails with a clear
// message so that the program never pretends to have done the work.

#include "agent/modes.h"

namespace ostra::agent {
namespace {

std::unexpected<Error> NotAvailable(const char* mode) { return Failf("{} is not available yet in this build", mode); }

}  // namespace

Status runConfigure(config::Config&, const Flags&) { return NotAvailable("--configure"); }
Status platformInstall(config::Config&, const Flags&) { return NotAvailable("--install"); }
Status platformUninstall() { return NotAvailable("--uninstall"); }
Status platformStart() { return NotAvailable("--start"); }
Status platformStop() { return NotAvailable("--stop"); }

}  // namespace ostra::agent
