#include "executor/commands/device_state.h"

#include "common/text.h"
#include "logger/logger.h"
#include "protocol/params.h"

namespace ostra::executor::commands {

namespace p = protocol::params;

Result<DeviceStateRequest> ParseDeviceState(const Json* params, const config::Config*) {
  DeviceStateRequest request;
  if (const Json* list = p::Get(params, "checks"); list != nullptr && list->is_array()) {
    for (const Json& item : *list) {
      if (item.is_string()) request.checks.push_back(item.get<std::string>());
    }
  }
  return request;
}

Result<OrderedJson> RunDeviceState(const DeviceStateRequest& request, const DispatcherDeps& deps) {
  logger::Info("Executing device state diagnostics on local device, checks: {}", ClipForLog(ListText(request.checks)));
  if (!deps.diagnostics.provider) {
    return Fail("failed to get device state diagnostics: system metrics provider not available");
  }
  auto r = diagnostics::GetDeviceStateDiagnostics(request.checks, deps.diagnostics);
  if (!r) return FailWrap("failed to get device state diagnostics", r.error());
  return diagnostics::ToJson(*r);
}

}  // namespace ostra::executor::commands
