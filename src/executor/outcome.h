#pragma once

#include <string>

#include "protocol/protocol.h"

namespace ostra::executor {

// How a command ended: it ran and succeeded or failed, or it was refused
// before it ran, by the validation rules or by a bound on how many commands
// may run (the rate limit, the agent being busy).
enum class CommandOutcome { kSucceeded, kFailed, kRefusedByPolicy, kRefusedByRateLimit };

// A command's answer together with how it ended. `reason` is why it failed
// or was refused, as the component that decided put it (the answer's error
// text may carry a prefix); empty on success.
struct HandledCommand {
  protocol::CommandResponse response;
  CommandOutcome outcome = CommandOutcome::kFailed;
  std::string reason;
};

}  // namespace ostra::executor
