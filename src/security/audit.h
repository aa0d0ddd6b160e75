#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "protocol/protocol.h"

namespace ostra::security {

// Records kept in memory while the audit log cannot be written; more are
// counted as lost.
inline constexpr std::size_t kAuditMaxPending = 1000;

// The audit log's state, for --status and --doctor.
struct AuditHealth {
  bool configured = false;  // an audit log was opened or tried
  bool failing = false;     // the last attempt to write (or open) it failed
  std::string error;        // why
  std::chrono::system_clock::time_point failing_since{};
  std::size_t pending = 0;  // records waiting in memory
  uint64_t lost = 0;        // records dropped past the bound since it began failing

  bool operator==(const AuditHealth&) const = default;
};

struct AuditOptions {
  // Stamps the records.
  ClockPtr clock = SystemClock();
  std::size_t max_pending = kAuditMaxPending;
  // Writes to the open log; default ::write. Tests make it fail.
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
  // Told every change of the state, outside the writer's lock; may be empty.
  std::function<void(const AuditHealth&)> on_change;
};

// Opens AuditDir()/audit.log (the process-wide audit writer); records are
// stamped with `clock`'s wall time. A log that cannot be opened is tried again
// at every record and every FlushAuditBacklog.
Status InitAuditLogger(ClockPtr clock = SystemClock());
Status InitAuditLogger(AuditOptions options);
// Test hook: open the audit log in `dir` instead.
Status InitAuditLoggerAt(const std::string& dir, ClockPtr clock = SystemClock());
Status InitAuditLoggerAt(const std::string& dir, AuditOptions options);

// Writes one record, after the records that wait in memory. Ok when it
// reached the file (or no audit log was ever opened); otherwise the record
// waits in memory (or is counted as lost) and the error says why:
// "audit log unavailable: <cause>".
Status RecordCommand(const protocol::Command& command, const std::string& status, const std::optional<Error>& error,
                     const std::string& device_id);
// One JSON line; never fails the caller.
void LogCommand(const protocol::Command& command, const std::string& status, const std::optional<Error>& error,
                const std::string& device_id);
// Writes the records that wait in memory, if the log takes them now.
void FlushAuditBacklog();
AuditHealth GetAuditHealth();
void CloseAuditLogger();

}  // namespace ostra::security
