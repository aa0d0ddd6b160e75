#include "executor/computeruse/executor.h"

namespace ostra::executor::computeruse {

OrderedJson ToJson(const ActionResult& r) {
  OrderedJson j = OrderedJson::object();
  j["status"] = r.Status;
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

}  // namespace ostra::executor::computeruse
