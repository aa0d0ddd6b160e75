/*
 * Shapes a session helper's reply into the results that the dispatcher returns for computer use
 * and for scripts run over IPC. ToResult sets the reply beside the caller's own fields and ToJson
 * renders that, while ToScriptResult reads the script's fields out of the reply's data object. No
 * state is kept between calls. The reply supplies only the outcome: who asked, and for which
 * device, comes from the request.
 */
#include "common/process.h"
#include "common/text.h"
#include "executor/computeruse/executor.h"
#include "protocol/params.h"

namespace ostra::executor::computeruse {

namespace p = protocol::params;

OrderedJson ToJson(const ActionResult& r) {
  OrderedJson j = OrderedJson::object();
  j["status"] = r.Status;
  // An empty object or array is dropped like null, but a scalar such as 0 or false is kept.
  if (!r.Data.is_null() && !r.Data.empty()) j["data"] = OrderedJson(r.Data);
  if (!r.ErrorMessage.empty()) j["error_message"] = r.ErrorMessage;
  if (!r.ErrorCode.empty()) j["error_code"] = r.ErrorCode;
  j["execution_time_ms"] = r.ExecutionTimeMs;
  if (!r.TargetUserUPN.empty()) j["target_user_upn"] = r.TargetUserUPN;
  if (!r.InitiatorUserUPN.empty()) j["initiator_user_upn"] = r.InitiatorUserUPN;
  if (!r.DeviceID.empty()) j["device_id"] = r.DeviceID;
  j["action"] = r.Action;
  return j;
}

ActionResult ToResult(const ResponsePayload& reply, const std::string& targetUPN, const std::string& initiatorUPN,
                      const std::string& deviceID, const std::string& action) {
  ActionResult r;
  r.Status = reply.Status;
  r.Data = reply.Data;
  r.ErrorMessage = reply.ErrorMessage;
  r.ErrorCode = reply.ErrorCode;
  r.ExecutionTimeMs = reply.DurationMs;
  r.TargetUserUPN = targetUPN;
  r.InitiatorUserUPN = initiatorUPN;
  r.DeviceID = deviceID;
  r.Action = action;
  return r;
}

CustomScriptResult ToScriptResult(const ResponsePayload& reply, const ScriptRequest& request) {
  CustomScriptResult result;
  result.Mode = request.mode;
  result.Intent = request.intent;
  result.InitiatorUserUPN = request.initiator_upn;
  result.DeviceID = request.device_id;

  // The reply's status tells whether the helper answered, not how the script fared: a "success"
  // reply whose data holds status "failed" and exit_code 3 gives Status "failed" and ExitCode 3. A
  // field that yields no value keeps its default.
  if (reply.Status == "success" && reply.Data.is_object()) {
    const Json* data = &reply.Data;
    if (auto v = p::String(data, "status")) result.Status = *v;
    if (auto v = p::String(data, "output")) result.Output = *v;
    if (auto v = p::String(data, "error_output")) result.ErrorOutput = *v;
    if (auto v = p::Number(data, "exit_code")) result.ExitCode = p::TruncToInt64(*v);
    if (auto v = p::Number(data, "execution_time_ms")) result.ExecutionTimeMs = p::TruncToInt64(*v);
    if (auto v = p::Bool(data, "timed_out")) result.TimedOut = *v;
    if (auto v = p::String(data, "script_hash")) result.ScriptHash = *v;
  } else if (reply.Status == "timeout") {
    result.Status = "timeout";
    result.TimedOut = true;
    // -1 stands for no real exit code, as in a local run that timed out; the default 0 would read
    // as success.
    result.ExitCode = -1;
    result.ErrorOutput = reply.ErrorMessage;
  } else if (reply.Status == "error") {
    result.Status = "error";
    result.ExitCode = -1;
    result.ErrorOutput = reply.ErrorMessage;
  }
  // A helper's answer is held to the bound of a local run's output.
  CapOutput(result.Output, kMaxChildOutput);
  CapOutput(result.ErrorOutput, kMaxChildOutput);
  return result;
}

}  // namespace ostra::executor::computeruse
