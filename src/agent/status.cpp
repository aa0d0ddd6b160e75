#include "agent/status.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>

#include "agent/modes.h"
#include "agent/startup.h"
#include "common/atomic_file.h"
#include "common/fs.h"
#include "common/stop_token.h"
#include "common/text.h"
#include "ipc/conn.h"
#include "logger/logger.h"
#include "naming/naming.h"
#include "platform/host.h"
#include "platform/peer_credentials.h"

namespace ostra::agent {

namespace {

// The largest state file --status reads.
constexpr int64_t kMaxStatusFileBytes = 1 << 20;
// Outside text kept in the record (errors, command outcomes).
constexpr size_t kRecordTextMax = 300;
// How long a change waits for the changes that come with it.
constexpr std::chrono::milliseconds kSettle{250};

// Zero or less stands for "has not happened" and becomes null. Read skips null, so the field keeps
// its initial value when the file is loaded again.
OrderedJson TimeOrNull(int64_t t) { return t > 0 ? OrderedJson(t) : OrderedJson(nullptr); }

// Copies one member into `out`. A missing or null key leaves `out` as it was and is no error, so a
// file that lacks some fields still loads; a value of the wrong type is an error that names the
// key. Types other than std::string take the integer branch.
template <typename T>
Status Read(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return Failf("{}: not a string", key);
    out = it->get<std::string>();
  } else {
    // A number written with a fraction, such as 1.5, is refused here rather than cut to 1.
    if (!it->is_number_integer()) return Failf("{}: not an integer", key);
    out = it->get<int64_t>();
  }
  return Ok();
}

std::string Clip(std::string_view s) { return ClipForLog(s, kRecordTextMax); }

std::string LocalTime(int64_t t) {
  return LogTimestamp(std::chrono::system_clock::time_point(std::chrono::seconds(t)));
}

// "2024/12/15 21:40:01 (2m3s ago)"; "in ..." for a time still to come.
std::string When(int64_t t, int64_t now) {
  // Must come before the subtraction: an unset time of 0 would otherwise be shown as a date in
  // 1970.
  if (t <= 0) return "never";
  const int64_t d = now - t;
  if (d >= 0) return fmt::format("{} ({} ago)", LocalTime(t), DurationText(std::chrono::seconds(d)));
  // For t = now + 30, d is -30, and the sign is turned so that the text gets 30 seconds.
  return fmt::format("{} (in {})", LocalTime(t), DurationText(std::chrono::seconds(-d)));
}

// The identity fields of the record: never the secrets.
void FillIdentity(StatusRecord& r, const config::Config& config) {
  const auto& cs = config.CloudService;
  // The endpoint stands in when no base URL is set. The URL is redacted before it enters the
  // record, so neither the state file nor the --status output carries a user name or password from
  // it.
  r.base_url = RedactURL(cs.BaseURL.empty() ? cs.Endpoint : cs.BaseURL);
  r.device_id = config.Agent.DeviceID;
  r.tenant_uuid = cs.TenantUuid;
  r.instance_id = config.Agent.InstanceID;
}

}  // namespace

// These names are the stored form of the state. ServiceProcessRunning, ExitFor and PrintHuman
// compare records against them and ServiceStateText spells them out again, so a renamed state must
// change there too, and a file written under the old name would no longer match.
std::string_view ServiceStateName(ServiceState state) {
  switch (state) {
    case ServiceState::kWaitingForToken:
      return "waiting_for_token";
    case ServiceState::kEnrolling:
      return "enrolling";
    case ServiceState::kConnecting:
      return "connecting";
    case ServiceState::kConnected:
      return "connected";
    case ServiceState::kReconnecting:
      return "reconnecting";
    case ServiceState::kStopped:
      return "stopped";
  }
  // Reached only by a value outside the enumerators. The switch has no default case, so compilers
  // that warn about unhandled enumerators can point at a newly added state.
  return "unknown";
}

std::string DegradationText(std::string_view name) {
  if (name == kDegradedIpcServer)
    return "IPC server not started: computer use and scripts in a user's session are unavailable";
  if (name == kDegradedAuditLog) return "audit log not open: commands are not audited and scripts are refused";
  if (name == kDegradedStateFile) return "state file not writable: --status and --doctor see an old record";
  return std::string(name);
}

// Takes the name and not the enumerator because the text comes from a file: a name it does not
// know is shown as it stands instead of failing.
std::string ServiceStateText(std::string_view name) {
  if (name == "waiting_for_token") return "waiting for an enrollment token";
  if (name == "enrolling") return "enrolling";
  if (name == "connecting") return "connecting";
  if (name == "connected") return "connected";
  if (name == "reconnecting") return "reconnecting";
  if (name == "stopped") return "stopped";
  return std::string(name);
}

std::string RedactURL(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  // The search runs backwards from the end of the host part, so an '@' in the path or query is not
  // taken for the separator. Taking the last '@' hides the whole password even when it contains
  // one itself.
  const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  // No '@' between the scheme and the end of the host part means there is nothing to hide.
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + "***" + url.substr(at);
}

// Yields a short key, spelled like the matching counter in the JSON, and a sentence for people.
// The reason is clipped first because it may be long outside text.
std::pair<std::string, std::string> ClassifyOutcome(executor::CommandOutcome outcome, std::string_view reason) {
  const std::string why = Clip(std::string(reason));
  switch (outcome) {
    case executor::CommandOutcome::kSucceeded:
      return {"succeeded", "success"};
    case executor::CommandOutcome::kRefusedByPolicy:
      return {"refused_policy", "refused by policy: " + why};
    case executor::CommandOutcome::kRefusedByRateLimit:
      return {"refused_rate_limit", "refused by rate limit: " + why};
    case executor::CommandOutcome::kFailed:
      break;
  }
  // kFailed leaves the switch to arrive here, as would a value outside the enumerators. A failure
  // without a reason reads "failed: ERROR".
  return {"failed", "failed: " + (why.empty() ? std::string("ERROR") : why)};
}

OrderedJson StatusToJson(const StatusRecord& r) {
  OrderedJson j = OrderedJson::object();
  j["pid"] = r.pid;
  j["program"] = r.program;
  j["version"] = r.version;
  j["started_at"] = TimeOrNull(r.started_at);
  j["state"] = r.state;
  j["state_since"] = TimeOrNull(r.state_since);
  j["next_attempt_at"] = TimeOrNull(r.next_attempt_at);
  j["attempt"] = r.attempt;
  j["last_error"] = r.last_error;
  j["base_url"] = r.base_url;
  j["device_id"] = r.device_id;
  j["tenant_uuid"] = r.tenant_uuid;
  j["instance_id"] = r.instance_id;
  OrderedJson hb = OrderedJson::object();
  hb["sent_at"] = TimeOrNull(r.heartbeat_sent_at);
  hb["answered_at"] = TimeOrNull(r.heartbeat_answered_at);
  j["heartbeat"] = hb;
  j["unresponsive_since"] = TimeOrNull(r.unresponsive_since);
  j["responses_waiting"] = r.responses_waiting;
  if (r.last_command) {
    OrderedJson c = OrderedJson::object();
    c["id"] = r.last_command->id;
    c["action"] = r.last_command->action;
    c["at"] = TimeOrNull(r.last_command->at);
    c["outcome"] = r.last_command->outcome;
    j["last_command"] = c;
  } else {
    j["last_command"] = nullptr;
  }
  OrderedJson n = OrderedJson::object();
  n["received"] = r.commands.received;
  n["succeeded"] = r.commands.succeeded;
  n["failed"] = r.commands.failed;
  n["refused_policy"] = r.commands.refused_policy;
  n["refused_rate_limit"] = r.commands.refused_rate_limit;
  j["commands"] = n;
  j["user_sessions"] = r.user_sessions;
  j["log_file"] = r.log_file;
  j["audit_log"] = r.audit_log;
  if (!r.audit_state.empty()) {
    OrderedJson a = OrderedJson::object();
    a["state"] = r.audit_state;
    a["error"] = r.audit_error;
    a["failing_since"] = TimeOrNull(r.audit_failing_since);
    a["pending"] = r.audit_pending;
    a["lost"] = r.audit_lost;
    j["audit"] = a;
  } else {
    j["audit"] = nullptr;
  }
  if (!r.credentials_unsaved.empty()) {
    OrderedJson c = OrderedJson::object();
    c["error"] = r.credentials_unsaved;
    c["since"] = TimeOrNull(r.credentials_unsaved_since);
    j["credentials_unsaved"] = c;
  } else {
    j["credentials_unsaved"] = nullptr;
  }
  if (!r.degraded.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& d : r.degraded) {
      OrderedJson e = OrderedJson::object();
      e["name"] = d.name;
      e["reason"] = d.reason;
      e["since"] = TimeOrNull(d.since);
      list.push_back(e);
    }
    j["degraded"] = list;
  }
  j["updated_at"] = TimeOrNull(r.updated_at);
  return j;
}

Result<StatusRecord> StatusFromJson(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return Fail("not a JSON object");
  StatusRecord r;
  auto all = [](std::initializer_list<Status> list) -> Status {
    for (const auto& st : list) {
      if (!st) return st;
    }
    return Ok();
  };
  if (auto st =
          all({Read(j, "pid", r.pid), Read(j, "program", r.program), Read(j, "version", r.version),
               Read(j, "started_at", r.started_at), Read(j, "state", r.state), Read(j, "state_since", r.state_since),
               Read(j, "next_attempt_at", r.next_attempt_at), Read(j, "attempt", r.attempt),
               Read(j, "last_error", r.last_error), Read(j, "base_url", r.base_url), Read(j, "device_id", r.device_id),
               Read(j, "tenant_uuid", r.tenant_uuid), Read(j, "instance_id", r.instance_id),
               Read(j, "log_file", r.log_file), Read(j, "audit_log", r.audit_log), Read(j, "updated_at", r.updated_at),
               Read(j, "unresponsive_since", r.unresponsive_since), Read(j, "responses_waiting", r.responses_waiting)});
      !st) {
    return std::unexpected(st.error());
  }
  auto object = [&](const char* key) -> Result<const Json*> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    if (!it->is_object()) return Failf("{}: not an object", key);
    return &*it;
  };
  auto hb = object("heartbeat");
  if (!hb) return std::unexpected(hb.error());
  if (*hb) {
    if (auto st = all({Read(**hb, "sent_at", r.heartbeat_sent_at), Read(**hb, "answered_at", r.heartbeat_answered_at)});
        !st) {
      return FailWrap("heartbeat", st.error());
    }
  }
  auto last = object("last_command");
  if (!last) return std::unexpected(last.error());
  if (*last) {
    LastCommand c;
    if (auto st = all({Read(**last, "id", c.id), Read(**last, "action", c.action), Read(**last, "at", c.at),
                       Read(**last, "outcome", c.outcome)});
        !st) {
      return FailWrap("last_command", st.error());
    }
    r.last_command = c;
  }
  auto counts = object("commands");
  if (!counts) return std::unexpected(counts.error());
  if (*counts) {
    const Json& c = **counts;
    if (auto st = all({Read(c, "received", r.commands.received), Read(c, "succeeded", r.commands.succeeded),
                       Read(c, "failed", r.commands.failed), Read(c, "refused_policy", r.commands.refused_policy),
                       Read(c, "refused_rate_limit", r.commands.refused_rate_limit)});
        !st) {
      return FailWrap("commands", st.error());
    }
  }
  auto audit = object("audit");
  if (!audit) return std::unexpected(audit.error());
  if (*audit) {
    const Json& a = **audit;
    if (auto st = all({Read(a, "state", r.audit_state), Read(a, "error", r.audit_error),
                       Read(a, "failing_since", r.audit_failing_since), Read(a, "pending", r.audit_pending),
                       Read(a, "lost", r.audit_lost)});
        !st) {
      return FailWrap("audit", st.error());
    }
  }
  auto unsaved = object("credentials_unsaved");
  if (!unsaved) return std::unexpected(unsaved.error());
  if (*unsaved) {
    if (auto st = all(
            {Read(**unsaved, "error", r.credentials_unsaved), Read(**unsaved, "since", r.credentials_unsaved_since)});
        !st) {
      return FailWrap("credentials_unsaved", st.error());
    }
  }
  if (auto it = j.find("degraded"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("degraded: not an array");
    for (const auto& e : *it) {
      if (!e.is_object()) return Fail("degraded: not a list of objects");
      Degradation d;
      if (auto st = all({Read(e, "name", d.name), Read(e, "reason", d.reason), Read(e, "since", d.since)}); !st) {
        return FailWrap("degraded", st.error());
      }
      r.degraded.push_back(std::move(d));
    }
  }
  if (auto it = j.find("user_sessions"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("user_sessions: not an array");
    for (const auto& name : *it) {
      if (!name.is_string()) return Fail("user_sessions: not a list of strings");
      r.user_sessions.push_back(name.get<std::string>());
    }
  }
  return r;
}

// ---------------------------------------------------------------- recorder

StatusRecorderOptions ServiceStatusOptions() {
  StatusRecorderOptions options;
  options.path = naming::StatusPath();
  options.query_socket = StatusSocketFor(options.path);
  return options;
}

StatusRecorder::StatusRecorder(StatusRecord initial, StatusRecorderOptions options)
    : opts_(std::move(options)), record_(std::move(initial)) {
  if (opts_.path.empty()) opts_.path = naming::StatusPath();
  if (opts_.group.empty()) opts_.group = config::kConfigFileGroup;
  if (!opts_.clock) opts_.clock = SystemClock();
  group_id_ = LookupGroup(opts_.group);
  {
    std::unique_lock lock(mu_);
    WriteNow(lock);
  }
  writer_ = ostra::JThread([this](const ostra::StopToken& stop) { WriterLoop(stop); });
  if (!opts_.query_socket.empty()) StartAnswering();
}

StatusRecorder::~StatusRecorder() {
  if (answerer_.joinable()) {
    const char bye = 1;
    (void)!::write(answer_wake_[1], &bye, 1);
    answerer_.join();
    ::unlink(opts_.query_socket.c_str());
  }
  for (int fd : answer_wake_) {
    if (fd >= 0) ::close(fd);
  }
  writer_.request_stop();
  cv_.notify_all();
}

// The status socket: root-only (mode 0600, and the peer's credentials are
// checked), one short answer per connection, on a thread that sleeps in poll
// without a deadline until a request or the end.
void StatusRecorder::StartAnswering() {
  const std::string& path = opts_.query_socket;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      logger::Warn("Not answering status requests: {} exists and is not a socket", path);
      return;
    }
    ::unlink(path.c_str());  // left by an earlier run
  }
  if (auto st_dir = MakeDirs(DirOf(path), 0755); !st_dir) {
    logger::Warn("Not answering status requests: {}", st_dir.error());
    return;
  }
  auto listener = ipc::Listener::Listen(path);
  if (!listener) {
    logger::Warn("Not answering status requests: {}", listener.error());
    return;
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::pipe(answer_wake_) != 0) {
    logger::Warn("Not answering status requests: {}: {}", path, ErrnoText(errno));
    ::unlink(path.c_str());
    return;
  }
  for (int fd : answer_wake_) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  answerer_ = std::thread([this, l = std::shared_ptr<ipc::Listener>(std::move(*listener))] { AnswerLoop(*l); });
}

void StatusRecorder::AnswerLoop(ipc::Listener& listener) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  constexpr std::chrono::milliseconds kNoDeadline{-1};
  bool warned = false;
  for (;;) {
    auto accepted = listener.Accept(kNoDeadline, answer_wake_[0]);
    if (accepted && !*accepted) return;  // woken: the recorder is going
    if (!accepted) {
      if (listener.Closed()) return;
      if (!warned) logger::Warn("Status socket {}: {}", opts_.query_socket, accepted.error());
      warned = true;
      pollfd wake{answer_wake_[0], POLLIN, 0};
      if (::poll(&wake, 1, 1000) > 0) return;  // a pause, so an error cannot spin
      continue;
    }
    ipc::Conn conn(**accepted);
    auto peer = platform::PeerCredentialsOf(conn.fd());
    if (!peer || peer->Uid != 0) continue;  // closed unanswered
    StatusRecord now = Snapshot();
    now.updated_at = UnixSeconds(*opts_.clock);
    (void)conn.WriteAll(WriteJson(StatusToJson(now)) + "\n", ipc::After(std::chrono::seconds(1)));
  }
}

// A write is due already once the record is dirty: the writer waits for its
// time, or is writing and looks again after, so only the first change since
// the last write wakes it.
void StatusRecorder::Changed() {
  if (finished_ || dirty_) return;
  dirty_since_ = opts_.clock->Now();
  dirty_ = true;
  ++wakeups_;
  cv_.notify_all();
}

// Heartbeat times alone: the writer is woken only when it has nothing to do
// (to arm the refresh deadline); while it waits, later ones need no wake-up.
void StatusRecorder::HeartbeatChanged() {
  if (finished_) return;
  if (opts_.heartbeat_refresh <= std::chrono::milliseconds::zero()) {
    heartbeat_dirty_ = true;  // written with the next change; the socket answers for it meanwhile
    return;
  }
  if (dirty_ || heartbeat_dirty_) {
    heartbeat_dirty_ = true;
    return;
  }
  heartbeat_dirty_ = true;
  ++wakeups_;
  cv_.notify_all();
}

void StatusRecorder::SetState(ServiceState state, const std::string& error, int64_t next_attempt_at, int64_t attempt) {
  std::lock_guard lock(mu_);
  const StatusRecord before = record_;
  const std::string name(ServiceStateName(state));
  if (record_.state != name) record_.state_since = UnixSeconds(*opts_.clock);
  record_.state = name;
  record_.next_attempt_at = next_attempt_at;
  record_.attempt = attempt;
  if (!error.empty() || state == ServiceState::kConnected) record_.last_error = Clip(error);
  record_.unresponsive_since = 0;  // a new state: a new link, or none
  if (!(record_ == before)) Changed();
}

void StatusRecorder::SetUnresponsive(bool unresponsive) {
  std::lock_guard lock(mu_);
  const int64_t since =
      unresponsive ? (record_.unresponsive_since != 0 ? record_.unresponsive_since : UnixSeconds(*opts_.clock)) : 0;
  if (since == record_.unresponsive_since) return;
  record_.unresponsive_since = since;
  Changed();
}

void StatusRecorder::SetResponsesWaiting(int64_t waiting) {
  std::lock_guard lock(mu_);
  if (record_.responses_waiting == waiting) return;
  record_.responses_waiting = waiting;
  Changed();
}

void StatusRecorder::SetIdentity(const config::Config& config) {
  std::lock_guard lock(mu_);
  const StatusRecord before = record_;
  FillIdentity(record_, config);
  if (!(record_ == before)) Changed();
}

void StatusRecorder::HeartbeatSent() {
  std::lock_guard lock(mu_);
  record_.heartbeat_sent_at = UnixSeconds(*opts_.clock);
  HeartbeatChanged();
}

void StatusRecorder::HeartbeatAnswered() {
  std::lock_guard lock(mu_);
  // The first answer on a link shows that the link works: written soon.
  const bool first = record_.heartbeat_answered_at < record_.state_since;
  record_.heartbeat_answered_at = UnixSeconds(*opts_.clock);
  if (first) {
    Changed();
  } else {
    HeartbeatChanged();
  }
}

void StatusRecorder::CommandReceived(const protocol::Command& command) {
  std::lock_guard lock(mu_);
  ++record_.commands.received;
  // The command counts as "running" until CommandFinished replaces the entry. Its identifier and
  // action are outside text, hence the clipping.
  record_.last_command = LastCommand{Clip(command.ID), Clip(command.Action), UnixSeconds(*opts_.clock), "running"};
  Changed();
}

void StatusRecorder::CommandFinished(const protocol::Command& command, executor::CommandOutcome outcome,
                                     std::string_view reason) {
  // Needs nothing from the record, so it is worked out before the lock is taken.
  auto text = ClassifyOutcome(outcome, reason).second;
  std::lock_guard lock(mu_);
  switch (outcome) {
    case executor::CommandOutcome::kSucceeded:
      ++record_.commands.succeeded;
      break;
    case executor::CommandOutcome::kRefusedByPolicy:
      ++record_.commands.refused_policy;
      break;
    case executor::CommandOutcome::kRefusedByRateLimit:
      ++record_.commands.refused_rate_limit;
      break;
    case executor::CommandOutcome::kFailed:
      ++record_.commands.failed;
      break;
  }
  // Replaces the entry even if another command arrived in the meantime: the record shows the
  // latest event, whether an arrival or a finish, and `at` is the time of that event.
  record_.last_command =
      LastCommand{Clip(command.ID), Clip(command.Action), UnixSeconds(*opts_.clock), std::move(text)};
  Changed();
}

void StatusRecorder::SetUserSessions(std::vector<std::string> names) {
  // std::unique drops only neighbouring duplicates, so the sort must come first: bob, ann, bob
  // becomes ann, bob. The fixed order also keeps the same set in another order from counting as a
  // change below.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (auto& n : names) n = Clip(n);
  std::lock_guard lock(mu_);
  if (names == record_.user_sessions) return;
  record_.user_sessions = std::move(names);
  Changed();
}

void StatusRecorder::SetAuditHealth(const security::AuditHealth& health) {
  std::lock_guard lock(mu_);
  const StatusRecord before = record_;
  record_.audit_state = !health.configured ? "" : health.failing ? "failing" : "ok";
  record_.audit_error = Clip(health.error);
  record_.audit_failing_since =
      health.failing ? std::chrono::duration_cast<std::chrono::seconds>(health.failing_since.time_since_epoch()).count()
                     : 0;
  record_.audit_pending = static_cast<int64_t>(health.pending);
  record_.audit_lost = static_cast<int64_t>(health.lost);
  if (!(record_ == before)) Changed();
}

void StatusRecorder::SetCredentialsUnsaved(const std::string& error) {
  std::lock_guard lock(mu_);
  const StatusRecord before = record_;
  if (error.empty()) {
    record_.credentials_unsaved.clear();
    record_.credentials_unsaved_since = 0;
  } else {
    if (record_.credentials_unsaved.empty()) record_.credentials_unsaved_since = UnixSeconds(*opts_.clock);
    record_.credentials_unsaved = Clip(error);
  }
  if (!(record_ == before)) Changed();
}

bool StatusRecorder::Degrade(std::string_view name, const std::string& reason) {
  auto it = std::find_if(record_.degraded.begin(), record_.degraded.end(),
                         [&](const Degradation& d) { return d.name == name; });
  if (reason.empty()) {
    if (it == record_.degraded.end()) return false;
    record_.degraded.erase(it);
    return true;
  }
  const std::string text = Clip(reason);
  if (it != record_.degraded.end()) {
    if (it->reason == text) return false;
    it->reason = text;
    return true;
  }
  Degradation d{std::string(name), text, UnixSeconds(*opts_.clock)};
  record_.degraded.insert(std::upper_bound(record_.degraded.begin(), record_.degraded.end(), d,
                                           [](const Degradation& a, const Degradation& b) { return a.name < b.name; }),
                          std::move(d));
  return true;
}

void StatusRecorder::SetDegraded(std::string_view name, const std::string& reason) {
  std::lock_guard lock(mu_);
  if (Degrade(name, reason)) Changed();
}

std::string StatusRecorder::WriteError() const {
  std::lock_guard lock(mu_);
  return write_error_;
}

// Writes at once in the calling thread, without the writer's interval and even when nothing has
// changed.
void StatusRecorder::Flush() {
  std::unique_lock lock(mu_);
  // WriteNow releases the mutex while it works on the file, so holding the lock does not prove
  // that no write is under way; writing_ does.
  cv_.wait(lock, [&] { return !writing_; });
  if (!finished_) WriteNow(lock);
}

// Writes the record a last time and closes the recorder: from then on Changed and Flush do nothing
// and the writer thread ends. A second call returns without writing.
void StatusRecorder::Finish() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !writing_; });
  if (finished_) return;
  WriteNow(lock);
  finished_ = true;
  writer_.request_stop();
  cv_.notify_all();
}

StatusRecord StatusRecorder::Snapshot() const {
  std::lock_guard lock(mu_);
  StatusRecord r = record_;
  // The file cannot hold this one; the service's own view does.
  if (!write_error_.empty()) {
    Degradation d{std::string(kDegradedStateFile), Clip(write_error_), write_failing_since_};
    r.degraded.insert(std::upper_bound(r.degraded.begin(), r.degraded.end(), d,
                                       [](const Degradation& a, const Degradation& b) { return a.name < b.name; }),
                      std::move(d));
  }
  return r;
}

// Counts successful writes only; WriteNow leaves the number alone when one fails.
int64_t StatusRecorder::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

int64_t StatusRecorder::WriterWakeups() const {
  std::lock_guard lock(mu_);
  return wakeups_;
}

// Writes the record with mu_ released during the file operations; writing_
// keeps a second writer out meanwhile.
void StatusRecorder::WriteNow(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  dirty_ = false;
  heartbeat_dirty_ = false;
  record_.updated_at = UnixSeconds(*opts_.clock);
  const std::string text = WriteJson(StatusToJson(record_)) + "\n";
  lock.unlock();
  Status st = MakeDirs(DirOf(opts_.path), 0755);
  if (st) st = WriteSecretFileAtomically(opts_.path, text, group_id_, /*durable=*/false);
  lock.lock();
  writing_ = false;
  last_write_ = opts_.clock->Now();
  if (st) {
    ++writes_;
    if (warned_) logger::Info("Status file written again: {}", opts_.path);
    warned_ = false;
    write_error_.clear();
    write_failing_since_ = 0;
  } else {
    // Kept for the next try: the record stays unwritten until a write works.
    dirty_ = true;
    write_error_ = st.error().message;
    if (write_failing_since_ == 0) write_failing_since_ = UnixSeconds(*opts_.clock);
    if (!warned_) {
      warned_ = true;
      logger::Warn("Cannot write the status file (--status will not see this service): {}", st.error());
    }
  }
  cv_.notify_all();
}

void StatusRecorder::WriterLoop(const ostra::StopToken& stop) {
  // Signals are for the service's own waiter (SIGTERM and SIGINT are blocked
  // in every other thread): a signal taken here would end the process
  // without its shutdown.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(mu_);
  for (;;) {
    // Nothing to do: sleep without a deadline until a change or the end.
    const bool refresh = opts_.heartbeat_refresh > std::chrono::milliseconds::zero();
    cv_.wait(lock, stop, [&] { return (dirty_ || (refresh && heartbeat_dirty_)) && !writing_; });
    if (stop.stop_requested()) return;
    // At most one write per interval: changes that come sooner wait for it
    // and go out together. A change also waits a moment for the ones that
    // come with it. Heartbeat times alone wait for the refresh deadline, or
    // for another change to take them along.
    const bool change = dirty_;
    const auto settle = std::min<std::chrono::steady_clock::duration>(opts_.min_interval, kSettle);
    const auto pause = write_error_.empty() ? opts_.min_interval : std::max(opts_.min_interval, opts_.retry_interval);
    const auto due = change ? std::max(last_write_ + pause, dirty_since_ + settle)
                            : std::max<std::chrono::steady_clock::time_point>(last_write_ + pause,
                                                                              last_write_ + opts_.heartbeat_refresh);
    if (opts_.clock->Now() < due) {
      // Waiting for the refresh, a change cuts the wait short.
      opts_.clock->WaitUntil(cv_, lock, stop, due, [&] { return !change && dirty_; });
      if (stop.stop_requested()) return;
      if (writing_) continue;
      if (change ? !dirty_ : (!heartbeat_dirty_ || dirty_)) continue;  // written meanwhile, or a change came
    }
    WriteNow(lock);
  }
}

StatusRecord NewServiceRecord(const config::Config& config, const Clock& clock) {
  StatusRecord r;
  r.pid = ::getpid();
  auto exe = platform::ExecutablePath();
  r.program = exe ? *exe : naming::BinaryName();
  r.version = std::string(kVersion);
  r.started_at = UnixSeconds(clock);
  if (!config.CloudService.DeviceSecret.empty()) {
    r.state = ServiceStateName(ServiceState::kConnecting);
  } else if (!config.CloudService.EnrollmentToken.empty()) {
    r.state = ServiceStateName(ServiceState::kEnrolling);
  } else {
    r.state = ServiceStateName(ServiceState::kWaitingForToken);
  }
  r.state_since = r.started_at;
  FillIdentity(r, config);
  r.log_file = naming::LogDir() + "/" + naming::BinaryName() + ".log";
  r.audit_log = naming::AuditDir() + "/audit.log";
  return r;
}

client::WebSocketOptions::Events SessionEventsFor(const std::shared_ptr<StatusRecorder>& recorder) {
  client::WebSocketOptions::Events events;
  if (!recorder) return events;
  events.connected = [recorder] { recorder->SetState(ServiceState::kConnected); };
  events.reconnecting = [recorder](int attempt, std::chrono::system_clock::time_point next, const std::string& why) {
    recorder->SetState(ServiceState::kReconnecting, why,
                       std::chrono::duration_cast<std::chrono::seconds>(next.time_since_epoch()).count(), attempt);
  };
  events.ping_sent = [recorder] { recorder->HeartbeatSent(); };
  events.pong = [recorder] { recorder->HeartbeatAnswered(); };
  events.unresponsive = [recorder](bool unresponsive) { recorder->SetUnresponsive(unresponsive); };
  events.outbox = [recorder](std::size_t waiting) { recorder->SetResponsesWaiting(static_cast<int64_t>(waiting)); };
  return events;
}

// ----------------------------------------------------------------- --status

std::pair<bool, std::string> ServiceProcessRunning(const StatusRecord& record) {
  // A clean end is settled by the record alone; the process lookups below are for a service that
  // ended without recording it.
  if (record.state == ServiceStateName(ServiceState::kStopped)) return {false, "the service stopped"};
  if (record.pid <= 0) return {false, "the state file names no process"};
  // The number now belongs to this very --status process, so the service that wrote the record no
  // longer has it.
  if (record.pid == ::getpid()) return {false, fmt::format("process {} is gone", record.pid)};
  if (!platform::ProcessExists(static_cast<int>(record.pid))) {
    return {false, fmt::format("process {} is gone", record.pid)};
  }
  auto exe = platform::ProcessExecutablePath(static_cast<int>(record.pid));
  // Without the right to look (not root), the process's existence is all we know.
  if (exe && !record.program.empty() && BaseOf(*exe) != BaseOf(record.program)) {
    // Process numbers are reused, so existence alone does not prove that the service runs. Only
    // the last path components are compared, so the same program at another path still matches.
    return {false, fmt::format("process {} is another program now ({})", record.pid, *exe)};
  }
  return {true, ""};
}

// Separates a missing file, which yields an empty optional and no error, from a file that cannot
// be read or parsed, which is an error.
Result<std::optional<StatusRecord>> LoadStatusRecord(const std::string& path) {
  int open_errno = 0;
  auto text = ReadSmallFile(path, kMaxStatusFileBytes, &open_errno);
  if (!text) {
    if (open_errno == ENOENT) return std::optional<StatusRecord>();
    Error e = text.error();
    if (open_errno == EACCES || open_errno == EPERM) {
      e.message += " (it is readable by root and the admin group: try sudo)";
    }
    return std::unexpected(e);
  }
  auto record = StatusFromJson(*text);
  if (!record) return Failf("{} cannot be read: {}", path, record.error().message);
  return std::optional<StatusRecord>(std::move(*record));
}

std::string StaleStatusText(const StatusRecord& r, int64_t now, bool dir_full) {
  if (r.updated_at <= 0) return "";
  // A service that waits for a next attempt rewrites the record at that
  // attempt; three heartbeats of slack for a slow write. A connected one
  // writes only after a change: its answer on the status socket tells.
  const int64_t slack = 3 * kStatusHeartbeatInterval.count();
  int64_t due = 0;
  if (r.state != ServiceStateName(ServiceState::kConnected) && r.next_attempt_at > 0) {
    due = r.next_attempt_at + slack;
  }
  if (due == 0 || now <= due) return "";
  const std::string reason = dir_full ? "no space left on its volume (the service keeps trying to write it)"
                                      : "the service could not write it or does not answer; see the service log";
  return fmt::format("state file not updated since {}: {}", When(r.updated_at, now), reason);
}

std::string StatusSocketFor(const std::string& status_path) { return DirOf(status_path) + "/status.sock"; }

Result<StatusRecord> AskServiceStatus(const std::string& socket, std::chrono::milliseconds limit) {
  auto conn = ipc::Dial(socket);
  if (!conn) return std::unexpected(conn.error());
  auto line = (*conn)->ReadLine(ipc::After(limit), nullptr, kMaxStatusFileBytes);
  if (!line) return FailWrap("no answer", line.error());
  auto record = StatusFromJson(*line);
  if (!record) return Failf("the answer cannot be read: {}", record.error().message);
  return record;
}

Result<StatusRecord> AskRunningService(const std::string& status_path, const StatusRecord* file,
                                       std::chrono::milliseconds limit) {
  auto asked = AskServiceStatus(StatusSocketFor(status_path), limit);
  if (!asked) return asked;
  const bool ours = file != nullptr ? asked->pid == file->pid : ServiceProcessRunning(*asked).first;
  if (!ours) return Failf("process {} answered", asked->pid);
  return asked;
}

std::string StaleStatusTextFor(const StatusRecord& record, int64_t now, const std::string& path) {
  std::string text = StaleStatusText(record, now, false);
  if (text.empty()) return text;
  struct statvfs vfs {};
  const bool full = ::statvfs(DirOf(path).c_str(), &vfs) == 0 && vfs.f_bavail == 0;
  return full ? StaleStatusText(record, now, true) : text;
}

namespace {

// The audit log's line: "ok", or failing with why and since when.
std::string AuditText(const StatusRecord& r, int64_t now) {
  if (r.audit_state == "ok") return "ok";
  if (r.audit_state != "failing") return r.audit_state;
  std::string text = fmt::format("failing since {}: {}", When(r.audit_failing_since, now), r.audit_error);
  text += fmt::format("; {} records wait in memory", r.audit_pending);
  if (r.audit_lost > 0) text += fmt::format(", {} lost", r.audit_lost);
  text += "; scripts are refused until it works again";
  return text;
}

int ExitFor(bool running, const StatusRecord* record) {
  if (!running) return kStatusNotRunning;
  return record != nullptr && record->state == ServiceStateName(ServiceState::kConnected) &&
                 record->unresponsive_since == 0
             ? kStatusConnected
             : kStatusNotConnected;
}

void PrintHuman(std::ostream& out, const std::string& path, const StatusRecord* r, bool running, const std::string& why,
                int64_t now, const std::string& stale, bool live) {
  auto row = [&](std::string_view label, const std::string& value) {
    out << fmt::format("  {:<15}{}\n", std::string(label) + ":", value);
  };
  const std::string log_file =
      r != nullptr && !r->log_file.empty() ? r->log_file : naming::LogDir() + "/" + naming::BinaryName() + ".log";
  if (r == nullptr) {
    out << "Ostra Device Agent: not running (no state file at " << path
        << ": the service has not run since it was installed)\n";
    row("Logs", log_file);
    return;
  }
  if (running) {
    out << fmt::format("Ostra Device Agent: running (pid {}, version {}, up since {})\n", r->pid, r->version,
                       When(r->started_at, now));
    if (r->unresponsive_since != 0 && r->state == ServiceStateName(ServiceState::kConnected)) {
      out << fmt::format("  {:<15}unresponsive: connected, but the cloud has not answered since {}\n",
                         "State:", When(r->unresponsive_since, now));
    } else {
      out << fmt::format("  {:<15}{} since {}\n", "State:", ServiceStateText(r->state), When(r->state_since, now));
    }
  } else {
    out << fmt::format("Ostra Device Agent: not running ({})\n", why);
    out << fmt::format("  {:<15}{} since {}, recorded {}\n", "Last state:", ServiceStateText(r->state),
                       When(r->state_since, now), When(r->updated_at, now));
  }
  if (r->next_attempt_at > 0 && r->state != ServiceStateName(ServiceState::kStopped)) {
    row("Next attempt",
        (r->attempt > 0 ? fmt::format("#{} at ", r->attempt) : std::string()) + When(r->next_attempt_at, now));
  }
  if (!stale.empty()) row("Warning", stale);
  if (!r->last_error.empty()) row("Last error", r->last_error);
  if (!r->credentials_unsaved.empty()) {
    row("Credentials", fmt::format("not saved since {}: {} (held in memory; saved again every 30s)",
                                   When(r->credentials_unsaved_since, now), r->credentials_unsaved));
  }
  if (!r->audit_state.empty()) row("Audit log", AuditText(*r, now));
  for (const auto& d : r->degraded) {
    row("Degraded", fmt::format("{} (since {}): {}", DegradationText(d.name), When(d.since, now), d.reason));
  }
  row("Base URL", r->base_url.empty() ? "(none)" : r->base_url);
  row("Device ID", r->device_id.empty() ? "(not enrolled)" : r->device_id);
  row("Tenant", r->tenant_uuid.empty() ? "(none)" : r->tenant_uuid);
  row("Heartbeat",
      fmt::format("sent {}, answered {} ({})", When(r->heartbeat_sent_at, now), When(r->heartbeat_answered_at, now),
                  live ? std::string("the service's answer now")
                       : fmt::format("as recorded {}; the service answers with the current ones to root only",
                                     When(r->updated_at, now))));
  row("Answers", r->responses_waiting == 0 ? std::string("none waiting")
                                           : fmt::format("{} waiting to be delivered", r->responses_waiting));
  if (r->last_command) {
    const auto& c = *r->last_command;
    row("Last command", fmt::format("{} ({}) at {}: {}", c.action, c.id, When(c.at, now), c.outcome));
  } else {
    row("Last command", "none");
  }
  const auto& n = r->commands;
  row("Commands", fmt::format("{} received, {} succeeded, {} failed, {} refused by policy, {} refused by rate limit",
                              n.received, n.succeeded, n.failed, n.refused_policy, n.refused_rate_limit));
  std::string users;
  for (const auto& u : r->user_sessions) users += (users.empty() ? "" : ", ") + u;
  row("User sessions", users.empty() ? "none" : users);
  row("Logs", log_file + (r->audit_log.empty() ? "" : " (audit: " + r->audit_log + ")"));
}

}  // namespace

int RunStatus(const StatusCheck& check, std::ostream& out, std::ostream& err) {
  const std::string path = check.path.empty() ? naming::StatusPath() : check.path;
  const int64_t now = UnixSeconds(check.clock ? *check.clock : *SystemClock());
  auto loaded = LoadStatusRecord(path);
  if (!loaded) {
    if (check.json) {
      OrderedJson j = OrderedJson::object();
      j["running"] = nullptr;
      j["error"] = loaded.error().message;
      j["status_file"] = path;
      out << WriteJson(j) << "\n" << std::flush;
    }
    err << "Cannot read the service's state: " << loaded.error().message << "\n" << std::flush;
    return kStatusFailure;
  }
  const StatusRecord* record = *loaded ? &**loaded : nullptr;
  bool running = false;
  std::string why = "no state file: the service has not run since it was installed";
  if (record != nullptr) std::tie(running, why) = ServiceProcessRunning(*record);
  // The running service answers with its record as it is now (heartbeat
  // times included, which it does not write while idle); to root only.
  bool live = false;
  std::string stale;
  if ((record == nullptr || running) && ::geteuid() == 0) {
    // With no state file (the service could not write one on a full volume)
    // a running service still answers on its socket.
    auto asked = AskRunningService(path, record, check.answer_limit);
    if (asked) {
      stale = record == nullptr ? "the service has no state file (it could not write one; see the service log)" : "";
      running = true;
      live = true;
      loaded->emplace(std::move(*asked));
      record = &**loaded;
    } else if (record != nullptr) {
      stale = fmt::format("the service does not answer on {}: {}; see the service log", StatusSocketFor(path),
                          asked.error().message);
    }
  }
  if (running && !live && stale.empty()) stale = StaleStatusTextFor(*record, now, path);
  const int status = ExitFor(running, record);
  if (check.json) {
    OrderedJson j = OrderedJson::object();
    j["running"] = running;
    j["connected"] = status == kStatusConnected;
    j["detail"] = running ? std::string() : why;
    j["status_file"] = path;
    j["exit_status"] = status;
    j["stale"] = stale.empty() ? OrderedJson(nullptr) : OrderedJson(stale);
    j["live"] = live;
    j["service"] = record != nullptr ? StatusToJson(*record) : OrderedJson(nullptr);
    out << WriteJson(j) << "\n" << std::flush;
  } else {
    PrintHuman(out, path, record, running, why, now, stale, live);
    out << std::flush;
  }
  return status;
}

// Leaves the path and the clock of the check unset, so RunStatus uses the standard state file and
// the system clock.
int RunStatusMode(const Flags& flags, std::ostream& out, std::ostream& err) {
  StatusCheck check;
  check.json = flags.JSON;
  return RunStatus(check, out, err);
}

}  // namespace ostra::agent
