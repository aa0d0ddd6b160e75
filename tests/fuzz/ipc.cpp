// User-session channel: one message line, its envelope and every payload
// record either side reads. A decoded envelope encodes to a line that decodes
// to the same envelope; a decoded record written and read again is the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "fuzz_support.h"
#include "ipc/protocol.h"

using namespace ostra;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  return 0;
}

namespace {

template <typename T>
void Record(const ipc::Message& m) {
  T record;
  if (!m.ParsePayload(record)) return;
  const std::string once = WriteJson(ToJson(record));
  auto parsed = ParseJson(once);
  fuzz::Require(parsed.has_value(), "written payload record does not parse");
  T again;
  fuzz::Require(FromJson(*parsed, again).has_value(), "written payload record does not read back");
  fuzz::Require(WriteJson(ToJson(again)) == once, "payload record changes on a round trip");
}

void Discovery(const ipc::Message& m) {
  ipc::DiscoveryResponsePayload record;
  if (!m.ParsePayload(record)) return;
  const std::string once = WriteJson(ipc::DiscoveryResponseJson(record.Success, record.PipeName, record.Error));
  auto parsed = ParseJson(once);
  fuzz::Require(parsed.has_value(), "written discovery answer does not parse");
  ipc::DiscoveryResponsePayload again;
  fuzz::Require(FromJson(*parsed, again).has_value(), "written discovery answer does not read back");
  fuzz::Require(again.Success == record.Success && again.PipeName == record.PipeName && again.Error == record.Error,
                "discovery answer changes on a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto message = ipc::DecodeMessage(input);
  if (!message) return 0;

  auto line = message->Encode();
  if (line) {
    fuzz::Require(!line->empty() && line->back() == '\n', "encoded message does not end its line");
    fuzz::Require(line->find('\n') == line->size() - 1, "encoded message spans lines");
    auto again = ipc::DecodeMessage(*line);
    fuzz::Require(again.has_value(), "encoded message does not decode");
    fuzz::Require(again->Type == message->Type && again->ID == message->ID &&
                      again->Timestamp == message->Timestamp,
                  "envelope changes on a round trip");
  }

  Record<ipc::HandshakePayload>(*message);
  Record<ipc::HandshakeAckPayload>(*message);
  Record<ipc::CommandPayload>(*message);
  Record<ipc::ResponsePayload>(*message);
  Discovery(*message);
  return 0;
}
