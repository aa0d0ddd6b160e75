// User-session channel: one message line, its envelope and every payload
// record either side reads. A decoded envelope encodes to a line that decodes
// to the same envelope; a decoded record written and read again is the same.
// Then what each side does with what it read: the helper takes its ping
// period from the service's handshake answer, the service picks a session by
// the user name a helper claimed and turns a helper's answer into the result
// it sends to the cloud.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "executor/computeruse/executor.h"
#include "fuzz_support.h"
#include "ipc/conn.h"
#include "ipc/protocol.h"
#include "ipc/server.h"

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

// Helper side: the announced ping period, and the read deadline of three
// periods computed from it, stay within the clock's range.
void HelperReadsAck(const ipc::Message& m) {
  ipc::HandshakeAckPayload ack;
  if (!m.ParsePayload(ack)) return;
  const std::chrono::milliseconds current(30000);
  const auto period = ipc::AnnouncedPingInterval(ack.PingInterval, current);
  fuzz::Require(period > std::chrono::milliseconds::zero() && period <= ipc::kMaxPingInterval,
                "ping period out of range");
  fuzz::Require(ack.PingInterval > 0 || period == current, "ping period changed by an answer that names none");
  const auto deadline = ipc::After(period * 3);
  fuzz::Require(deadline.has_value() && *deadline > ipc::SteadyClock::now(), "read deadline already past");
}

// Service side: the claimed user name chooses among connected sessions, and a
// helper's answer becomes the cloud's result.
void ServiceReadsHelper(const ipc::Message& m) {
  ipc::HandshakePayload hs;
  if (m.ParsePayload(hs)) {
    const std::vector<std::string> sessions = {"alice", "CORP\\bob", "carol@example.com", hs.UserName};
    const auto chosen = ipc::SelectSessionForUser(sessions, hs.UserName);
    fuzz::Require(chosen.has_value() && *chosen < sessions.size(), "a session's own user name selects nothing");
    fuzz::Require(ipc::extractUsername(hs.UserName).size() <= hs.UserName.size(), "bare name longer than the name");
    const auto none = ipc::SelectSessionForUser({}, hs.UserName);
    fuzz::Require(!none.has_value(), "a user name selects a session when there are none");
  }
  ipc::ResponsePayload reply;
  if (m.ParsePayload(reply)) {
    const executor::computeruse::ResponsePayload relayed{reply.Status, reply.Data, reply.ErrorMessage, reply.ErrorCode,
                                                         reply.DurationMs};
    const auto result =
        executor::computeruse::ToResult(relayed, "user@example.com", "admin@example.com", "device-1", "click");
    const std::string text = WriteJson(executor::computeruse::ToJson(result));
    auto back = ParseJson(text);
    fuzz::Require(back.has_value() && back->is_object(), "the cloud's result is not a JSON object");
    const auto status = ParseJson(WriteJson(Json(reply.Status)));
    fuzz::Require(status.has_value() && back->value("status", std::string()) == status->get<std::string>(),
                  "result status differs from the answer");
  }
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
    fuzz::Require(again->Type == message->Type && again->ID == message->ID && again->Timestamp == message->Timestamp,
                  "envelope changes on a round trip");
  }

  Record<ipc::HandshakePayload>(*message);
  Record<ipc::HandshakeAckPayload>(*message);
  Record<ipc::CommandPayload>(*message);
  Record<ipc::ResponsePayload>(*message);
  Discovery(*message);
  HelperReadsAck(*message);
  ServiceReadsHelper(*message);
  return 0;
}
