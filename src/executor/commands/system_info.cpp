#include "executor/commands/system_info.h"

#include "diagnostics/system_info.h"

namespace ostra::executor::commands {

Result<SystemInfoRequest> ParseSystemInfo(const Json*, const config::Config*) { return SystemInfoRequest{}; }

Result<OrderedJson> RunSystemInfo(const SystemInfoRequest&, const DispatcherDeps& deps) {
  if (!deps.diagnostics.provider) return Fail("system metrics provider not available");
  auto info = diagnostics::GetSystemInfo(*deps.diagnostics.provider);
  if (!info) return std::unexpected(info.error());
  return diagnostics::ToJson(*info);
}

}  // namespace ostra::executor::commands
