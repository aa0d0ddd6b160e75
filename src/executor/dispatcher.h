#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "diagnostics/device_state.h"
#include "executor/cache_cleaning.h"
#include "executor/computeruse/executor.h"
#include "executor/outcome.h"
#include "executor/shell.h"
#include "protocol/protocol.h"
#include "security/validator.h"

namespace ostra::executor {

struct DispatcherDeps {
  std::shared_ptr<security::Validator> validator;            // required
  std::shared_ptr<computeruse::Executor> computer_use_exec;  // may be null
  std::shared_ptr<ShellExecutor> shell;                      // may be null
  std::shared_ptr<ScreenCapture> screen_capture;             // may be null
  diagnostics::DiagnosticsOptions diagnostics;               // Provider required
  CacheDirs cache_dirs;
  // Its wall time stamps responses to commands that carry no timestamp.
  ClockPtr clock = SystemClock();
};

class Dispatcher;

// One row per command the agent runs: its action name, the rules its
// arguments must pass before it runs, its handler, and whether it may run for
// minutes (the session bounds those apart from quick ones). This table is the
// only list of actions: adding a command is adding a row here and its handler.
struct CommandEntry {
  std::string_view Action;
  security::ArgumentRule Validate;
  Result<OrderedJson> (Dispatcher::*Handle)(const Json* params) const;
  bool LongRunning = false;
  // Runs even when its arrival cannot be written to the audit log (its records
  // then wait in memory): the built-in reports and cache cleaning. Scripts and
  // what is relayed to a user's session never run unaudited.
  bool RunsUnaudited = false;
};

class Dispatcher {
 public:
  explicit Dispatcher(DispatcherDeps deps);

  // Validates, routes and answers one command. Never fails: every outcome is
  // carried in the response. Safe to call from several threads at once.
  protocol::CommandResponse HandleCommand(const protocol::Command& command) const;
  // The same, with how the command ended (for counting).
  HandledCommand Handle(const protocol::Command& command) const;

  // The row of `action` in the command table; null for an action the agent
  // does not run (names are matched exactly).
  static const CommandEntry* FindCommand(std::string_view action);
  // The command table, in the order of its rows.
  static const std::array<CommandEntry, 8>& Commands();

 private:
  static const std::array<CommandEntry, 8> kCommands;

  Result<OrderedJson> handleDiskSpaceDiagnostic(const Json* params) const;
  Result<OrderedJson> handleSystemInfo(const Json* params) const;
  Result<OrderedJson> handleCleanCache(const Json* params) const;
  Result<OrderedJson> handleDeviceStateDiagnostics(const Json* params) const;
  Result<OrderedJson> handleCustomScript(const Json* params) const;
  Result<CustomScriptResult> runCustomScript(const Json* params) const;
  Result<CustomScriptResult> executeScriptViaIPC(const ScriptRequest& request) const;
  Result<OrderedJson> handleCaptureScreenshot(const Json* params) const;
  Result<OrderedJson> handleComputerUse(const Json* params) const;
  Result<computeruse::ActionResult> runComputerUse(const Json* params) const;

  const DispatcherDeps deps_;
};

// Whether `action` may run for minutes (scripts, computer use): the predicate
// the service gives the session for its separate bound on such commands.
bool IsLongRunningCommand(std::string_view action);
// Whether the action's row lets it run without its "received" audit record.
bool MayRunWithoutAuditRecord(std::string_view action);

}  // namespace ostra::executor
