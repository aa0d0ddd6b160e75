#pragma once

// What travels between the service and its user-session helpers: one compact
// JSON object per line, the Message envelope and its payload records.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"

namespace ostra::ipc {

// Message types (compared exactly).
inline constexpr std::string_view kTypeHandshake = "handshake";
inline constexpr std::string_view kTypeDiscoveryResponse = "discovery_response";
inline constexpr std::string_view kTypeHandshakeAck = "handshake_ack";
inline constexpr std::string_view kTypePing = "ping";
inline constexpr std::string_view kTypePong = "pong";
inline constexpr std::string_view kTypeCommand = "command";
inline constexpr std::string_view kTypeResponse = "response";

// Error codes carried in ResponsePayload::ErrorCode.
inline constexpr std::string_view kCodeParseError = "PARSE_ERROR";
inline constexpr std::string_view kCodeNoHandler = "NO_HANDLER";
inline constexpr std::string_view kCodeNotImplemented = "NOT_IMPLEMENTED";
inline constexpr std::string_view kCodeTimeout = "TIMEOUT";
inline constexpr std::string_view kCodeCancelled = "CANCELLED";

inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kServiceName = "OstraDeviceAgent";

// Longest message line either side accepts (without its line feed). A longer
// line is a read error that ends the connection. The helper reads the
// service's lines with this bound; the service holds helpers to
// kMaxSessionLineBytes.
inline constexpr size_t kMaxLineBytes = 16u << 20;

// Longest line the service reads from an authenticated helper's session. The
// largest message a helper legitimately sends is its answer to a relayed
// script: at most 1 MiB of output and 1 MiB of error output (the bound of a
// local run, which the relay also holds the answer to), each of whose bytes
// the JSON writer turns into at most two when the output is text (\", \\,
// \n, \r, \t; UTF-8 passes unchanged): 4 MiB, and 64 KiB more for the
// envelope, the other fields and their keys. (Raw control characters, six
// bytes each once escaped, are not text output; such an answer ends the
// session and the relay times out.)
inline constexpr size_t kMaxSessionLineBytes = (size_t{4} << 20) + (size_t{64} << 10);

// Longest handshake line the service reads from a peer it has not yet
// identified (a real handshake is a few hundred bytes).
inline constexpr size_t kMaxHandshakeLineBytes = 4096;

struct HandshakePayload {
  std::string UserSID;
  std::string UserName;
  int64_t SessionID = 0;
  int64_t ProcessID = 0;
  std::string Version;
  std::string MachineName;
};

struct HandshakeAckPayload {
  bool Accepted = false;
  std::string ServiceName;
  std::string Version;
  std::string ErrorMessage;   // left out when empty
  int64_t PingInterval = 0;   // "ping_interval_seconds"
  int64_t CommandBuffer = 0;  // "command_buffer_size"
};

// The helper's ping period once the service's handshake answer announced
// `seconds`: that many seconds when positive, at most kMaxPingInterval (the
// read deadline is three periods, so an absurd figure must not overflow the
// clock); `current` when the answer names no period.
inline constexpr std::chrono::hours kMaxPingInterval{24};
std::chrono::milliseconds AnnouncedPingInterval(int64_t seconds, std::chrono::milliseconds current);

// Read side of the discovery answer; the service writes it with
// DiscoveryResponseJson.
struct DiscoveryResponsePayload {
  bool Success = false;
  std::string PipeName;
  std::string Error;
};

struct CommandPayload {
  std::string Action;
  Json Parameters;       // object; left out when null or empty
  int64_t Timeout = 0;   // "timeout_ms"; left out when 0
  int64_t Priority = 0;  // left out when 0
};

struct ResponsePayload {
  std::string Status;
  Json Data;                 // object; left out when null or empty
  std::string ErrorMessage;  // left out when empty
  std::string ErrorCode;     // left out when empty
  int64_t DurationMs = 0;    // always written
};

OrderedJson ToJson(const HandshakePayload& p);
OrderedJson ToJson(const HandshakeAckPayload& p);
OrderedJson ToJson(const CommandPayload& p);
OrderedJson ToJson(const ResponsePayload& p);
// {"error":...,"pipe_name":...,"success":...}: three members in this order.
OrderedJson DiscoveryResponseJson(bool success, const std::string& pipeName, const std::string& error);

// Record readers: keys match field names without regard to case, unknown keys
// are ignored, missing keys and nulls leave the field as it is, a value of the
// wrong JSON type is an error.
Status FromJson(const Json& j, HandshakePayload& p);
Status FromJson(const Json& j, HandshakeAckPayload& p);
Status FromJson(const Json& j, DiscoveryResponsePayload& p);
Status FromJson(const Json& j, CommandPayload& p);
Status FromJson(const Json& j, ResponsePayload& p);

// The envelope of every message.
struct Message {
  std::string Type;
  std::string ID;         // left out when empty
  int64_t Timestamp = 0;  // milliseconds since the epoch, sender's clock
  std::string Payload;    // raw JSON text; left out when empty

  // Compact JSON followed by one line feed.
  Result<std::string> Encode() const;

  // Decodes the payload into `record`. An absent or null payload leaves the
  // record untouched and succeeds.
  template <typename T>
  Status ParsePayload(T& record) const {
    if (Payload.empty()) return Ok();
    auto j = ParseJson(Payload);
    if (!j) return std::unexpected(j.error());
    if (j->is_null()) return Ok();
    return FromJson(*j, record);
  }
};

// A message of `type` stamped with `clock`'s time; an empty `id` means none.
Message NewMessage(std::string type, std::string id = "", const Clock& clock = *SystemClock());
template <typename T>
Message NewMessage(std::string type, std::string id, const T& payload) {
  Message m = NewMessage(std::move(type), std::move(id));
  m.Payload = WriteJson(ToJson(payload));
  return m;
}
inline Message NewMessage(std::string type, std::string id, const OrderedJson& payload) {
  Message m = NewMessage(std::move(type), std::move(id));
  m.Payload = WriteJson(payload);
  return m;
}

// Parses one line (a trailing line feed is allowed) into the envelope; the
// payload stays undecoded and the type is not examined.
Result<Message> DecodeMessage(std::string_view line);

std::string DiscoverySocketPath();
std::string SocketPath(const std::string& uid);

// Called by the service for each "response": (session key = UID text,
// command identifier, the decoded response).
using CommandHandler = std::function<void(const std::string&, const std::string&, const ResponsePayload&)>;
// Called by the helper for each "command": (command identifier, payload).
using ClientCommandHandler = std::function<ResponsePayload(const std::string&, const CommandPayload&)>;

}  // namespace ostra::ipc
