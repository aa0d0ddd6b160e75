#pragma once

// Frames exchanged with the cloud over the WebSocket session.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "common/json.h"

namespace ostra::protocol {

// A command from the cloud. Payload / Parameters are JSON objects when present.
struct Command {
  std::string ID;
  std::string Type;
  std::string Action;
  std::optional<Json> Payload;
  int64_t Timestamp = 0;
  std::optional<Json> Parameters;
};

// What command handling returns for one command.
struct CommandResponse {
  std::string CorrelationID;
  std::string Type;
  std::string Status;
  // Result values: records keep their field order, maps are built with their
  // keys inserted in ascending byte order. null = absent.
  OrderedJson Data;
  std::string Error;
  int64_t Timestamp = 0;
  std::string ID;
  OrderedJson Result;  // null = absent
  std::string Message;
};

inline constexpr std::string_view kPingFrame = R"({"type":"PING"})";

// Outcome of decoding one incoming frame: nothing to do (PONG, unknown type),
// or a command for the handler.
struct NoAction {
  bool pong = false;  // the frame was the cloud's answer to a PING
};
using DecodedFrame = std::variant<NoAction, Command>;

// Decodes a frame's payload (text or binary). Errors:
// "failed to unmarshal message: <parser>" / "message missing type field".
// Logs "Received PONG" (DEBUG) and "Unknown message type: %s" (WARN).
Result<DecodedFrame> DecodeFrame(std::string_view bytes);
// Whether DecodeFrame would take `bytes` as a PONG (quietly: logs nothing).
bool IsPongFrame(std::string_view bytes);

// Decodes the command fields of a parsed COMMAND frame object.
Command DecodeCommand(const Json& frame);

// Completes the answer to `command`: the one place where an answer gets its
// correlation id, type and time stamp. A handler error gives an ERROR
// response with the error text stamped `now_seconds`; otherwise empty fields
// get their defaults (the command's id, "RESPONSE", the command's own time
// stamp or else `now_seconds`, "SUCCESS") and "success"/"error" are
// normalised. `now_seconds` is the current Unix time in seconds.
CommandResponse CompleteResponse(CommandResponse response, const std::optional<Error>& handler_error,
                                 const Command& command, int64_t now_seconds);

// The RESPONSE frame text, built key by key into a string of its exact size.
std::string BuildResponseFrame(const CommandResponse& response);
// The same, releasing the response's data (Data, Result) once it is written:
// for the caller that hands the answer on as its frame alone. Large frames
// (256 KiB and more) handed over this way are built one at a time across the
// process, so answers finishing together do not each hold their data and
// their frame at once.
std::string BuildResponseFrame(CommandResponse&& response);

// An agent-initiated message {"data":...,"timestamp":...,"type":...}. `data` is
// re-parsed so nested objects get sorted keys and numbers become doubles.
Result<std::string> BuildAgentMessage(std::string_view type, const OrderedJson& data, int64_t now_seconds);

}  // namespace ostra::protocol
