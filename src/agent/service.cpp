#include "agent/service.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/modes.h"
#include "agent/presence.h"
#include "agent/startup.h"
#include "agent/status.h"
#include "client/cloud_proxy.h"
#include "client/websocket_client.h"
#include "common/atomic_file.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/signal_waiter.h"
#include "common/stop_token.h"
#include "common/task_runner.h"
#include "common/text.h"
#include "diagnostics/device_state.h"
#include "executor/computeruse/ipc_executor.h"
#include "executor/dispatcher.h"
#include "executor/screen_capture.h"
#include "executor/shell_executor.h"
#include "ipc/server.h"
#include "logger/logger.h"
#include "naming/naming.h"
#include "platform/metrics.h"
#include "security/audit.h"
#include "security/rate_limiter.h"
#include "security/validator.h"

namespace ostra::agent {

namespace {

std::string IntervalText(std::chrono::seconds d) { return DurationText(d); }

}  // namespace

void StopEvents::Signal(int signo) {
  ostra::StopSource cancel{ostra::kNoStopState};
  {
    std::lock_guard lock(mu_);
    if (signal_ != 0) return;  // one pending signal; later ones are dropped
    signal_ = signo;
    cancel = cancel_on_signal_;
  }
  cv_.notify_all();
  cancel.request_stop();  // ends a dial or back-off in progress at once
}

void StopEvents::CancelOnSignal(ostra::StopSource ctx) {
  bool pending = false;
  {
    std::lock_guard lock(mu_);
    cancel_on_signal_ = ctx;
    pending = signal_ != 0;
  }
  if (pending) ctx.request_stop();
}

int StopEvents::PendingSignal() {
  std::lock_guard lock(mu_);
  return signal_;
}

void StopEvents::SessionEnded(Status result) {
  {
    std::lock_guard lock(mu_);
    if (session_result_) return;
    session_result_ = std::move(result);
  }
  cv_.notify_all();
}

std::pair<int, std::optional<Status>> StopEvents::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return signal_ != 0 || session_result_.has_value(); });
  if (signal_ != 0) return {signal_, std::nullopt};
  return {0, session_result_};
}

config::ConfigPtr reloadConfig(config::ConfigPtr current, const std::string& configPath,
                               const CredentialWaitDeps& deps) {
  auto loaded = deps.load_config(configPath);
  if (!loaded) {
    logger::Warn("Failed to re-read config during idle poll: {}", loaded.error());
    return current;
  }
  config::ConfigPtr next = *loaded;
  if (next->Agent.InstanceID.empty() && current) next->Agent.InstanceID = current->Agent.InstanceID;
  return next;
}

config::ConfigPtr waitForCredentials(config::ConfigPtr config, const std::string& configPath,
                                     const CredentialWaitDeps& deps) {
  const std::string interval = IntervalText(kCredentialRecheckInterval);
  bool announced = false;
  for (;;) {
    bool enrollment_failed = false;
    if (!config->CloudService.EnrollmentToken.empty() && config->CloudService.DeviceSecret.empty()) {
      logger::Info("Enrollment token found, performing device enrollment...");
      if (deps.observe) deps.observe(CredentialWaitEvent::kEnrolling, *config, "");
      auto enrolled = deps.register_device(ostra::StopToken{}, *config);
      if (!enrolled) {
        logger::Error("Enrollment failed (will retry in {}): {}", interval, enrolled.error());
        if (deps.observe) deps.observe(CredentialWaitEvent::kEnrollmentFailed, *config, enrolled.error().message);
        enrollment_failed = true;
      } else {
        config->Agent.DeviceID = enrolled->DeviceID;
        config->CloudService.DeviceSecret = enrolled->DeviceSecret;
        config->CloudService.TenantUuid = enrolled->TenantUuid;
        if (auto saved = deps.save_config(*config, configPath); !saved) {
          logger::Warn("Failed to save config after enrollment: {}", saved.error());
          if (deps.observe) deps.observe(CredentialWaitEvent::kCredentialsNotSaved, *config, saved.error().message);
        } else {
          logger::Info("Config updated with device ID, secret, and tenant UUID");
        }
      }
    }
    if (!enrollment_failed) {
      if (!config->CloudService.DeviceSecret.empty()) return config;
      if (deps.observe) deps.observe(CredentialWaitEvent::kWaitingForToken, *config, "");
      if (!announced) {
        logger::Info(
            "Waiting for enrollment configuration (managed preferences, environment, or {}) — re-checking every {}",
            naming::ConfigPath(), interval);
        announced = true;
      }
    }
    if (!(deps.clock ? deps.clock : SystemClock())->SleepFor(kCredentialRecheckInterval, deps.stop)) return nullptr;
    config = reloadConfig(config, configPath, deps);
  }
}

CredentialSaver::CredentialSaver(config::ConfigPtr config, std::string path, SaveFn save, ClockPtr clock,
                                 std::function<void(const std::string& error)> observe)
    : config_(std::move(config)),
      path_(std::move(path)),
      save_(std::move(save)),
      clock_(clock ? std::move(clock) : SystemClock()),
      observe_(std::move(observe)) {}

Status CredentialSaver::Save() {
  std::lock_guard lock(mu_);
  if (!pending_) return Ok();
  ++attempts_;
  Status saved = save_ ? save_(*config_, path_) : Fail("no way to save the configuration");
  if (saved) {
    pending_ = false;
    logger::Info("Config updated with device ID, secret, and tenant UUID (saved on attempt {})", attempts_);
  } else {
    logger::Warn("Failed to save config after enrollment (retrying every {}): {}",
                 IntervalText(kCredentialSaveRetryInterval), saved.error());
  }
  if (observe_) observe_(saved ? std::string() : saved.error().message);
  return saved;
}

bool CredentialSaver::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

int64_t CredentialSaver::Attempts() const {
  std::lock_guard lock(mu_);
  return attempts_;
}

void CredentialSaver::RetryUntilSaved(const ostra::StopToken& stop) {
  while (Pending()) {
    if (!clock_->SleepFor(kCredentialSaveRetryInterval, stop)) return;
    (void)Save();
  }
}

void RemoveServiceLeftovers(const std::string& configPath) {
  const std::string config_path = configPath.empty() ? naming::ConfigPath() : configPath;
  auto report = [](const LeftoverCleanup& cleanup) {
    for (const auto& name : cleanup.removed)
      logger::Info("Removed a temporary file left by an interrupted write: {}", name);
    for (const auto& problem : cleanup.problems) logger::Warn("Cannot remove a leftover temporary file: {}", problem);
  };
  // The install directory: the configuration, the state file, the staged
  // program and the outbox's compaction.
  const std::string install = naming::InstallDir();
  report(RemoveAtomicWriteLeftovers(install, {BaseOf(naming::ConfigPath()), BaseOf(naming::StatusPath()),
                                              naming::BinaryName(), BaseOf(naming::OutboxPath())}));
  if (DirOf(config_path) != install) {
    report(RemoveAtomicWriteLeftovers(DirOf(config_path), {BaseOf(config_path)}));
  }
}

ServiceParts BuildServiceParts(const config::ConfigPtr& config, const ServiceOptions& options) {
  ServiceParts parts;
  parts.config = config;
  parts.status = options.status;
  parts.script_stop_grace = options.script_stop_grace;
  const std::shared_ptr<StatusRecorder>& status = parts.status;

  auto rate_limiter = security::NewRateLimiter(config->Security.RateLimitRPS);
  auto validator = security::NewValidator(config, rate_limiter);
  ipc::ServerOptions ipc_options = options.ipc;
  if (status)
    ipc_options.on_sessions_changed = [status](std::vector<std::string> names) {
      status->SetUserSessions(std::move(names));
    };
  parts.ipc_server = std::make_shared<ipc::Server>(nullptr, std::move(ipc_options));
  auto computer_use = executor::computeruse::NewExecutor(parts.ipc_server);
  executor::DispatcherDeps dispatch;
  dispatch.validator = validator;
  dispatch.computer_use_exec = computer_use;
  dispatch.shell = options.shell ? options.shell : std::make_shared<executor::BashShellExecutor>();
  dispatch.screen_capture =
      options.screen_capture ? options.screen_capture : std::make_shared<executor::ServiceScreenCapture>();
  dispatch.diagnostics.provider = options.metrics ? options.metrics : platform::DefaultMetricsProvider();
  if (options.probe_targets) {
    dispatch.diagnostics.targets = *options.probe_targets;
  } else {
    dispatch.diagnostics.targets = diagnostics::DefaultProbeTargets();
    dispatch.diagnostics.targets.proxy = client::ProxySettingOf(*config);
  }
  parts.dispatcher = std::make_shared<executor::Dispatcher>(std::move(dispatch));
  parts.pipeline = std::make_shared<CommandPipeline>(CommandPipelineDeps{parts.dispatcher, config, status});

  client::WebSocketOptions session_options;
  session_options.is_long_running = executor::IsLongRunningCommand;
  session_options.on_refused = [pipeline = parts.pipeline](const protocol::Command& command,
                                                           const protocol::CommandResponse& response) {
    pipeline->Refused(command, response);
  };
  session_options.events = SessionEventsFor(status);
  // Audit records that wait in memory (the log could not be written) are
  // written at the next heartbeat that finds the log writable again.
  session_options.events.ping_sent = [ping = session_options.events.ping_sent] {
    if (ping) ping();
    security::FlushAuditBacklog();
  };
  session_options.outbox = client::OpenOutbox(options.outbox_path);
  parts.outbox = session_options.outbox;
  parts.client = options.make_client ? options.make_client(config, session_options)
                                     : client::NewWebSocketClient(config, session_options, TaskRunner::Shared());
  return parts;
}

Status RunServiceParts(const ServiceParts& parts, const std::shared_ptr<StopEvents>& stop_events) {
  StopEvents& events = *stop_events;
  const config::ConfigPtr& config = parts.config;
  const std::shared_ptr<StatusRecorder>& status = parts.status;
  const client::WebSocketClientPtr& client = parts.client;
  ostra::StopSource ctx;
  events.CancelOnSignal(ctx);
  ResumeStartingProcessGroups();  // this run's children may start, whatever an earlier run ended

  // A server that does not start only disables the features that go through a
  // user-session helper; the state record says so.
  bool ipc_started = false;
  if (auto started = parts.ipc_server->Start(); !started) {
    logger::Warn("Failed to start IPC server (computer use disabled): {}", started.error());
    if (status) status->SetDegraded(kDegradedIpcServer, started.error().message);
  } else {
    ipc_started = true;
    logger::Info("IPC server started for computer use");
  }

  // The one way out, whatever ended the run (a signal, a session error, a
  // failed first connection): every task cancelled, the session closed once it
  // was connected, the IPC server stopped, the scripts' process groups ended
  // (they run in groups of their own, out of reach of a stop aimed at the
  // service's group), the presence loop given a moment to finish, the
  // outbox made durable and the audit log closed.
  bool connected = false;
  std::shared_ptr<UserChecking> presence;
  auto shut_down = [&] {
    ctx.request_stop();
    // A link the session already lost has nothing left to close.
    if (connected) {
      if (auto closed = client->Close(); !closed) logger::Debug("Closing the session at shutdown: {}", closed.error());
    }
    if (ipc_started) parts.ipc_server->Stop();
    EndStartedProcessGroups(parts.script_stop_grace);
    if (presence) presence->WaitStopped(kPresenceStopWait);
    // Answers kept in the last moments (the scripts just ended among them)
    // are on disk before the process goes.
    if (parts.outbox) parts.outbox->Commit();
    security::CloseAuditLogger();
  };

  if (status) {
    status->SetIdentity(*config);
    status->SetState(ServiceState::kConnecting);
  }
  if (auto dialed = client->Connect(ctx.get_token()); !dialed) {
    if (int signo = events.PendingSignal(); signo != 0) {
      logger::Info("Received signal {}, shutting down...", SignalDescription(signo));
      logger::Info("Ostra Device Agent stopped");
      shut_down();
      return Ok();
    }
    logger::Error("Failed to connect WebSocket: {}", dialed.error());
    shut_down();
    return FailWrap("WebSocket connection failed", dialed.error());
  }
  connected = true;

  presence = UserChecking::Start(ctx.get_token(), client, config);

  // The session task (not waited for: it sees the cancellation).
  std::thread([client, pipeline = parts.pipeline, events = stop_events, token = ctx.get_token()] {
    events->SessionEnded(
        client->Start(token, [pipeline](const protocol::Command& command) { return pipeline->Handle(command); }));
  }).detach();

  auto [signo, session_result] = events.Wait();
  if (signo != 0) {
    logger::Info("Received signal {}, shutting down...", SignalDescription(signo));
  } else if (session_result && !*session_result) {
    logger::Error("Service error: {}", session_result->error());
    shut_down();
    return std::unexpected(session_result->error());
  }

  logger::Info("Ostra Device Agent stopped");
  shut_down();
  return Ok();
}

Status platformRun(const config::ConfigPtr& config, const Flags&, const ServiceOptions& options) {
  logger::Info("Ostra Device Agent starting on macOS (version {})", kVersion);
  logger::Info("Device ID: {}", ClipForLog(config->Agent.DeviceID));
  logger::Info("Base URL: {}", ClipForLog(config->CloudService.BaseURL));

  // Signals are taken before anything starts a thread: every thread started
  // from here on has them blocked.
  std::shared_ptr<StopEvents> events = options.events ? options.events : std::make_shared<StopEvents>();
  if (options.handle_signals) StartSignalWaiter({SIGTERM, SIGINT}, [events](int signo) { events->Signal(signo); });
  const ServiceParts parts = BuildServiceParts(config, options);
  return RunServiceParts(parts, events);
}

Status RunService(config::ConfigPtr config, const std::string& configPath, const Flags& flags) {
  RemoveServiceLeftovers(configPath);
  // The state record for --status; the service runs without it when it
  // cannot be written (logged once, tried again).
  auto status = std::make_shared<StatusRecorder>(NewServiceRecord(*config), ServiceStatusOptions());
  security::AuditOptions audit_options;
  audit_options.on_change = [status](const security::AuditHealth& health) {
    status->SetAuditHealth(health);
    // The log opens by itself once it can (tried at every record).
    if (health.configured && !health.failing) status->SetDegraded(kDegradedAuditLog, "");
  };
  if (auto audit = security::InitAuditLogger(std::move(audit_options)); !audit) {
    logger::Warn("Failed to initialize audit logger: {}", audit.error());
    status->SetDegraded(kDegradedAuditLog, audit.error().message);
  }
  CredentialWaitDeps deps;
  std::string unsaved;  // why the credentials from enrollment are not saved
  deps.observe = [status, &unsaved, clock = deps.clock](CredentialWaitEvent event, const config::Config& c,
                                                        const std::string& error) {
    if (event == CredentialWaitEvent::kCredentialsNotSaved) {
      unsaved = error;
      status->SetCredentialsUnsaved(error);
      return;
    }
    status->SetIdentity(c);
    const int64_t next = UnixSeconds(*clock) + kCredentialRecheckInterval.count();
    if (event == CredentialWaitEvent::kWaitingForToken) status->SetState(ServiceState::kWaitingForToken, "", next);
    if (event == CredentialWaitEvent::kEnrolling) status->SetState(ServiceState::kEnrolling);
    if (event == CredentialWaitEvent::kEnrollmentFailed) status->SetState(ServiceState::kEnrolling, error, next);
  };
  config = waitForCredentials(config, configPath, deps);
  // Credentials that could not be saved are saved again while the service
  // runs with them, and once more at its end.
  std::unique_ptr<CredentialSaver> saver;
  ostra::JThread retry;
  if (!unsaved.empty()) {
    saver =
        std::make_unique<CredentialSaver>(config, configPath, deps.save_config, SystemClock(),
                                          [status](const std::string& error) { status->SetCredentialsUnsaved(error); });
    retry = ostra::JThread([s = saver.get()](const ostra::StopToken& stop) {
      // Signals are for the service's own waiter.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      s->RetryUntilSaved(stop);
    });
  }
  // platformRun closes the audit log on every way out.
  ServiceOptions options;
  options.status = status;
  options.outbox_path = naming::OutboxPath();
  auto run = platformRun(config, flags, options);
  if (saver) {
    retry.request_stop();
    retry.join();
    if (saver->Pending()) (void)saver->Save();
  }
  status->SetState(ServiceState::kStopped, run ? std::string() : run.error().message);
  status->Finish();
  return run;
}

}  // namespace ostra::agent
