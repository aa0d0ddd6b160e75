#pragma once

#include <string>

#include "executor/commands/command.h"

namespace ostra::executor::commands {

// "CLEAN_CACHE": removes old files from the cache directories. "cache_type"
// is only echoed in the answer.
struct CleanCacheRequest {
  std::string cache_type;  // "" when absent or not text
};

Result<CleanCacheRequest> ParseCleanCache(const Json* params, const config::Config* config);
Result<OrderedJson> RunCleanCache(const CleanCacheRequest& request, const DispatcherDeps& deps);

inline constexpr CommandEntry kCleanCacheCommand{
    .Action = "CLEAN_CACHE",
    .Prepare = Prepare<CleanCacheRequest, ParseCleanCache, RunCleanCache>,
    .RunsUnaudited = true,
};

}  // namespace ostra::executor::commands
