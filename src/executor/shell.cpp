#include "executor/shell.h"

#include <utility>

namespace ostra::executor {

namespace {
// Room for every key up front: growing the ordered map copies its entries,
// and an entry may hold megabytes of script output.
OrderedJson objectWithRoom(std::size_t keys) {
  OrderedJson j = OrderedJson::object();
  j.get_ref<OrderedJson::object_t&>().reserve(keys);
  return j;
}
}  // namespace

OrderedJson ToJson(const ShellResult& r) {
  OrderedJson j = objectWithRoom(4);
  j["output"] = r.Output;
  j["exit_code"] = r.ExitCode;
  if (!r.Error.empty()) j["error"] = r.Error;
  j["duration"] = r.Duration;
  return j;
}

OrderedJson ToJson(const CustomScriptResult& r) { return ToJson(CustomScriptResult(r)); }

OrderedJson ToJson(CustomScriptResult&& r) {
  OrderedJson j = objectWithRoom(11);
  j["status"] = std::move(r.Status);
  j["output"] = std::move(r.Output);
  j["error_output"] = std::move(r.ErrorOutput);
  j["exit_code"] = r.ExitCode;
  j["execution_time_ms"] = r.ExecutionTimeMs;
  j["timed_out"] = r.TimedOut;
  j["mode"] = std::move(r.Mode);
  j["intent"] = std::move(r.Intent);
  j["initiator_user_upn"] = std::move(r.InitiatorUserUPN);
  j["device_id"] = std::move(r.DeviceID);
  j["script_hash"] = std::move(r.ScriptHash);
  return j;
}

}  // namespace ostra::executor
