#include "protocol/protocol.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json_append.h"
#include "common/numeric.h"
#include "common/text.h"
#include "logger/logger.h"

namespace ostra::protocol {

namespace {

// The first value that a JSON encoder cannot represent (NaN, ±Inf, discarded).
template <typename J>
std::optional<std::string> UnsupportedValue(const J& v) {
  if (v.is_number_float()) {
    double d = v.template get<double>();
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    return std::nullopt;
  }
  if (v.is_discarded()) return "discarded";
  if (v.is_object() || v.is_array()) {
    // Depth first, stopping at the first hit: {"a":[1,NaN],"b":Inf} gives "NaN".
    for (const auto& item : v) {
      if (auto bad = UnsupportedValue(item)) return bad;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<DecodedFrame> DecodeFrame(std::string_view bytes) {
  auto parsed = ParseJson(bytes);
  if (!parsed) return FailWrap("failed to unmarshal message", parsed.error());
  const Json& frame = *parsed;
  // JSON null is let through here and ends in the missing type error below, while an array or a
  // number is reported with its kind.
  if (!frame.is_object() && !frame.is_null()) {
    return Failf("failed to unmarshal message: cannot unmarshal {} into an object", JsonKindName(frame.type()));
  }
  if (!frame.is_object()) return Fail("message missing type field");
  auto it = frame.find("type");
  if (it == frame.end() || !it->is_string()) return Fail("message missing type field");
  const std::string& type = it->get_ref<const std::string&>();
  if (type == "PONG") {
    logger::Debug("Received PONG");
    return DecodedFrame{NoAction{.pong = true}};
  }
  if (type == "COMMAND") return DecodedFrame{DecodeCommand(frame)};
  logger::Warn("Unknown message type: {}", ClipForLog(type));
  return DecodedFrame{NoAction{}};
}

bool IsPongFrame(std::string_view bytes) {
  // A PONG is a few bytes; anything long or without the word is something else.
  constexpr std::size_t kMaxPongBytes = 4096;
  if (bytes.size() > kMaxPongBytes || bytes.find("PONG") == std::string_view::npos) return false;
  auto parsed = ParseJson(bytes);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("type");
  return it != parsed->end() && it->is_string() && it->get_ref<const std::string&>() == "PONG";
}

// Fields that are missing or of the wrong type keep their defaults, so decoding itself never fails
// and the checks are left to later steps.
Command DecodeCommand(const Json& frame) {
  Command cmd;
  cmd.Type = "COMMAND";
  if (!frame.is_object()) return cmd;
  if (auto it = frame.find("id"); it != frame.end() && it->is_string()) cmd.ID = it->get<std::string>();
  if (auto it = frame.find("action"); it != frame.end() && it->is_string()) cmd.Action = it->get<std::string>();
  auto payload = frame.find("payload");
  auto parameters = frame.find("parameters");
  // Whichever map is chosen lands in Payload, and Parameters stays unset. An empty payload object
  // still wins over parameters; a payload that is not an object, such as null or a string, gives
  // way to them.
  if (payload != frame.end() && payload->is_object()) {
    cmd.Payload = *payload;
  } else if (parameters != frame.end() && parameters->is_object()) {
    cmd.Payload = *parameters;
  }
  if (auto it = frame.find("timestamp"); it != frame.end() && it->is_number())
    cmd.Timestamp = TruncToInt64(it->get<double>());
  return cmd;
}

CommandResponse CompleteResponse(CommandResponse response, const std::optional<Error>& handler_error,
                                 const Command& command, int64_t now_seconds) {
  const std::string& command_id = command.ID;
  if (handler_error) {
    logger::Error("Command handler error: {}", ClipForLog(handler_error->message));
    response = CommandResponse{};
    response.CorrelationID = command_id;
    response.Type = "RESPONSE";
    response.Status = "ERROR";
    response.Error = handler_error->message;
    response.Timestamp = now_seconds;
  }
  if (response.CorrelationID.empty()) response.CorrelationID = command_id;
  if (response.Type.empty()) response.Type = "RESPONSE";
  if (response.Timestamp == 0) response.Timestamp = command.Timestamp != 0 ? command.Timestamp : now_seconds;
  if (response.Status.empty()) response.Status = "SUCCESS";
  if (response.Status == "success") {
    response.Status = "SUCCESS";
  } else if (response.Status == "error") {
    response.Status = "ERROR";
  }
  return response;
}

namespace {

// Frames of at least this size (answers carrying scripts' output) handed over
// with their data are built one at a time.
constexpr std::size_t kLargeFrameBytes = std::size_t{256} << 10;

std::mutex& LargeFrameMutex() {
  static std::mutex mu;
  return mu;
}

// Keys in ascending byte order: correlation_id, data, error, status, timestamp, type.
// Written piece by piece, so the data (a script's output can be megabytes)
// is not copied into a frame object first, and into a string reserved at the
// frame's exact size: grown by doubling, a frame of a few megabytes would hold
// up to twice its size while it is built.
//
// `taken` (the response handed over, the same as `response`): its data is released as soon as it
// is in the frame, and a large frame is built under LargeFrameMutex. Sixteen
// scripts that time out together would otherwise each hold their output and
// their new frame at the same moment; one at a time, the service holds the
// outputs not yet written and the frames written, plus one frame in the making.
std::string BuildFrame(const CommandResponse& response, CommandResponse* taken) {
  const OrderedJson id(response.CorrelationID);
  const OrderedJson* data = nullptr;
  std::optional<OrderedJson> error;
  if (response.Status == "SUCCESS") {
    if (!response.Data.is_null()) {
      data = &response.Data;
    } else if (!response.Result.is_null()) {
      data = &response.Result;
    }
  } else if (!response.Error.empty()) {
    error.emplace(response.Error);
  }
  const OrderedJson status(response.Status);
  const OrderedJson timestamp(response.Timestamp);
  const OrderedJson type(response.Type);

  static constexpr std::string_view kOpen = "{\"correlation_id\":";
  static constexpr std::string_view kData = ",\"data\":";
  static constexpr std::string_view kError = ",\"error\":";
  static constexpr std::string_view kStatus = ",\"status\":";
  static constexpr std::string_view kTimestamp = ",\"timestamp\":";
  static constexpr std::string_view kType = ",\"type\":";
  std::size_t size = kOpen.size() + JsonSize(id) + kStatus.size() + JsonSize(status) + kTimestamp.size() +
                     JsonSize(timestamp) + kType.size() + JsonSize(type) + 1;
  if (data != nullptr) size += kData.size() + JsonSize(*data);
  if (error) size += kError.size() + JsonSize(*error);

  std::unique_lock<std::mutex> one_at_a_time;
  if (taken != nullptr && size >= kLargeFrameBytes) one_at_a_time = std::unique_lock(LargeFrameMutex());
  std::string out;
  out.reserve(size);
  out += kOpen;
  AppendJson(out, id);
  if (data != nullptr) {
    out += kData;
    AppendJson(out, *data);
  } else if (error) {
    out += kError;
    AppendJson(out, *error);
  }
  out += kStatus;
  AppendJson(out, status);
  out += kTimestamp;
  AppendJson(out, timestamp);
  out += kType;
  AppendJson(out, type);
  out += '}';
  if (taken != nullptr) {
    taken->Data = nullptr;
    taken->Result = nullptr;
  }
  return out;
}

}  // namespace

std::string BuildResponseFrame(const CommandResponse& response) { return BuildFrame(response, nullptr); }

std::string BuildResponseFrame(CommandResponse&& response) { return BuildFrame(response, &response); }

Result<std::string> BuildAgentMessage(std::string_view type, const OrderedJson& data, int64_t now_seconds) {
  // Checked before writing, since JSON text has no form for NaN or infinity.
  if (auto bad = UnsupportedValue(data)) return Failf("failed to marshal data: json: unsupported value: {}", *bad);
  std::string text = WriteJson(data);
  auto generic = ParseJson(text);
  if (!generic) return FailWrap("failed to unmarshal data", generic.error());
  Json message = Json::object();
  message["type"] = std::string(type);
  message["data"] = NumbersAsDoubles(*generic);
  // Added after the conversion to doubles, so the timestamp stays an integer.
  message["timestamp"] = now_seconds;
  return WriteJson(message);
}

}  // namespace ostra::protocol
