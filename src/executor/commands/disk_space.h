#pragma once

#include <string>

#include "executor/commands/command.h"

namespace ostra::executor::commands {

// "DIAGNOSTIC_DISK_SPACE": the usage of one volume against a threshold.
struct DiskSpaceRequest {
  std::string drive = "/";  // "/" when "drive" is absent or empty
  double threshold_mb = 0;  // 0 when absent
};

// Refuses a drive longer than 256 characters or one that contains "..".
Result<DiskSpaceRequest> ParseDiskSpace(const Json* params, const config::Config* config);
Result<OrderedJson> RunDiskSpace(const DiskSpaceRequest& request, const DispatcherDeps& deps);

inline constexpr CommandEntry kDiskSpaceCommand{
    .Action = "DIAGNOSTIC_DISK_SPACE",
    .Prepare = Prepare<DiskSpaceRequest, ParseDiskSpace, RunDiskSpace>,
    .RunsUnaudited = true,
};

}  // namespace ostra::executor::commands
