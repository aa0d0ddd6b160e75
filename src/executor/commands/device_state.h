#pragma once

#include <string>
#include <vector>

#include "executor/commands/command.h"

namespace ostra::executor::commands {

// "DEVICE_STATE_DIAGNOSTICS": the scored device health check.
struct DeviceStateRequest {
  // The text items of "checks", in order; no list (or none of them text)
  // runs every check.
  std::vector<std::string> checks;
};

Result<DeviceStateRequest> ParseDeviceState(const Json* params, const config::Config* config);
Result<OrderedJson> RunDeviceState(const DeviceStateRequest& request, const DispatcherDeps& deps);

inline constexpr CommandEntry kDeviceStateCommand{
    .Action = "DEVICE_STATE_DIAGNOSTICS",
    .Prepare = Prepare<DeviceStateRequest, ParseDeviceState, RunDeviceState>,
    .RunsUnaudited = true,
};

}  // namespace ostra::executor::commands
