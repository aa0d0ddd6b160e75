#pragma once

// The service mode: audit log, credential wait with enrollment, then the
// service's components and the WebSocket session until SIGTERM or SIGINT.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "agent/command_pipeline.h"
#include "agent/options.h"
#include "client/enrollment.h"
#include "client/outbox.h"
#include "client/websocket_client.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/stop_token.h"
#include "config/config.h"
#include "diagnostics/device_state.h"
#include "executor/outcome.h"
#include "ipc/server.h"
#include "protocol/protocol.h"

namespace ostra::executor {
class Dispatcher;
class ShellExecutor;
class ScreenCapture;
}  // namespace ostra::executor

namespace ostra::platform {
class MetricsProvider;
}

namespace ostra::agent {

class StatusRecorder;

// What the credential wait is doing, for its observer.
enum class CredentialWaitEvent { kWaitingForToken, kEnrolling, kEnrollmentFailed, kCredentialsNotSaved };

// Collaborators of the credential wait; the defaults are the real ones.
struct CredentialWaitDeps {
  std::function<Result<client::EnrollmentResponse>(ostra::StopToken, const config::Config&)> register_device =
      [](ostra::StopToken ctx, const config::Config& c) { return client::RegisterDevice(std::move(ctx), c); };
  std::function<Result<config::ConfigPtr>(const std::string&)> load_config = config::LoadConfig;
  std::function<Status(const config::Config&, const std::string&)> save_config = config::SaveConfig;
  // Paces the passes.
  ClockPtr clock = SystemClock();
  // Ends the wait (between passes, or at once during the pause between them).
  ostra::StopToken stop;
  // Told at each pass what the wait does (with the failure's text after a
  // failed enrollment, or of the failed save after a successful one); may be
  // empty.
  std::function<void(CredentialWaitEvent, const config::Config&, const std::string& error)> observe;
};

inline constexpr std::chrono::seconds kCredentialRecheckInterval{30};
inline constexpr std::chrono::seconds kCredentialSaveRetryInterval{30};

// Credentials from enrollment that the first save did not write: the service
// keeps them in memory, works with them, and saves the record again every
// 30 s until a save succeeds (and once more when it stops), so the next start
// does not enroll the computer again.
class CredentialSaver {
 public:
  using SaveFn = std::function<Status(const config::Config&, const std::string&)>;
  // `observe` is told each outcome: the failure's text, or empty once saved.
  CredentialSaver(config::ConfigPtr config, std::string path, SaveFn save, ClockPtr clock,
                  std::function<void(const std::string& error)> observe);

  // Saves now. Ok when the record is saved (or was already).
  Status Save();
  bool Pending() const;
  int64_t Attempts() const;
  // Saves again every kCredentialSaveRetryInterval until a save succeeds or
  // `stop` is requested.
  void RetryUntilSaved(const ostra::StopToken& stop);

 private:
  config::ConfigPtr config_;
  std::string path_;
  SaveFn save_;
  ClockPtr clock_;
  std::function<void(const std::string&)> observe_;
  mutable std::mutex mu_;
  bool pending_ = true;
  int64_t attempts_ = 0;
};

// Returns once the returned record holds a device secret, enrolling whenever
// it holds only an enrollment token; re-reads the configuration every 30 s.
// Yields nullptr only when deps.stop is requested.
config::ConfigPtr waitForCredentials(config::ConfigPtr config, const std::string& configPath,
                                     const CredentialWaitDeps& deps = CredentialWaitDeps());

// A fresh load of the configuration, keeping the current instance identifier
// when the file has none; the current record when the load fails.
config::ConfigPtr reloadConfig(config::ConfigPtr current, const std::string& configPath,
                               const CredentialWaitDeps& deps = CredentialWaitDeps());

// Removes the temporary files that interrupted atomic writes left beside the
// configuration file, the state file and the staged program (logged).
void RemoveServiceLeftovers(const std::string& configPath);

// The first of: a termination signal (or a stop asked for the same way), or
// the end of the session task. Thread-safe.
class StopEvents {
 public:
  // A signal (SIGTERM, SIGINT) arrived; later ones are dropped.
  void Signal(int signo);
  // A signal also cancels `ctx` (at once when one is pending already).
  void CancelOnSignal(ostra::StopSource ctx);
  int PendingSignal();
  void SessionEnded(Status result);
  // Waits for the first event. Returns the signal number (0 when the session
  // ended first) and the session's result if it ended first.
  std::pair<int, std::optional<Status>> Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  ostra::StopSource cancel_on_signal_{ostra::kNoStopState};
  int signal_ = 0;
  std::optional<Status> session_result_;
};

// What platformRun takes from outside; the defaults are the production set.
struct ServiceOptions {
  // Builds the WebSocket client; null: the production client on the
  // process-wide task runner.
  std::function<client::WebSocketClientPtr(config::ConfigPtr, client::WebSocketOptions)> make_client;
  // Where the IPC server listens.
  ipc::ServerOptions ipc;
  // Receive SIGTERM and SIGINT (blocked from then on in the calling thread and
  // the threads it starts).
  bool handle_signals = true;
  // Where the run's stop events go (a test calls Signal on it to stop the
  // run as SIGTERM does); null: platformRun makes its own.
  std::shared_ptr<StopEvents> events;
  // How long the scripts' process groups get between SIGTERM and SIGKILL.
  std::chrono::milliseconds script_stop_grace{3000};
  // Told what the service does, for --status (null: nobody is).
  std::shared_ptr<StatusRecorder> status;
  // Where answers wait until the cloud has them (empty: in memory only).
  std::string outbox_path;
  // The dispatcher's collaborators; null (unset): the production ones.
  std::shared_ptr<executor::ShellExecutor> shell;
  std::shared_ptr<executor::ScreenCapture> screen_capture;
  std::shared_ptr<platform::MetricsProvider> metrics;
  std::optional<diagnostics::ProbeTargets> probe_targets;
};

// The service's parts, built and not yet started.
struct ServiceParts {
  config::ConfigPtr config;
  std::shared_ptr<StatusRecorder> status;  // may be null
  std::shared_ptr<ipc::Server> ipc_server;
  std::shared_ptr<executor::Dispatcher> dispatcher;
  // Every command's path: the session's handler and its refusal hook.
  std::shared_ptr<CommandPipeline> pipeline;
  client::WebSocketClientPtr client;
  std::shared_ptr<client::Outbox> outbox;  // the client's; made durable at stop
  std::chrono::milliseconds script_stop_grace{3000};
};

// Builds the rate limiter, the validator, the IPC server, the computer-use
// relay, the dispatcher with its collaborators, the command pipeline and the
// WebSocket client, in this order; starts nothing.
ServiceParts BuildServiceParts(const config::ConfigPtr& config, const ServiceOptions& options = ServiceOptions());

// Starts the IPC server, connects, and runs until a signal (no error) or a
// fatal session error. Every way out takes the same shutdown path: the
// session closed, the IPC server stopped, the scripts' process groups ended
// and the audit log closed. An IPC server that does not start is recorded as
// a degradation in the state record.
Status RunServiceParts(const ServiceParts& parts, const std::shared_ptr<StopEvents>& events);

// Logs the start, receives the signals (options.handle_signals), builds the
// parts and runs them.
Status platformRun(const config::ConfigPtr& config, const Flags& flags,
                   const ServiceOptions& options = ServiceOptions());

}  // namespace ostra::agent
