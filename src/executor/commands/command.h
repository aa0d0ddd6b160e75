#pragma once

// One cloud action as the dispatcher runs it. Each action lives in a file of
// its own in this directory: a typed request, the parser that checks the
// parameter map and reads it into the request (the action's argument rules,
// with the messages the cloud sees), the handler that carries the request
// out, and the entry that names the action. The dispatcher's table lists the
// entries; see docs/architecture.md, "Adding a command".

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "config/config.h"
#include "diagnostics/device_state.h"
#include "executor/cache_cleaning.h"
#include "executor/computeruse/executor.h"
#include "executor/shell.h"
#include "security/validator.h"

namespace ostra::executor {

struct DispatcherDeps {
  std::shared_ptr<security::Validator> validator;            // required
  std::shared_ptr<computeruse::Executor> computer_use_exec;  // may be null
  std::shared_ptr<ShellExecutor> shell;                      // may be null
  std::shared_ptr<ScreenCapture> screen_capture;             // may be null
  diagnostics::DiagnosticsOptions diagnostics;               // Provider required
  CacheDirs cache_dirs;
};

// A command whose parameters passed its rules, bound to its typed request:
// running it carries the command out.
using PreparedCommand = std::function<Result<OrderedJson>(const DispatcherDeps& deps)>;

// One action the agent runs: its name, how its parameter map becomes a
// prepared command (the argument rules; the error is the refusal's message),
// whether it may run for minutes (the session bounds those apart from quick
// ones), and whether it runs even when its arrival cannot be written to the
// audit log (its records then wait in memory): the built-in reports and cache
// cleaning. Scripts and what is relayed to a user's session never run
// unaudited. `config` is the agent's configuration (may be null).
struct CommandEntry {
  std::string_view Action;
  Result<PreparedCommand> (*Prepare)(const Json* params, const config::Config* config) = nullptr;
  bool LongRunning = false;
  bool RunsUnaudited = false;
};

namespace commands {

// The prepare step of an entry from a command's parser and handler: the
// parameters are read once, into the request the handler gets.
template <class Request, Result<Request> (*Parse)(const Json*, const config::Config*),
          Result<OrderedJson> (*Run)(const Request&, const DispatcherDeps&)>
Result<PreparedCommand> Prepare(const Json* params, const config::Config* config) {
  Result<Request> request = Parse(params, config);
  if (!request) return std::unexpected(request.error());
  return PreparedCommand([request = std::move(*request)](const DispatcherDeps& deps) { return Run(request, deps); });
}

// Rules and readings several actions share.

// A "target_user_upn" that is present and not empty names a user as
// user@domain or domain\user.
Status CheckTargetUPN(const Json* params);
// Integer time-out from a number parameter: truncated when positive, the
// default otherwise, then capped.
int64_t TruncatedOr(std::optional<double> value, int64_t fallback, int64_t cap);

}  // namespace commands
}  // namespace ostra::executor
