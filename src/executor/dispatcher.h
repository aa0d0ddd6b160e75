#pragma once

#include <span>
#include <string_view>

#include "executor/commands/command.h"
#include "executor/outcome.h"
#include "protocol/protocol.h"

namespace ostra::executor {

class Dispatcher {
 public:
  explicit Dispatcher(DispatcherDeps deps);

  // Validates, routes and answers one command. Never fails: every outcome is
  // carried in the response (status, error, data; the envelope is left to
  // protocol::CompleteResponse). Safe to call from several threads at once.
  protocol::CommandResponse HandleCommand(const protocol::Command& command) const;
  // The same, with how the command ended (for counting).
  HandledCommand Handle(const protocol::Command& command) const;

  // The entry of `action` in the command table; null for an action the agent
  // does not run (names are matched exactly).
  static const CommandEntry* FindCommand(std::string_view action);
  // The command table: every action the agent runs (executor/commands/).
  static std::span<const CommandEntry> Commands();

 private:
  const DispatcherDeps deps_;
};

// Whether `action` may run for minutes (scripts, computer use): the predicate
// the service gives the session for its separate bound on such commands.
bool IsLongRunningCommand(std::string_view action);
// Whether the action's row lets it run without its "received" audit record.
bool MayRunWithoutAuditRecord(std::string_view action);

}  // namespace ostra::executor
