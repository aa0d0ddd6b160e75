#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "protocol/protocol.h"

namespace ostra::security {

// Opens AuditDir()/audit.log (the process-wide audit writer).
Status InitAuditLogger();
// Test hook: open the audit log in `dir` instead.
Status InitAuditLoggerAt(const std::string& dir);
// One JSON line; never fails the caller.
void LogCommand(const protocol::Command& command, const std::string& status, const std::optional<Error>& error,
                const std::string& device_id);
void CloseAuditLogger();

}  // namespace ostra::security
