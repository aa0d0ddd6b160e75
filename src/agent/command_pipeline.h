#pragma once

// The one path every cloud command takes through the service, whether it runs
// or the session refuses it: its "received" audit record, the decision (the
// dispatcher's outcome, or the session's refusal), the audit record of that
// outcome, and the state record's counts. The answer goes back to the
// session, which completes it (protocol::CompleteResponse) and sends it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "config/config.h"
#include "executor/outcome.h"
#include "protocol/protocol.h"

namespace ostra::executor {
class Dispatcher;
}

namespace ostra::agent {

class StatusRecorder;

struct CommandPipelineDeps {
  std::shared_ptr<const executor::Dispatcher> dispatcher;  // required
  // Its agent.device_id goes into every audit record; required.
  config::ConfigPtr config;
  // Counts the commands for --status; may be null.
  std::shared_ptr<StatusRecorder> status;
};

class CommandPipeline {
 public:
  explicit CommandPipeline(CommandPipelineDeps deps);

  // A command the session hands over (the session's command handler): audited
  // on arrival, dispatched unless it may not run without that record, audited
  // with its outcome and counted. Returns the answer for the session to
  // complete. Safe to call from several threads at once.
  protocol::CommandResponse Handle(const protocol::Command& command) const;
  // The same with how the command ended (for tests and counting).
  executor::HandledCommand Run(const protocol::Command& command) const;

  // A command the session refused without handing it over (a bound on
  // commands running or waiting), with the ERROR answer it got: audited and
  // counted as refused by the rate limit, the same way as the others.
  void Refused(const protocol::Command& command, const protocol::CommandResponse& response) const;

 private:
  // How a command ended, with the error its outcome record carries (none:
  // the record has the answer's status alone).
  struct Decision {
    executor::HandledCommand handled;
    std::optional<Error> audited_error;
  };
  // The path: counted and audited as received, decided (`decide` is told
  // whether the "received" record reached the log), audited with the
  // outcome, counted by it.
  executor::HandledCommand Process(const protocol::Command& command,
                                   const std::function<Decision(const Status& received)>& decide) const;

  CommandPipelineDeps deps_;
};

}  // namespace ostra::agent
