#include "agent/command_pipeline.h"

#include <utility>

#include "agent/status.h"
#include "common/text.h"
#include "executor/dispatcher.h"
#include "logger/logger.h"
#include "security/audit.h"

namespace ostra::agent {

CommandPipeline::CommandPipeline(CommandPipelineDeps deps) : deps_(std::move(deps)) {}

executor::HandledCommand CommandPipeline::Process(const protocol::Command& command,
                                                  const std::function<Decision(const Status& received)>& decide) const {
  const std::string& device_id = deps_.config->Agent.DeviceID;
  if (deps_.status) deps_.status->CommandReceived(command);
  const Status received = security::RecordCommand(command, "received", std::nullopt, device_id);
  Decision decision = decide(received);
  security::LogCommand(command,
                       decision.audited_error ? std::string("error") : ToLower(decision.handled.response.Status),
                       decision.audited_error, device_id);
  if (deps_.status) {
    deps_.status->CommandFinished(command, decision.handled.outcome, decision.handled.reason);
  }
  return std::move(decision.handled);
}

executor::HandledCommand CommandPipeline::Run(const protocol::Command& command) const {
  return Process(command, [&](const Status& received) {
    Decision decision;
    if (!received && !executor::MayRunWithoutAuditRecord(command.Action)) {
      // No script runs without its audit record: it is answered, and both its
      // records wait in memory for the log to take them.
      executor::HandledCommand& refused = decision.handled;
      refused.response.Status = "ERROR";
      refused.response.Error = received.error().message;
      refused.outcome = executor::CommandOutcome::kFailed;
      refused.reason = received.error().message;
      logger::Error("Command not run: ID={}, Action={}: {}", ClipForLog(command.ID), ClipForLog(command.Action),
                    refused.reason);
      decision.audited_error = Error(refused.reason);
      return decision;
    }
    decision.handled = deps_.dispatcher->Handle(command);
    return decision;
  });
}

protocol::CommandResponse CommandPipeline::Handle(const protocol::Command& command) const {
  return Run(command).response;
}

void CommandPipeline::Refused(const protocol::Command& command, const protocol::CommandResponse& response) const {
  (void)Process(command, [&](const Status&) {
    // The session refuses only when too many commands run or wait already.
    Decision decision;
    decision.handled.response = response;
    decision.handled.outcome = executor::CommandOutcome::kRefusedByRateLimit;
    decision.handled.reason = response.Error;
    return decision;
  });
}

}  // namespace ostra::agent
