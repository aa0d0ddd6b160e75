#include "ipc/protocol.h"

#include <cmath>
#include <limits>
#include <tuple>

#include "common/text.h"
#include "naming/naming.h"

namespace ostra::ipc {

namespace {

std::unexpected<Error> typeError(const Json& v, std::string_view key, std::string_view want) {
  return Failf("json: cannot unmarshal {} into field \"{}\" of type {}", JsonKindName(v.type()), key, want);
}

// The member for `key`: an exact match, else the first that matches without
// regard to case; nullptr when there is none.
const Json* member(const Json& obj, std::string_view key) {
  // An exact key wins even if a differently cased twin comes earlier: with both "ID" and "id"
  // present, asking for "id" gives the second. The pointer aims into `obj` and is valid only as
  // long as that is.
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  const std::string lower = ToLower(key);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (ToLower(it.key()) == lower) return &*it;
  }
  return nullptr;
}

// Each reader leaves the field untouched for a missing key or a null.
Status readField(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return typeError(*v, key, "string");
  out = v->get<std::string>();
  return Ok();
}

Status readField(const Json& obj, std::string_view key, bool& out) {
  const Json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_boolean()) return typeError(*v, key, "bool");
  out = v->get<bool>();
  return Ok();
}

Status readField(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  // Tested before is_number_integer, which is true for unsigned values as well. A value past the
  // int64 maximum, such as 9223372036854775808, is a type error; a plain cast would turn it
  // negative.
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
    // Accepts whole numbers written as floats: 5.0 and 1e3 give 5 and 1000, while 1.5 falls
    // through to the type error. The bounds stay a little inside the int64 range (about 9.223e18),
    // since casting a double beyond it is undefined behaviour.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) {
      out = static_cast<int64_t>(d);
      return Ok();
    }
  }
  return typeError(*v, key, "int64");
}

// A parameter map: an object (numbers read as doubles) or nothing.
Status readField(const Json& obj, std::string_view key, Json& out) {
  const Json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_object()) return typeError(*v, key, "map");
  out = NumbersAsDoubles(*v);
  return Ok();
}

Status needObject(const Json& j, std::string_view record) {
  if (!j.is_object()) return Failf("json: cannot unmarshal {} into value of type {}", JsonKindName(j.type()), record);
  return Ok();
}

bool emptyMap(const Json& m) { return m.is_null() || (m.is_object() && m.empty()); }

// Each record is one list of fields in wire order, read by both the encoder
// and the decoder. A field the encoder leaves out when it is empty ("", 0, an
// empty map) says so.
template <typename Record, typename T>
struct Field {
  std::string_view key;
  T Record::*member;
  bool omit_empty = false;
};

constexpr bool kOmitEmpty = true;

template <typename Record, typename T>
constexpr Field<Record, T> field(std::string_view key, T Record::*member, bool omit_empty = false) {
  return {key, member, omit_empty};
}

bool isEmpty(const std::string& v) { return v.empty(); }
bool isEmpty(int64_t v) { return v == 0; }
bool isEmpty(bool v) { return !v; }
bool isEmpty(const Json& v) { return emptyMap(v); }

template <typename Record, typename... T>
OrderedJson encodeFields(const Record& r, const std::tuple<Field<Record, T>...>& fields) {
  OrderedJson j = OrderedJson::object();
  // The comma fold visits fields left to right and OrderedJson keeps insertion order, so table
  // order is wire order. A ResponsePayload with Status "ok" and all else at its default becomes
  // {"status":"ok","duration_ms":0}: empty fields marked kOmitEmpty drop out, the unmarked
  // duration stays.
  std::apply(
      [&](const auto&... f) {
        ((f.omit_empty && isEmpty(r.*f.member) ? void() : void(j[std::string(f.key)] = OrderedJson(r.*f.member))), ...);
      },
      fields);
  return j;
}

// Stops at the first field that does not read.
template <typename Record, typename... T>
Status decodeFields(const Json& j, std::string_view record, Record& r, const std::tuple<Field<Record, T>...>& fields) {
  if (auto st = needObject(j, record); !st) return st;
  Status st = Ok();
  // The && fold leaves the first error in `st`. Fields earlier in the table have been assigned by
  // then, so after a failure the record may be half filled.
  std::apply([&](const auto&... f) { (void)((st = readField(j, f.key, r.*f.member)).has_value() && ...); }, fields);
  return st;
}

constexpr auto kHandshakeFields = std::make_tuple(
    field("user_sid", &HandshakePayload::UserSID), field("user_name", &HandshakePayload::UserName),
    field("session_id", &HandshakePayload::SessionID), field("process_id", &HandshakePayload::ProcessID),
    field("version", &HandshakePayload::Version), field("machine_name", &HandshakePayload::MachineName));

constexpr auto kHandshakeAckFields = std::make_tuple(
    field("accepted", &HandshakeAckPayload::Accepted), field("service_name", &HandshakeAckPayload::ServiceName),
    field("version", &HandshakeAckPayload::Version),
    field("error_message", &HandshakeAckPayload::ErrorMessage, kOmitEmpty),
    field("ping_interval_seconds", &HandshakeAckPayload::PingInterval),
    field("command_buffer_size", &HandshakeAckPayload::CommandBuffer));

// Read side only: the service writes the answer with DiscoveryResponseJson.
constexpr auto kDiscoveryResponseFields = std::make_tuple(field("success", &DiscoveryResponsePayload::Success),
                                                          field("pipe_name", &DiscoveryResponsePayload::PipeName),
                                                          field("error", &DiscoveryResponsePayload::Error));

// A field left out for a 0 or an empty map does no harm to the reader, because a missing key
// leaves the receiver's default in place.
constexpr auto kCommandFields = std::make_tuple(field("action", &CommandPayload::Action),
                                                field("parameters", &CommandPayload::Parameters, kOmitEmpty),
                                                field("timeout_ms", &CommandPayload::Timeout, kOmitEmpty),
                                                field("priority", &CommandPayload::Priority, kOmitEmpty));

constexpr auto kResponseFields = std::make_tuple(
    field("status", &ResponsePayload::Status), field("data", &ResponsePayload::Data, kOmitEmpty),
    field("error_message", &ResponsePayload::ErrorMessage, kOmitEmpty),
    field("error_code", &ResponsePayload::ErrorCode, kOmitEmpty), field("duration_ms", &ResponsePayload::DurationMs));

}  // namespace

OrderedJson ToJson(const HandshakePayload& p) { return encodeFields(p, kHandshakeFields); }
OrderedJson ToJson(const HandshakeAckPayload& p) { return encodeFields(p, kHandshakeAckFields); }
OrderedJson ToJson(const CommandPayload& p) { return encodeFields(p, kCommandFields); }
OrderedJson ToJson(const ResponsePayload& p) { return encodeFields(p, kResponseFields); }

// Compared in seconds, before the conversion to milliseconds, so a huge figure is capped rather
// than multiplied by 1000 and overflowed. For example, 30 gives 30000 ms, 90000 gives the cap of
// 86400 s, and 0 or -5 gives `current`.
std::chrono::milliseconds AnnouncedPingInterval(int64_t seconds, std::chrono::milliseconds current) {
  if (seconds <= 0) return current;
  if (seconds >= std::chrono::duration_cast<std::chrono::seconds>(kMaxPingInterval).count()) return kMaxPingInterval;
  return std::chrono::seconds(seconds);
}

// Writes all three members even when they are empty. The keys are spelled out by hand and must
// stay in step with kDiscoveryResponseFields, which reads them.
OrderedJson DiscoveryResponseJson(bool success, const std::string& pipeName, const std::string& error) {
  OrderedJson j = OrderedJson::object();
  j["error"] = error;
  j["pipe_name"] = pipeName;
  j["success"] = success;
  return j;
}

Status FromJson(const Json& j, HandshakePayload& p) { return decodeFields(j, "HandshakePayload", p, kHandshakeFields); }

Status FromJson(const Json& j, HandshakeAckPayload& p) {
  return decodeFields(j, "HandshakeAckPayload", p, kHandshakeAckFields);
}

Status FromJson(const Json& j, DiscoveryResponsePayload& p) {
  return decodeFields(j, "DiscoveryResponsePayload", p, kDiscoveryResponseFields);
}

Status FromJson(const Json& j, CommandPayload& p) { return decodeFields(j, "CommandPayload", p, kCommandFields); }

Status FromJson(const Json& j, ResponsePayload& p) { return decodeFields(j, "ResponsePayload", p, kResponseFields); }

Message NewMessage(std::string type, std::string id, const Clock& clock) {
  Message m;
  m.Type = std::move(type);
  m.ID = std::move(id);
  m.Timestamp = UnixMillis(clock);
  return m;
}

Result<std::string> Message::Encode() const {
  OrderedJson j = OrderedJson::object();
  j["type"] = Type;
  if (!ID.empty()) j["id"] = ID;
  j["timestamp"] = Timestamp;
  if (!Payload.empty()) {
    // Parsing the stored text does two things: malformed JSON fails here with kInvalidInput
    // instead of spoiling the line, and the payload is written anew in compact form, so line
    // breaks between its tokens cannot split the message.
    auto raw = ParseOrderedJson(Payload);
    if (!raw) return Failf(ErrorCode::kInvalidInput, "json: invalid payload: {}", raw.error());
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
    return Failf("json: cannot unmarshal {} into value of type Message", JsonKindName(o.type()));
  }
  // Envelope fields are read like any record; the payload is kept as text.
  Json env = Json::object();
  const OrderedJson* payload = nullptr;
  for (auto it = o.begin(); it != o.end(); ++it) {
    const std::string lower = ToLower(it.key());
    if (lower == "payload") {
      // The first caseless match is taken and an exact "payload" later on replaces it, never the
      // reverse, which is the same choice member() makes.
      if (payload == nullptr || it.key() == "payload") payload = &*it;
    } else if (lower == "type" || lower == "id" || lower == "timestamp") {
      // Keeps the sender's spelling of the key, so that member() can still prefer the exact one
      // when readField asks.
      env[it.key()] = Json(*it);
    }
  }
  Message m;
  // A missing field passes and keeps its default: a message without a type decodes with an empty
  // Type, which equals none of the known types.
  if (auto st = readField(env, "type", m.Type); !st) return std::unexpected(st.error());
  if (auto st = readField(env, "id", m.ID); !st) return std::unexpected(st.error());
  if (auto st = readField(env, "timestamp", m.Timestamp); !st) return std::unexpected(st.error());
  // A null payload is stored as the text null, which ParsePayload treats like an absent one.
  if (payload != nullptr) m.Payload = WriteJson(*payload);
  return m;
}

std::string DiscoverySocketPath() { return naming::IPCDiscoverySocket(); }
std::string SocketPath(const std::string& uid) { return naming::IPCSocketPath(uid); }

}  // namespace ostra::ipc
