#pragma once

#include <optional>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "protocol/protocol.h"

namespace ostra::security {

// Opens AuditDir()/audit.log (the process-wide audit writer); records are
// stamped with `clock`'s wall time.
Status InitAuditLogger(ClockPtr clock = SystemClock());
// Test hook: open the audit log in `dir` instead.
Status InitAuditLoggerAt(const std::string& dir, ClockPtr clock = SystemClock());
// One JSON line; never fails the caller.
void LogCommand(const protocol::Command& command, const std::string& status, const std::optional<Error>& error,
                const std::string& device_id);
void CloseAuditLogger();

}  // namespace ostra::security
