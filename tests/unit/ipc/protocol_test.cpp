// Messages and payload records: exact bytes, omit-when-empty rules, and how
// lines that do not fit the records are read.

#include "ipc/protocol.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/text.h"
#include "naming/naming.h"

namespace ostra::ipc {
namespace {

// Pins the text that travels between service and helper, working on values in memory without
// sockets. Writing is compared as whole strings, so a change in key order, escaping or the
// dropping of empty fields shows at once. Reading takes two steps: DecodeMessage reads the
// envelope, then ParsePayload fills the record that the caller chose. A bad envelope therefore
// fails at the first step and a bad payload only at the second.
TEST(ProtocolTest, ExactBytesOfMessagesAndPayloads) {
  Message ping = NewMessage("ping");
  // NewMessage stamps the current time, so a fixed value is set before the bytes are compared.
  ping.Timestamp = 1700000000123;
  EXPECT_EQ(*ping.Encode(), "{\"type\":\"ping\",\"timestamp\":1700000000123}\n");

  CommandPayload cmd;
  cmd.Action = "powershell_execute";
  // Null parameters and a zero timeout leave no key behind.
  EXPECT_EQ(WriteJson(ToJson(cmd)), R"({"action":"powershell_execute"})");
  // Given as b then a, written as a then b: the keys come out sorted, and angle brackets and
  // ampersands inside text become unicode escapes.
  cmd.Parameters = Json{{"b", 1}, {"a", "<&>"}};
  cmd.Timeout = 40000;
  EXPECT_EQ(WriteJson(ToJson(cmd)),
            R"({"action":"powershell_execute","parameters":{"a":"\u003c\u0026\u003e","b":1},"timeout_ms":40000})");

  // Unlike the optional fields, status and duration_ms are written even when empty or zero.
  EXPECT_EQ(WriteJson(ToJson(ResponsePayload{})), R"({"status":"","duration_ms":0})");
  // An empty object in Data is left out, just as null is.
  ResponsePayload r{"error", Json::object(), "computer use action \"x\" not yet implemented on macOS",
                    "NOT_IMPLEMENTED", 3};
  EXPECT_EQ(WriteJson(ToJson(r)),
            R"({"status":"error","error_message":"computer use action \"x\" not yet implemented on macOS",)"
            R"("error_code":"NOT_IMPLEMENTED","duration_ms":3})");

  // Only the empty error message is dropped here; a command_buffer_size of 0 stays.
  HandshakeAckPayload ack{true, "OstraDeviceAgent", "1.0.0", "", 30, 0};
  EXPECT_EQ(WriteJson(ToJson(ack)), R"({"accepted":true,"service_name":"OstraDeviceAgent","version":"1.0.0",)"
                                    R"("ping_interval_seconds":30,"command_buffer_size":0})");
  ack = {false, "OstraDeviceAgent", "1.0.0", "UID mismatch", 30, 0};
  EXPECT_EQ(WriteJson(ToJson(ack)),
            R"({"accepted":false,"service_name":"OstraDeviceAgent","version":"1.0.0","error_message":"UID mismatch",)"
            R"("ping_interval_seconds":30,"command_buffer_size":0})");

  HandshakePayload hs{"501", "jdoe", 77, 78, "1.0.0", "mac-1"};
  Message m = NewMessage("handshake", "", hs);
  m.Timestamp = 5;
  EXPECT_EQ(*m.Encode(),
            "{\"type\":\"handshake\",\"timestamp\":5,\"payload\":{\"user_sid\":\"501\",\"user_name\":\"jdoe\","
            "\"session_id\":77,\"process_id\":78,\"version\":\"1.0.0\",\"machine_name\":\"mac-1\"}}\n");

  Message c = NewMessage("command", "id-1", cmd);
  c.Timestamp = 9;
  // The first 43 characters end right after the timestamp, so this pins the id between type and
  // timestamp and leaves the payload aside.
  EXPECT_EQ(c.Encode()->substr(0, 43), R"({"type":"command","id":"id-1","timestamp":9)");

  // Here the empty error is written and the keys are alphabetical, unlike in the records above.
  EXPECT_EQ(WriteJson(DiscoveryResponseJson(true, naming::ForSuffix("").IPCSocketPath("501"), "")),
            R"({"error":"","pipe_name":"/var/run/ostraagent/user-501.sock","success":true})");
  EXPECT_EQ(SocketPath("501"), naming::IPCSocketPath("501"));
  EXPECT_EQ(DiscoverySocketPath(), naming::IPCDiscoverySocket());
}

TEST(ProtocolTest, NewMessageStampsTheCurrentTimeInMilliseconds) {
  const int64_t before = UnixMillis(*SystemClock());
  Message m = NewMessage("pong");
  EXPECT_GE(m.Timestamp, before);
  EXPECT_LE(m.Timestamp, UnixMillis(*SystemClock()));
  EXPECT_TRUE(m.ID.empty());
  EXPECT_TRUE(m.Payload.empty());
}

TEST(ProtocolTest, DecodingRoundTripAndLenientReading) {
  // Keys match in any case, as TYPE, Id and STATUS show, and the unknown keys extra and more are
  // ignored.
  auto m = DecodeMessage(
      R"({"TYPE":"response","Id":"c-1","timestamp":12,"extra":[1],"payload":{"STATUS":"success","data":{"n":2},"duration_ms":4,"more":true}})"
      "\n");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Type, "response");
  EXPECT_EQ(m->ID, "c-1");
  EXPECT_EQ(m->Timestamp, 12);
  ResponsePayload r;
  ASSERT_TRUE(m->ParsePayload(r));
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.DurationMs, 4);
  ASSERT_TRUE(r.Data["n"].is_number_float());  // numbers of a parameter map are doubles
  EXPECT_EQ(r.Data["n"].get<double>(), 2.0);

  for (const char* line :
       {R"({"type":"command","timestamp":1})", R"({"type":"command","timestamp":1,"payload":null})"}) {
    auto msg = DecodeMessage(line);
    ASSERT_TRUE(msg) << line;
    CommandPayload p;
    // A marker: a payload that is absent or null parses successfully and leaves the record as it
    // was.
    p.Action = "untouched";
    EXPECT_TRUE(msg->ParsePayload(p)) << line;
    EXPECT_EQ(p.Action, "untouched") << line;
    EXPECT_TRUE(p.Parameters.is_null()) << line;
  }
}

TEST(ProtocolTest, LinesAndPayloadsThatDoNotFitAreErrors) {
  struct Case {
    const char* name;
    const char* line;
  };
  const Case envelopes[] = {
      {"not JSON", "hello"},
      {"truncated JSON", R"({"type":"ping")"},
      {"array", "[1,2]"},
      {"timestamp as text", R"({"type":"ping","timestamp":"now"})"},
      {"timestamp fractional", R"({"type":"ping","timestamp":1.5})"},
      {"type as number", R"({"type":7,"timestamp":1})"},
      {"id as object", R"({"type":"ping","id":{},"timestamp":1})"},
  };
  for (const auto& c : envelopes) EXPECT_FALSE(DecodeMessage(c.line)) << c.name;

  // Each envelope here is well formed, so decoding succeeds; the payload is checked only when it
  // is read into a record.
  const Case payloads[] = {
      {"payload not an object", R"({"type":"command","timestamp":1,"payload":[1]})"},
      {"payload a string", R"({"type":"command","timestamp":1,"payload":"x"})"},
      {"action as number", R"({"type":"command","timestamp":1,"payload":{"action":3}})"},
      {"parameters as list", R"({"type":"command","timestamp":1,"payload":{"action":"a","parameters":[1]}})"},
      {"timeout as text", R"({"type":"command","timestamp":1,"payload":{"action":"a","timeout_ms":"9"}})"},
  };
  for (const auto& c : payloads) {
    auto m = DecodeMessage(c.line);
    ASSERT_TRUE(m) << c.name;
    CommandPayload p;
    EXPECT_FALSE(m->ParsePayload(p)) << c.name;
  }
  auto hs = DecodeMessage(R"({"type":"handshake","timestamp":1,"payload":{"session_id":"x"}})");
  ASSERT_TRUE(hs);
  HandshakePayload h;
  auto st = hs->ParsePayload(h);
  ASSERT_FALSE(st);
  // The error has to name the field that did not fit.
  EXPECT_NE(st.error().message.find("session_id"), std::string::npos) << st.error().message;
}

}  // namespace
}  // namespace ostra::ipc
