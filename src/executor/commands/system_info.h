#pragma once

#include "executor/commands/command.h"

namespace ostra::executor::commands {

// "GET_SYSTEM_INFO": the system information record. It takes no parameters
// (any that are sent are ignored).
struct SystemInfoRequest {};

Result<SystemInfoRequest> ParseSystemInfo(const Json* params, const config::Config* config);
Result<OrderedJson> RunSystemInfo(const SystemInfoRequest& request, const DispatcherDeps& deps);

inline constexpr CommandEntry kSystemInfoCommand{
    .Action = "GET_SYSTEM_INFO",
    .Prepare = Prepare<SystemInfoRequest, ParseSystemInfo, RunSystemInfo>,
    .RunsUnaudited = true,
};

}  // namespace ostra::executor::commands
