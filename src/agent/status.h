#pragma once

// The service's state record: what the running service is doing, kept in a
// small JSON file (naming::StatusPath) for `--status` and `--doctor`. The
// service feeds a StatusRecorder through observer callbacks; the recorder
// writes the file atomically, only after a change and at most about once a
// second, readable by root and the admin group only. The record never holds a
// secret. The heartbeat times alone are not worth a write: they are kept in
// memory and written with the next other change, and the running service
// answers for them over its status socket (root only), so that an idle
// service writes nothing.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/websocket_client.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "common/stop_token.h"
#include "config/config.h"
#include "executor/outcome.h"
#include "protocol/protocol.h"
#include "security/audit.h"

namespace ostra::ipc {
class Listener;
}

namespace ostra::agent {

// The service's states, in the order a run goes through them.
enum class ServiceState { kWaitingForToken, kEnrolling, kConnecting, kConnected, kReconnecting, kStopped };

// "waiting_for_token", "enrolling", "connecting", "connected", "reconnecting", "stopped".
std::string_view ServiceStateName(ServiceState state);
// For people: "waiting for an enrollment token", ... (the name itself when unknown).
std::string ServiceStateText(std::string_view name);

struct CommandCounts {
  int64_t received = 0;
  int64_t succeeded = 0;
  int64_t failed = 0;
  int64_t refused_policy = 0;      // the validator refused it (action, parameters, scripts off)
  int64_t refused_rate_limit = 0;  // the rate limit, or the bound on commands running at once

  bool operator==(const CommandCounts&) const = default;
};

struct LastCommand {
  std::string id;
  std::string action;
  int64_t at = 0;       // Unix seconds
  std::string outcome;  // "success", "failed: ...", "refused by policy: ...", "refused by rate limit: ..."

  bool operator==(const LastCommand&) const = default;
};

// A part the service runs without, and why: the IPC server that did not
// start, the audit log that could not be opened, the state file that cannot
// be written.
struct Degradation {
  std::string name;    // one of the kDegraded... names below
  std::string reason;  // the failure's text
  int64_t since = 0;   // Unix seconds

  bool operator==(const Degradation&) const = default;
};

// Computer use and the scripts run in a user's session are unavailable.
inline constexpr std::string_view kDegradedIpcServer = "ipc_server";
// Commands are not audited; scripts are refused until the log opens.
inline constexpr std::string_view kDegradedAuditLog = "audit_log";
// --status and --doctor see an old record. Only the recorder's Snapshot
// holds this one (from the failed write): the file cannot say it cannot be
// written.
inline constexpr std::string_view kDegradedStateFile = "state_file";

// For people: what a degradation means ("IPC server not started: computer
// use and scripts in a user's session are unavailable"); the name itself
// when unknown.
std::string DegradationText(std::string_view name);

// The record as the file holds it. Times are Unix seconds, 0 = none.
struct StatusRecord {
  int64_t pid = 0;
  std::string program;  // the service's executable
  std::string version;
  int64_t started_at = 0;
  std::string state;  // ServiceStateName
  int64_t state_since = 0;
  int64_t next_attempt_at = 0;  // waiting, enrolling, reconnecting: when the next try is due
  int64_t attempt = 0;          // reconnecting: the attempt that is due
  std::string last_error;       // why the last enrollment or connection failed
  std::string base_url;
  std::string device_id;
  std::string tenant_uuid;
  std::string instance_id;
  int64_t heartbeat_sent_at = 0;
  int64_t heartbeat_answered_at = 0;
  // Connected, but the cloud stopped answering PINGs (0: it answers).
  int64_t unresponsive_since = 0;
  int64_t responses_waiting = 0;  // answers in the outbox, not yet known to have arrived
  std::optional<LastCommand> last_command;
  CommandCounts commands;
  std::vector<std::string> user_sessions;  // sorted
  std::string log_file;
  std::string audit_log;
  // The audit log: "ok", "failing" (why, since when, records waiting in memory
  // and lost past their bound), empty while the service has not opened it.
  std::string audit_state;
  std::string audit_error;
  int64_t audit_failing_since = 0;
  int64_t audit_pending = 0;
  int64_t audit_lost = 0;
  // Why the credentials from enrollment are not saved yet (empty: nothing
  // unsaved) and since when; the service retries the save.
  std::string credentials_unsaved;
  int64_t credentials_unsaved_since = 0;
  // The parts the service runs without, sorted by name; written as "degraded"
  // only when there is one (a file without the key has none).
  std::vector<Degradation> degraded;
  int64_t updated_at = 0;

  bool operator==(const StatusRecord&) const = default;
};

OrderedJson StatusToJson(const StatusRecord& record);
// Reads the file's text; missing keys stay empty, a wrong type is an error.
Result<StatusRecord> StatusFromJson(std::string_view text);

// A base URL fit to show: user information, if any, replaced by "***".
std::string RedactURL(const std::string& url);

// How a finished command counts: "succeeded", "failed", "refused_policy" or
// "refused_rate_limit", with the outcome text for LastCommand ("success",
// "failed: <reason>", "refused by policy: <reason>", ...).
std::pair<std::string, std::string> ClassifyOutcome(executor::CommandOutcome outcome, std::string_view reason);

struct StatusRecorderOptions {
  std::string path;   // default naming::StatusPath()
  std::string group;  // default config::kConfigFileGroup
  // Shortest time between two writes; changes within it are written
  // together. A change is written a quarter second after it (or at once with
  // a shorter interval), so those that come with it share its write.
  std::chrono::milliseconds min_interval{1000};
  // Wall clock for the record's times.
  ClockPtr clock;  // default: the system clock
  // Pause before a failed write is tried again.
  std::chrono::milliseconds retry_interval{5000};
  // Longest time heartbeat times stay unwritten when nothing else changes;
  // zero: they are written only with another change.
  std::chrono::milliseconds heartbeat_refresh{0};
  // Where the recorder answers each connection with the record as it is now
  // (StatusSocketFor); empty: no socket. Only root's connections are answered.
  std::string query_socket;
};

// The service's recorder: the product's paths, answering on the status socket.
StatusRecorderOptions ServiceStatusOptions();

// Keeps the record and writes it. Every call is safe from any thread and
// returns at once (the file is written by the recorder's own thread, which
// sleeps while nothing changes).
class StatusRecorder {
 public:
  // Writes `initial` at once.
  StatusRecorder(StatusRecord initial, StatusRecorderOptions options = {});
  ~StatusRecorder();
  StatusRecorder(const StatusRecorder&) = delete;
  StatusRecorder& operator=(const StatusRecorder&) = delete;

  void SetState(ServiceState state, const std::string& error = {}, int64_t next_attempt_at = 0, int64_t attempt = 0);
  // Base URL, device, tenant and instance identifiers (never the secrets).
  void SetIdentity(const config::Config& config);
  void HeartbeatSent();
  void HeartbeatAnswered();
  void SetUnresponsive(bool unresponsive);
  void SetResponsesWaiting(int64_t waiting);
  void CommandReceived(const protocol::Command& command);
  void CommandFinished(const protocol::Command& command, executor::CommandOutcome outcome, std::string_view reason);
  void SetUserSessions(std::vector<std::string> names);
  void SetAuditHealth(const security::AuditHealth& health);
  // Credentials held in memory that could not be saved, with why; an empty
  // text once they are saved.
  void SetCredentialsUnsaved(const std::string& error);
  // The service runs without the part `name` (kDegraded...), for `reason`;
  // an empty reason: it works again. The first time is kept as its since.
  void SetDegraded(std::string_view name, const std::string& reason);

  // Writes the record now and waits for it.
  void Flush();
  // The last write (the service is ending): the record is written now, and
  // later changes are no longer written.
  void Finish();

  StatusRecord Snapshot() const;
  // Files written so far.
  int64_t Writes() const;
  // Times a change woke the writer thread (for tests and diagnostics).
  int64_t WriterWakeups() const;
  // Why the last write of the file failed; empty after a successful one. A
  // failed write is tried again (every retry_interval) until one succeeds.
  std::string WriteError() const;

 private:
  bool Degrade(std::string_view name, const std::string& reason);  // mu_ held; true when it changed
  void Changed();                                                  // mu_ held
  void HeartbeatChanged();                                         // mu_ held
  void WriterLoop(const ostra::StopToken& stop);
  void WriteNow(std::unique_lock<std::mutex>& lock);
  void StartAnswering();
  void AnswerLoop(ipc::Listener& listener);

  StatusRecorderOptions opts_;
  mutable std::mutex mu_;
  ostra::ConditionVariableAny cv_;
  StatusRecord record_;
  bool dirty_ = false;
  bool heartbeat_dirty_ = false;   // only heartbeat times changed since the last write
  std::optional<gid_t> group_id_;  // opts_.group, looked up once
  bool writing_ = false;
  bool warned_ = false;
  std::string write_error_;
  int64_t write_failing_since_ = 0;  // Unix seconds; 0 while writes work
  bool finished_ = false;
  int64_t writes_ = 0;
  int64_t wakeups_ = 0;
  std::chrono::steady_clock::time_point last_write_{};
  std::chrono::steady_clock::time_point dirty_since_{};  // the first unwritten change
  int answer_wake_[2] = {-1, -1};                        // a byte ends the answering thread
  std::thread answerer_;
  ostra::JThread writer_;  // last: stopped first
};

// The record a service starts with: this process, its program and version,
// the log paths, the identity from `config` and the state its credentials
// call for (waiting for a token, enrolling or connecting).
StatusRecord NewServiceRecord(const config::Config& config, const Clock& clock = *SystemClock());

// The session's observers (client::WebSocketOptions::events) that feed `recorder`.
client::WebSocketOptions::Events SessionEventsFor(const std::shared_ptr<StatusRecorder>& recorder);

// The cloud link's heartbeat period.
inline constexpr std::chrono::seconds kStatusHeartbeatInterval{10};
// The socket beside the state file at `status_path` where the running
// service answers with its record as it is now ("status.sock").
std::string StatusSocketFor(const std::string& status_path);
// How long --status and --doctor wait for that answer.
inline constexpr std::chrono::milliseconds kStatusAnswerLimit{2000};
// The record as the running service holds it now, asked at `socket`; an
// error when it does not answer within `limit` (or refuses: root only).
Result<StatusRecord> AskServiceStatus(const std::string& socket, std::chrono::milliseconds limit = kStatusAnswerLimit);
// The running service's record as it is now, asked on the socket beside
// `status_path`: the answer of the process the state file `file` names, or,
// with no state file (null; the service could not write one), of any running
// service process. An error ("process N answered", or why it did not answer)
// otherwise.
Result<StatusRecord> AskRunningService(const std::string& status_path, const StatusRecord* file,
                                       std::chrono::milliseconds limit = kStatusAnswerLimit);

// Why the record in the file looks older than it should: "state file not
// updated since <time>: <reason>"; empty when it is fresh. Only a waiting
// record has an age rule (it is rewritten at its next attempt); a connected
// service writes nothing while idle, so its liveness is its answer on the
// status socket. `dir_full` tells whether the file's volume has no space left.
std::string StaleStatusText(const StatusRecord& record, int64_t now, bool dir_full);
// The same for the file at `path` (its volume looked at when it is stale).
std::string StaleStatusTextFor(const StatusRecord& record, int64_t now, const std::string& path);

// --status: reads the record at `path`, checks the process it names, and
// prints the report (JSON with `json`). Returns the exit status below.
inline constexpr int kStatusConnected = 0;
inline constexpr int kStatusFailure = 1;  // the record cannot be read
inline constexpr int kStatusNotRunning = 3;
inline constexpr int kStatusNotConnected = 4;

struct StatusCheck {
  std::string path;  // default naming::StatusPath()
  bool json = false;
  std::chrono::milliseconds answer_limit = kStatusAnswerLimit;  // the running service's answer
  ClockPtr clock;  // the time the record is judged at; default: the system clock
};

// The record in the file at `path`; none when there is no file. An error when
// it cannot be read or is not a state record.
Result<std::optional<StatusRecord>> LoadStatusRecord(const std::string& path);

// Whether the process a record names is running: that pid exists, is not this
// process and runs a program of the record's file name. The text says why not.
std::pair<bool, std::string> ServiceProcessRunning(const StatusRecord& record);

int RunStatus(const StatusCheck& check, std::ostream& out, std::ostream& err);

}  // namespace ostra::agent
