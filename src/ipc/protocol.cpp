#include "ipc/protocol.h"

#include <cmath>
#include <limits>

#include "common/text.h"
#include "naming/naming.h"

namespace ostra::ipc {

namespace {

const char* jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      return "value";
    default:
      return "number";
  }
}

std::unexpected<Error> typeError(const Json& v, std::string_view key, std::string_view want) {
  return Failf("json: cannot unmarshal {} into field \"{}\" of type {}", jsonTypeName(v), key, want);
}

// The member for `key`: an exact match, else the first that matches without
// regard to case; nullptr when there is none.
const Json* member(const Json& obj, std::string_view key) {
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  const std::string lower = ToLower(key);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (ToLower(it.key()) == lower) return &*it;
  }
  return nullptr;
}

// Each reader leaves the field untouched for a missing key or a null.
Status readString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return typeError(*v, key, "string");
  out = v->get<std::string>();
  return Ok();
}

Status readBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_boolean()) return typeError(*v, key, "bool");
  out = v->get<bool>();
  return Ok();
}

Status readInt64(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return typeError(*v, key, "int64");
    out = static_cast<int64_t>(u);
    return Ok();
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return Ok();
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) {
      out = static_cast<int64_t>(d);
      return Ok();
    }
  }
  return typeError(*v, key, "int64");
}

// A parameter map: an object (numbers read as doubles) or nothing.
Status readMap(const Json& obj, std::string_view key, Json& out) {
  const Json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_object()) return typeError(*v, key, "map");
  out = NumbersAsDoubles(*v);
  return Ok();
}

Status needObject(const Json& j, std::string_view record) {
  if (!j.is_object()) return Failf("json: cannot unmarshal {} into value of type {}", jsonTypeName(j), record);
  return Ok();
}

bool emptyMap(const Json& m) { return m.is_null() || (m.is_object() && m.empty()); }

#define OSTRA_TRY(expr)                   \
  do {                                    \
    if (auto _st = (expr); !_st) return _st; \
  } while (0)

}  // namespace

OrderedJson ToJson(const HandshakePayload& p) {
  OrderedJson j = OrderedJson::object();
  j["user_sid"] = p.UserSID;
  j["user_name"] = p.UserName;
  j["session_id"] = p.SessionID;
  j["process_id"] = p.ProcessID;
  j["version"] = p.Version;
  j["machine_name"] = p.MachineName;
  return j;
}

OrderedJson ToJson(const HandshakeAckPayload& p) {
  OrderedJson j = OrderedJson::object();
  j["accepted"] = p.Accepted;
  j["service_name"] = p.ServiceName;
  j["version"] = p.Version;
  if (!p.ErrorMessage.empty()) j["error_message"] = p.ErrorMessage;
  j["ping_interval_seconds"] = p.PingInterval;
  j["command_buffer_size"] = p.CommandBuffer;
  return j;
}

OrderedJson ToJson(const CommandPayload& p) {
  OrderedJson j = OrderedJson::object();
  j["action"] = p.Action;
  if (!emptyMap(p.Parameters)) j["parameters"] = OrderedJson(p.Parameters);
  if (p.Timeout != 0) j["timeout_ms"] = p.Timeout;
  if (p.Priority != 0) j["priority"] = p.Priority;
  return j;
}

OrderedJson ToJson(const ResponsePayload& p) {
  OrderedJson j = OrderedJson::object();
  j["status"] = p.Status;
  if (!emptyMap(p.Data)) j["data"] = OrderedJson(p.Data);
  if (!p.ErrorMessage.empty()) j["error_message"] = p.ErrorMessage;
  if (!p.ErrorCode.empty()) j["error_code"] = p.ErrorCode;
  j["duration_ms"] = p.DurationMs;
  return j;
}

std::chrono::milliseconds AnnouncedPingInterval(int64_t seconds, std::chrono::milliseconds current) {
  if (seconds <= 0) return current;
  if (seconds >= std::chrono::duration_cast<std::chrono::seconds>(kMaxPingInterval).count()) return kMaxPingInterval;
  return std::chrono::seconds(seconds);
}

OrderedJson DiscoveryResponseJson(bool success, const std::string& pipeName, const std::string& error) {
  OrderedJson j = OrderedJson::object();
  j["error"] = error;
  j["pipe_name"] = pipeName;
  j["success"] = success;
  return j;
}

Status FromJson(const Json& j, HandshakePayload& p) {
  OSTRA_TRY(needObject(j, "HandshakePayload"));
  OSTRA_TRY(readString(j, "user_sid", p.UserSID));
  OSTRA_TRY(readString(j, "user_name", p.UserName));
  OSTRA_TRY(readInt64(j, "session_id", p.SessionID));
  OSTRA_TRY(readInt64(j, "process_id", p.ProcessID));
  OSTRA_TRY(readString(j, "version", p.Version));
  OSTRA_TRY(readString(j, "machine_name", p.MachineName));
  return Ok();
}

Status FromJson(const Json& j, HandshakeAckPayload& p) {
  OSTRA_TRY(needObject(j, "HandshakeAckPayload"));
  OSTRA_TRY(readBool(j, "accepted", p.Accepted));
  OSTRA_TRY(readString(j, "service_name", p.ServiceName));
  OSTRA_TRY(readString(j, "version", p.Version));
  OSTRA_TRY(readString(j, "error_message", p.ErrorMessage));
  OSTRA_TRY(readInt64(j, "ping_interval_seconds", p.PingInterval));
  OSTRA_TRY(readInt64(j, "command_buffer_size", p.CommandBuffer));
  return Ok();
}

Status FromJson(const Json& j, DiscoveryResponsePayload& p) {
  OSTRA_TRY(needObject(j, "DiscoveryResponsePayload"));
  OSTRA_TRY(readBool(j, "success", p.Success));
  OSTRA_TRY(readString(j, "pipe_name", p.PipeName));
  OSTRA_TRY(readString(j, "error", p.Error));
  return Ok();
}

Status FromJson(const Json& j, CommandPayload& p) {
  OSTRA_TRY(needObject(j, "CommandPayload"));
  OSTRA_TRY(readString(j, "action", p.Action));
  OSTRA_TRY(readMap(j, "parameters", p.Parameters));
  OSTRA_TRY(readInt64(j, "timeout_ms", p.Timeout));
  OSTRA_TRY(readInt64(j, "priority", p.Priority));
  return Ok();
}

Status FromJson(const Json& j, ResponsePayload& p) {
  OSTRA_TRY(needObject(j, "ResponsePayload"));
  OSTRA_TRY(readString(j, "status", p.Status));
  OSTRA_TRY(readMap(j, "data", p.Data));
  OSTRA_TRY(readString(j, "error_message", p.ErrorMessage));
  OSTRA_TRY(readString(j, "error_code", p.ErrorCode));
  OSTRA_TRY(readInt64(j, "duration_ms", p.DurationMs));
  return Ok();
}

Message NewMessage(std::string type, std::string id) {
  Message m;
  m.Type = std::move(type);
  m.ID = std::move(id);
  m.Timestamp = UnixMillis();
  return m;
}

Result<std::string> Message::Encode() const {
  OrderedJson j = OrderedJson::object();
  j["type"] = Type;
  if (!ID.empty()) j["id"] = ID;
  j["timestamp"] = Timestamp;
  if (!Payload.empty()) {
    auto raw = ParseOrderedJson(Payload);
    if (!raw) return Failf("json: invalid payload: {}", raw.error());
    j["payload"] = std::move(*raw);
  }
  std::string out = WriteJson(j);
  out.push_back('\n');
  return out;
}

Result<Message> DecodeMessage(std::string_view line) {
  auto parsed = ParseOrderedJson(line);
  if (!parsed) return std::unexpected(parsed.error());
  const OrderedJson& o = *parsed;
  if (!o.is_object()) {
    return Failf("json: cannot unmarshal {} into value of type Message", jsonTypeName(Json(o)));
  }
  // Envelope fields are read like any record; the payload is kept as text.
  Json env = Json::object();
  const OrderedJson* payload = nullptr;
  for (auto it = o.begin(); it != o.end(); ++it) {
    const std::string lower = ToLower(it.key());
    if (lower == "payload") {
      if (payload == nullptr || it.key() == "payload") payload = &*it;
    } else if (lower == "type" || lower == "id" || lower == "timestamp") {
      env[it.key()] = Json(*it);
    }
  }
  Message m;
  if (auto st = readString(env, "type", m.Type); !st) return std::unexpected(st.error());
  if (auto st = readString(env, "id", m.ID); !st) return std::unexpected(st.error());
  if (auto st = readInt64(env, "timestamp", m.Timestamp); !st) return std::unexpected(st.error());
  if (payload != nullptr) m.Payload = WriteJson(*payload);
  return m;
}

std::string DiscoverySocketPath() { return naming::IPCDiscoverySocket(); }
std::string SocketPath(const std::string& uid) { return naming::IPCSocketPath(uid); }

}  // namespace ostra::ipc
