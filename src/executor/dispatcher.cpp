#include "executor/dispatcher.h"

#include <exception>

#include "common/text.h"
#include "executor/commands/clean_cache.h"
#include "executor/commands/computer_use.h"
#include "executor/commands/custom_script.h"
#include "executor/commands/device_state.h"
#include "executor/commands/disk_space.h"
#include "executor/commands/screenshot.h"
#include "executor/commands/system_info.h"
#include "logger/logger.h"

namespace ostra::executor {

namespace {

// Every action the agent runs, one entry each; nothing else lists actions.
// clang-format off
constexpr CommandEntry kCommands[] = {
    commands::kDiskSpaceCommand,
    commands::kSystemInfoCommand,
    commands::kCleanCacheCommand,
    commands::kDeviceStateCommand,
    commands::kCustomPowerShellCommand,
    commands::kCustomShellCommand,
    commands::kScreenshotCommand,
    commands::kComputerUseCommand,
};
// clang-format on

}  // namespace

// Scans the rows in order. The result points into the static table, so it stays valid after the
// call and must not be freed.
const CommandEntry* Dispatcher::FindCommand(std::string_view action) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.Action == action) return &entry;
  }
  return nullptr;
}

std::span<const CommandEntry> Dispatcher::Commands() { return kCommands; }

// An action that is not in the table counts as quick.
bool IsLongRunningCommand(std::string_view action) {
  const CommandEntry* entry = Dispatcher::FindCommand(action);
  return entry != nullptr && entry->LongRunning;
}

bool MayRunWithoutAuditRecord(std::string_view action) {
  const CommandEntry* entry = Dispatcher::FindCommand(action);
  return entry != nullptr && entry->RunsUnaudited;
}

Dispatcher::Dispatcher(DispatcherDeps deps) : deps_(std::move(deps)) {}

protocol::CommandResponse Dispatcher::HandleCommand(const protocol::Command& command) const {
  return Handle(command).response;
}

HandledCommand Dispatcher::Handle(const protocol::Command& command) const {
  logger::Info("Handling command: ID={}, Type={}, Action={}", ClipForLog(command.ID), ClipForLog(command.Type),
               ClipForLog(command.Action));

  // The answer carries the outcome; its envelope (correlation id, type, time
  // stamp) is filled in by protocol::CompleteResponse where the session
  // completes every answer.
  HandledCommand handled;
  protocol::CommandResponse& response = handled.response;

  auto fail = [&](CommandOutcome outcome, std::string reason, std::string_view prefix = {}) {
    response.Status = "ERROR";
    response.Error = std::string(prefix) + reason;
    response.Data = nullptr;
    handled.outcome = outcome;
    handled.reason = std::move(reason);
    return std::move(handled);
  };

  // The action's rules run last among the validator's; passing them leaves
  // the command bound to its typed request.
  const CommandEntry* entry = FindCommand(command.Action);
  PreparedCommand prepared;
  security::ArgumentRule rule;
  if (entry != nullptr) {
    rule = [&](const Json* params, const config::Config* config) -> Status {
      Result<PreparedCommand> ready = entry->Prepare(params, config);
      if (!ready) return std::unexpected(ready.error());
      prepared = std::move(*ready);
      return Ok();
    };
  }
  Status valid = deps_.validator ? deps_.validator->ValidateCommand(command, rule) : Fail("validator not available");
  if (!valid) {
    logger::Error("Command validation failed: {}", ClipForLog(valid.error().message));
    return fail(valid.error().Is(ErrorCode::kRateLimited) ? CommandOutcome::kRefusedByRateLimit
                                                          : CommandOutcome::kRefusedByPolicy,
                valid.error().message, "validation failed: ");
  }

  Result<OrderedJson> outcome = Fail("");
  try {
    // A validator that passes a command has run its action's rules.
    outcome = prepared ? prepared(deps_) : Failf("unknown API action: {}", command.Action);
  } catch (const std::exception& e) {
    // Nothing a handler calls should throw; if it does, the command fails
    // instead of the task.
    outcome = Failf("internal error: {}", e.what());
  }

  if (!outcome) {
    logger::Error("Command execution failed: {}", ClipForLog(outcome.error().message));
    return fail(CommandOutcome::kFailed, outcome.error().message);
  }
  logger::Info("Command executed successfully: ID={}", ClipForLog(command.ID));
  response.Status = "SUCCESS";
  response.Data = std::move(*outcome);
  handled.outcome = CommandOutcome::kSucceeded;
  return handled;
}

}  // namespace ostra::executor
