/*
 * Appends one JSON line for each logged command to a file shared by the whole process.
 * InitAuditLoggerAt opens the file and installs its descriptor and clock in the single writer;
 * LogCommand does nothing until that has happened and again after CloseAuditLogger. The writer's
 * mutex guards both fields, so logging, reopening and closing may run on different threads.
 */
#include "security/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"
#include "logger/logger.h"
#include "naming/naming.h"

namespace ostra::security {

namespace {

// The process-wide audit writer. Never destroyed, so command threads that are
// still running while the process ends can log safely.
struct AuditWriter {
  std::mutex mu;
  // -1 means closed; LogCommand then drops its record silently.
  int fd = -1;
  ClockPtr clock = SystemClock();
};

AuditWriter& Writer() {
  static AuditWriter* writer = new AuditWriter();
  return *writer;
}

}  // namespace

Status InitAuditLoggerAt(const std::string& dir, ClockPtr clock) {
  // Trailing slashes go, but a lone "/" is kept: "/var/log//" becomes "/var/log".
  std::string clean = dir;
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (auto st = MakeDirs(clean, 0755); !st) return FailWrap("failed to create audit log directory", st.error());
  std::string path = clean + "/audit.log";
  // The new file is opened before the old one is touched, so a failure here leaves an earlier log
  // in use. O_APPEND puts each write at the current end of the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return FailWrap("failed to open audit log file", Error(fmt::format("open {}: {}", path, ErrnoText(errno))));
  }
  auto& w = Writer();
  std::lock_guard lock(w.mu);
  if (w.fd >= 0) ::close(w.fd);
  w.fd = fd;
  w.clock = clock ? std::move(clock) : SystemClock();
  return Ok();
}

Status InitAuditLogger(ClockPtr clock) { return InitAuditLoggerAt(naming::AuditDir(), std::move(clock)); }

void LogCommand(const protocol::Command& command, const std::string& status, const std::optional<Error>& error,
                const std::string& device_id) {
  auto& w = Writer();
  ClockPtr clock;
  {
    std::lock_guard lock(w.mu);
    if (w.fd < 0) return;
    // The shared pointer is copied so that the clock outlives a reinitialisation while the record
    // is built without the lock.
    clock = w.clock;
  }
  const char* user_env = std::getenv("USERNAME");
  std::string user = (user_env != nullptr && *user_env != '\0') ? user_env : "SYSTEM";

  // Keys are written in the order they are inserted here.
  OrderedJson record = OrderedJson::object();
  record["timestamp"] = Rfc3339Local(clock->WallNow());
  record["command_id"] = command.ID;
  record["command_type"] = command.Type;
  record["action"] = command.Action;
  record["status"] = status;
  if (error && !error->message.empty()) record["error"] = error->message;
  record["user"] = user;
  record["device_id"] = device_id;
  std::string line = WriteJson(record);
  line.push_back('\n');

  std::string failure;
  {
    std::lock_guard lock(w.mu);
    // Checked again because the lock was released in between; after a reopening, the record goes
    // to the new file.
    if (w.fd < 0) return;  // closed meanwhile
    ssize_t n = ::write(w.fd, line.data(), line.size());
    if (n < 0) {
      failure = ErrnoText(errno);
    } else if (static_cast<size_t>(n) != line.size()) {
      failure = fmt::format("short write ({} of {} bytes)", n, line.size());
      // Take the partial record back (a full disk): a cut line would also
      // spoil the record written after it. It is the last `n` bytes of the file.
      off_t end = ::lseek(w.fd, 0, SEEK_END);
      // With 1000 bytes in the file and 50 of 200 written, end is 1050 and the file is cut back to
      // 1000.
      if (end < n || ::ftruncate(w.fd, end - n) != 0) failure += ", and the partial record remains";
    }
  }
  // Reported after the lock is released, so logging does not hold up other audit writers.
  if (!failure.empty()) logger::Error("Failed to write audit log: {}", failure);
}

void CloseAuditLogger() {
  auto& w = Writer();
  std::lock_guard lock(w.mu);
  if (w.fd >= 0) {
    ::close(w.fd);
    w.fd = -1;
  }
}

}  // namespace ostra::security
