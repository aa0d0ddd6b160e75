#include "security/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "common/json_append.h"
#include "common/text.h"
#include "logger/logger.h"
#include "naming/naming.h"

namespace ostra::security {

namespace {

// Records that arrive while one is being written wait for the write in
// progress and go out together in the next one: each record still reaches the
// file whole, in one write call, before its caller returns.
struct Batch {
  std::string text;                // whole lines, in the order they came
  std::vector<std::size_t> sizes;  // of each line in `text`
  bool done = false;
  std::string failure;  // set with done: why the lines could not be written
};

// The process-wide audit writer. Never destroyed, so command threads that are
// still running while the process ends can log safely.
struct AuditWriter {
  std::mutex mu;  // the file and its state; held over the write
  int fd = -1;
  std::string dir;  // set by Init; empty: no audit log (never opened, or closed)
  AuditOptions options;
  std::deque<std::string> pending;  // whole lines, oldest first
  AuditHealth health;
  uint64_t written_late = 0;  // waiting records written since the failure began

  // The records waiting for the next write; never held together with `mu`.
  std::mutex queue_mu;
  std::condition_variable queue_cv;
  bool open = false;     // a log is configured (mirrors !dir.empty())
  ClockPtr clock;        // stamps the records
  bool writing = false;  // a caller writes a batch now
  std::shared_ptr<Batch> next = std::make_shared<Batch>();
};

AuditWriter& Writer() {
  static AuditWriter* writer = new AuditWriter();
  return *writer;
}

std::string OpenLog(AuditWriter& w) {
  if (auto st = MakeDirs(w.dir, 0755); !st) {
    return FailWrap("failed to create audit log directory", st.error()).error().message;
  }
  const std::string path = w.dir + "/audit.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fmt::format("failed to open audit log file: open {}: {}", path, ErrnoText(errno));
  w.fd = fd;
  return "";
}

// One whole line or nothing: a partial write (a full disk) is taken back, since
// a cut line would also spoil the record written after it. Empty on success.
std::string WriteLine(AuditWriter& w, const std::string& line) {
  if (w.fd < 0) {
    if (std::string failure = OpenLog(w); !failure.empty()) return failure;
  }
  ssize_t n;
  do {
    n = w.options.write ? w.options.write(w.fd, line.data(), line.size()) : ::write(w.fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ErrnoText(errno);
  if (static_cast<size_t>(n) == line.size()) return "";
  // The rest once more: its error says why the first write stopped short.
  const size_t rest = line.size() - static_cast<size_t>(n);
  ssize_t more = w.options.write ? w.options.write(w.fd, line.data() + n, rest) : ::write(w.fd, line.data() + n, rest);
  if (more == static_cast<ssize_t>(rest)) return "";
  std::string failure = more < 0 ? ErrnoText(errno) + " " : std::string();
  failure += fmt::format("(short write: {} of {} bytes)", n + std::max<ssize_t>(more, 0), line.size());
  const off_t written = n + std::max<ssize_t>(more, 0);
  // It is the last `written` bytes of the file.
  off_t end = ::lseek(w.fd, 0, SEEK_END);
  if (end < written || ::ftruncate(w.fd, end - written) != 0) failure += ", and the partial record remains";
  return failure;
}

// What the state change needs said, once the lock is gone.
struct Notes {
  std::string failed;  // began failing, with this cause
  bool recovered = false;
  uint64_t written_late = 0;
  uint64_t lost = 0;
  size_t max_pending = 0;
  std::optional<AuditHealth> changed;
};

void Tell(const Notes& notes, const std::function<void(const AuditHealth&)>& on_change) {
  if (!notes.failed.empty()) {
    logger::Error("Failed to write audit log: {} (records wait in memory and are written when it works again)",
                  notes.failed);
  }
  if (notes.recovered) {
    logger::Info("Audit log written again: {} waiting records written", notes.written_late);
    if (notes.lost > 0) {
      logger::Error("Audit log: {} records lost while it could not be written (more than {} waited)", notes.lost,
                    notes.max_pending);
    }
  }
  if (notes.changed && on_change) on_change(*notes.changed);
}

// Writes the waiting records, then `batch`'s lines in one write if given; mu
// held. Returns the failure's text, empty when everything was written.
std::string Drain(AuditWriter& w, const Batch* batch, Notes& notes) {
  const AuditHealth before = w.health;
  std::string failure;
  if (w.fd < 0) failure = OpenLog(w);  // it could not be opened before
  while (failure.empty() && !w.pending.empty()) {
    failure = WriteLine(w, w.pending.front());
    if (!failure.empty()) break;
    w.pending.pop_front();
    ++w.written_late;
  }
  if (failure.empty() && batch != nullptr) failure = WriteLine(w, batch->text);
  if (!failure.empty() && batch != nullptr) {
    std::size_t at = 0;
    for (const std::size_t size : batch->sizes) {
      if (w.pending.size() < w.options.max_pending) {
        w.pending.push_back(batch->text.substr(at, size));
      } else {
        ++w.health.lost;
      }
      at += size;
    }
  }
  if (!failure.empty()) {
    if (!w.health.failing) {
      w.health.failing = true;
      w.health.failing_since = w.options.clock->WallNow();
      w.written_late = 0;
      notes.failed = failure;
    }
    w.health.error = failure;
  } else if (w.health.failing) {
    notes.recovered = true;
    notes.written_late = w.written_late;
    notes.lost = w.health.lost;
    notes.max_pending = w.options.max_pending;
    w.health.failing = false;
    w.health.error.clear();
    w.health.failing_since = {};
    w.health.lost = 0;
    w.written_late = 0;
  }
  w.health.pending = w.pending.size();
  if (!(w.health == before)) notes.changed = w.health;
  return failure;
}

// One record, written directly: the same bytes as WriteJson of the record as
// an object with these keys in this order, without building that object.
void AppendLine(std::string& out, const Clock& clock, const protocol::Command& command, std::string_view status,
                const std::optional<Error>& error, std::string_view device_id) {
  const char* user_env = std::getenv("USERNAME");
  const std::string_view user = (user_env != nullptr && *user_env != '\0') ? user_env : "SYSTEM";
  out += "{\"timestamp\":";
  AppendJsonString(out, Rfc3339Local(clock.WallNow()));
  out += ",\"command_id\":";
  AppendJsonString(out, command.ID);
  out += ",\"command_type\":";
  AppendJsonString(out, command.Type);
  out += ",\"action\":";
  AppendJsonString(out, command.Action);
  out += ",\"status\":";
  AppendJsonString(out, status);
  if (error && !error->message.empty()) {
    out += ",\"error\":";
    AppendJsonString(out, error->message);
  }
  out += ",\"user\":";
  AppendJsonString(out, user);
  out += ",\"device_id\":";
  AppendJsonString(out, device_id);
  out += "}\n";
}

}  // namespace

Status InitAuditLoggerAt(const std::string& dir, AuditOptions options) {
  std::string clean = dir;
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (!options.clock) options.clock = SystemClock();
  if (options.max_pending == 0) options.max_pending = kAuditMaxPending;
  auto& w = Writer();
  Notes notes;
  std::function<void(const AuditHealth&)> on_change = options.on_change;
  std::string failure;
  {
    std::lock_guard lock(w.mu);
    if (w.fd >= 0) ::close(w.fd);
    w.fd = -1;
    w.dir = clean;
    w.options = std::move(options);
    w.pending.clear();
    w.health = AuditHealth{};
    w.health.configured = true;
    w.written_late = 0;
    failure = OpenLog(w);
    if (!failure.empty()) {
      w.health.failing = true;
      w.health.error = failure;
      w.health.failing_since = w.options.clock->WallNow();
    }
    notes.changed = w.health;
    std::lock_guard queue(w.queue_mu);
    w.open = true;
    w.clock = w.options.clock;
  }
  Tell(notes, on_change);
  if (!failure.empty()) return Fail(ErrorCode::kIo, failure);
  return Ok();
}

Status InitAuditLoggerAt(const std::string& dir, ClockPtr clock) {
  AuditOptions options;
  options.clock = std::move(clock);
  return InitAuditLoggerAt(dir, std::move(options));
}

Status InitAuditLogger(AuditOptions options) { return InitAuditLoggerAt(naming::AuditDir(), std::move(options)); }

Status InitAuditLogger(ClockPtr clock) { return InitAuditLoggerAt(naming::AuditDir(), std::move(clock)); }

Status RecordCommand(const protocol::Command& command, const std::string& status, const std::optional<Error>& error,
                     const std::string& device_id) {
  auto& w = Writer();
  std::unique_lock queue(w.queue_mu);
  if (!w.open) return Ok();
  // Made under the queue's lock, so the lines stand in the file in the order
  // of their time stamps.
  std::shared_ptr<Batch> batch = w.next;
  const std::size_t start = batch->text.size();
  AppendLine(batch->text, *w.clock, command, status, error, device_id);
  batch->sizes.push_back(batch->text.size() - start);
  // One caller at a time writes, taking along every record queued meanwhile;
  // the others wait for the write that carries theirs.
  w.queue_cv.wait(queue, [&] { return batch->done || !w.writing; });
  if (!batch->done) {
    w.writing = true;
    w.next = std::make_shared<Batch>();
    queue.unlock();
    Notes notes;
    std::string failure;
    std::function<void(const AuditHealth&)> on_change;
    {
      std::lock_guard lock(w.mu);
      if (!w.dir.empty()) {  // else closed meanwhile
        failure = Drain(w, batch.get(), notes);
        on_change = w.options.on_change;
      }
    }
    queue.lock();
    batch->failure = std::move(failure);
    batch->done = true;
    w.writing = false;
    queue.unlock();
    w.queue_cv.notify_all();
    Tell(notes, on_change);
  } else {
    queue.unlock();
  }
  if (!batch->failure.empty()) return Fail(ErrorCode::kIo, "audit log unavailable: " + batch->failure);
  return Ok();
}

void LogCommand(const protocol::Command& command, const std::string& status, const std::optional<Error>& error,
                const std::string& device_id) {
  (void)RecordCommand(command, status, error, device_id);
}

void FlushAuditBacklog() {
  auto& w = Writer();
  Notes notes;
  std::function<void(const AuditHealth&)> on_change;
  {
    std::lock_guard lock(w.mu);
    if (w.dir.empty() || !w.health.failing) return;
    (void)Drain(w, nullptr, notes);
    on_change = w.options.on_change;
  }
  Tell(notes, on_change);
}

AuditHealth GetAuditHealth() {
  auto& w = Writer();
  std::lock_guard lock(w.mu);
  return w.health;
}

void CloseAuditLogger() {
  auto& w = Writer();
  std::lock_guard lock(w.mu);
  if (w.fd >= 0) {
    ::close(w.fd);
    w.fd = -1;
  }
  w.dir.clear();
  std::lock_guard queue(w.queue_mu);
  w.open = false;
}

}  // namespace ostra::security
