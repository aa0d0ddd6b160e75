#include "protocol/protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "logger/logger.h"
#include "support/read_text.h"

namespace ostra::protocol {
namespace {

using testing_support::ReadText;

// Each test gets its own directory and log file, so a line found through Log() was written by that
// same test.
class ProtocolLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/ostra-protocol-XXXXXX";
    dir_ = mkdtemp(tmpl);
    logger::InitForTest(dir_, "protocol");
    // The PONG case expects a DEBUG line, which needs the level lowered this far.
    logger::SetLevel(logger::LogLevel::kDebug);
  }
  void TearDown() override {
    // The level is not tied to the fixture object, so it is set to kInfo again for tests that run
    // later in the same process.
    logger::SetLevel(logger::LogLevel::kInfo);
    std::string cmd = "rm -rf " + dir_;
    (void)!system(cmd.c_str());
  }
  std::string Log() const { return ReadText(dir_ + "/protocol.log"); }
  std::string dir_;
};

TEST(ProtocolTest, PingFrameIsExact) { EXPECT_EQ(kPingFrame, R"({"type":"PING"})"); }

// Frames that decode to an error, or to nothing to do.
TEST_F(ProtocolLogTest, DecodeFrameErrorsAndNoActions) {
  struct Case {
    std::string frame;
    std::string error_prefix;  // empty: success with NoAction
    std::string log;           // expected log fragment
  };
  // Text that is not JSON, an array and a bare string fail as unmarshal errors, but a bare null is
  // reported as an object without a type. The type match is case-sensitive: "command" is unknown
  // and leads to no action, not to an error.
  const Case cases[] = {
      {"not json", "failed to unmarshal message: ", ""},
      {"", "failed to unmarshal message: ", ""},
      {"[1,2]", "failed to unmarshal message: ", ""},
      {R"("COMMAND")", "failed to unmarshal message: ", ""},
      {R"({"id":"x"})", "message missing type field", ""},
      {R"({"type":5})", "message missing type field", ""},
      {R"({"type":null})", "message missing type field", ""},
      {"null", "message missing type field", ""},
      {R"({"type":"PONG","extra":1})", "", "[DEBUG] Received PONG"},
      {R"({"type":"PING"})", "", "[WARN] Unknown message type: PING"},
      {R"({"type":"command","id":"c"})", "", "[WARN] Unknown message type: command"},
      {R"({"type":"RESPONSE"})", "", "[WARN] Unknown message type: RESPONSE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto got = DecodeFrame(c.frame);
    if (!c.error_prefix.empty()) {
      ASSERT_FALSE(got.has_value());
      // rfind with start position 0 can match only at the very beginning, so a result of 0 means
      // "starts with". Only the prefix is compared because parser detail may follow it.
      EXPECT_EQ(got.error().message.rfind(c.error_prefix, 0), 0u) << got.error().message;
      if (c.error_prefix == "message missing type field") {
        EXPECT_EQ(got.error().message, c.error_prefix);
      }
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      ASSERT_TRUE(std::holds_alternative<NoAction>(*got));
      // The expected flag is derived from the frame text: true for the PONG row, false for the
      // unknown types.
      EXPECT_EQ(std::get<NoAction>(*got).pong, c.frame.find("\"PONG\"") != std::string::npos);
      // The log file grows from row to row, so each row's fragment has to be unique to it; here
      // the quoted type makes it so.
      EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    }
  }
}

TEST(ProtocolTest, DecodeCommandRules) {
  struct Case {
    std::string frame;
    std::string id;
    std::string action;
    std::optional<std::string> payload;  // WriteJson of Payload
    int64_t timestamp;
  };
  // An object payload wins over parameters; if the payload is missing or not an object, parameters
  // are used, so c5 with payload "str" ends up with {"q":2}. Timestamps are cut toward zero and
  // clamped (12.9 gives 12, 1e300 gives INT64_MAX), and a string timestamp gives 0. An id or
  // action that is not a string decodes as empty instead of failing the frame.
  const Case cases[] = {
      {R"({"type":"COMMAND","id":"c1","action":"GET_SYSTEM_INFO","payload":{"b":1,"a":"x"},"timestamp":1700000000})",
       "c1", "GET_SYSTEM_INFO", R"({"a":"x","b":1})", 1700000000},
      {R"({"type":"COMMAND","id":"c2","action":"A","parameters":{"p":true}})", "c2", "A", R"({"p":true})", 0},
      {R"({"type":"COMMAND","id":"c3","payload":{"x":1},"parameters":{"p":true}})", "c3", "", R"({"x":1})", 0},
      {R"({"type":"COMMAND","id":"c4","payload":[1,2]})", "c4", "", std::nullopt, 0},
      {R"({"type":"COMMAND","id":"c5","payload":"str","parameters":{"q":2}})", "c5", "", R"({"q":2})", 0},
      {R"({"type":"COMMAND","id":"c6","payload":null})", "c6", "", std::nullopt, 0},
      {R"({"type":"COMMAND","timestamp":12.9})", "", "", std::nullopt, 12},
      {R"({"type":"COMMAND","timestamp":-2.5})", "", "", std::nullopt, -2},
      {R"({"type":"COMMAND","timestamp":"123"})", "", "", std::nullopt, 0},
      {R"({"type":"COMMAND","timestamp":1e300})", "", "", std::nullopt, INT64_MAX},
      {R"({"type":"COMMAND","id":42,"action":7})", "", "", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto got = DecodeFrame(c.frame);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // get_if gives a null pointer for another alternative, so a wrong decode fails the assertion
    // below instead of throwing.
    const Command* cmd = std::get_if<Command>(&*got);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->ID, c.id);
    EXPECT_EQ(cmd->Type, "COMMAND");
    EXPECT_EQ(cmd->Action, c.action);
    EXPECT_EQ(cmd->Timestamp, c.timestamp);
    // Arguments sent as parameters are handed over in Payload, so Parameters stays unset even for
    // row c2.
    EXPECT_FALSE(cmd->Parameters.has_value());
    if (c.payload) {
      ASSERT_TRUE(cmd->Payload.has_value());
      // WriteJson puts keys in sorted order: the first row arrives as b, a and is expected as a,
      // b.
      EXPECT_EQ(WriteJson(*cmd->Payload), *c.payload);
    } else {
      EXPECT_FALSE(cmd->Payload.has_value());
    }
  }
}

TEST(ProtocolTest, InvalidUtf8InsideStringsIsReplaced) {
  // The literal is split after \xff because b is a hex digit and would otherwise be read as part
  // of the escape. The byte ff cannot occur in UTF-8; it is expected back as the three bytes EF BF
  // BD, the encoding of U+FFFD, with a and b untouched.
  std::string frame =
      "{\"type\":\"COMMAND\",\"id\":\"a\xff"
      "b\",\"action\":\"X\"}";
  auto got = DecodeFrame(frame);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(std::get<Command>(*got).ID,
            "a\xEF\xBF\xBD"
            "b");
}

// Handler output -> completed response -> whole frame, byte for byte.
TEST_F(ProtocolLogTest, CompleteAndBuildResponseFrames) {
  struct Case {
    std::string name;
    CommandResponse response;
    std::optional<Error> handler_error;
    std::string command_id;
    std::string frame;
    int64_t command_timestamp = 0;
  };
  const int64_t now = 1700000123;
  auto resp = [](std::string status, OrderedJson data = nullptr, std::string error = "", int64_t ts = 0) {
    CommandResponse r;
    r.Status = std::move(status);
    r.Data = std::move(data);
    r.Error = std::move(error);
    r.Timestamp = ts;
    return r;
  };
  OrderedJson record = OrderedJson::object();
  record["zeta"] = 1;
  record["alpha"] = "a<b>&c";
  CommandResponse with_result = resp("SUCCESS");
  with_result.Result = OrderedJson{{"r", 2}};
  with_result.ID = "internal";
  with_result.Message = "hidden";
  CommandResponse handler_record = resp("success", OrderedJson{{"ignored", true}});
  handler_record.CorrelationID = "other";
  CommandResponse preset = resp("ERROR", nullptr, "bad", 55);
  preset.CorrelationID = "mine";
  preset.Type = "CUSTOM";

  const Case cases[] = {
      {"success lower case with data keeps record order", resp("success", record), std::nullopt, "c1",
       R"({"correlation_id":"c1","data":{"zeta":1,"alpha":"a\u003cb\u003e\u0026c"},"status":"SUCCESS","timestamp":1700000123,"type":"RESPONSE"})"},
      {"empty status becomes SUCCESS, no data", resp(""), std::nullopt, "c2",
       R"({"correlation_id":"c2","status":"SUCCESS","timestamp":1700000123,"type":"RESPONSE"})"},
      {"mixed case passes through without data", resp("Success", record), std::nullopt, "c3",
       R"({"correlation_id":"c3","status":"Success","timestamp":1700000123,"type":"RESPONSE"})"},
      {"mixed case with error text", resp("Success", record, "why"), std::nullopt, "c3",
       R"({"correlation_id":"c3","error":"why","status":"Success","timestamp":1700000123,"type":"RESPONSE"})"},
      {"error lower case", resp("error", record, "boom & bust"), std::nullopt, "c4",
       R"({"correlation_id":"c4","error":"boom \u0026 bust","status":"ERROR","timestamp":1700000123,"type":"RESPONSE"})"},
      {"ERROR with empty error has neither key", resp("ERROR", record), std::nullopt, "c5",
       R"({"correlation_id":"c5","status":"ERROR","timestamp":1700000123,"type":"RESPONSE"})"},
      {"SUCCESS never carries error", resp("SUCCESS", nullptr, "ignored"), std::nullopt, "c6",
       R"({"correlation_id":"c6","status":"SUCCESS","timestamp":1700000123,"type":"RESPONSE"})"},
      {"result in place of null data; ID and Message never sent", with_result, std::nullopt, "c7",
       R"({"correlation_id":"c7","data":{"r":2},"status":"SUCCESS","timestamp":1700000123,"type":"RESPONSE"})"},
      {"handler error replaces the record", handler_record, Error("handler failed"), "c8",
       R"({"correlation_id":"c8","error":"handler failed","status":"ERROR","timestamp":1700000123,"type":"RESPONSE"})"},
      {"preset fields are kept, command timestamp echoed", preset, std::nullopt, "c9",
       R"({"correlation_id":"mine","error":"bad","status":"ERROR","timestamp":55,"type":"CUSTOM"})"},
      {"empty command id", resp("SUCCESS", OrderedJson::array({1, 2.5})), std::nullopt, "",
       R"({"correlation_id":"","data":[1,2.5],"status":"SUCCESS","timestamp":1700000123,"type":"RESPONSE"})"},
      {"blank-padded status untouched", resp(" error "), std::nullopt, "c10",
       R"({"correlation_id":"c10","status":" error ","timestamp":1700000123,"type":"RESPONSE"})"},
      {"the command's time stamp stands in for an empty one", resp("SUCCESS"), std::nullopt, "c11",
       R"({"correlation_id":"c11","status":"SUCCESS","timestamp":42,"type":"RESPONSE"})", 42},
      {"a handler error is stamped now, not with the command's time", resp("SUCCESS"), Error("no"), "c12",
       R"({"correlation_id":"c12","error":"no","status":"ERROR","timestamp":1700000123,"type":"RESPONSE"})", 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::Command command;
    command.ID = c.command_id;
    command.Timestamp = c.command_timestamp;
    CommandResponse done = CompleteResponse(c.response, c.handler_error, command, now);
    EXPECT_EQ(BuildResponseFrame(done), c.frame);
    // Handed over, the response gives up its data once it is in the frame.
    EXPECT_EQ(BuildResponseFrame(std::move(done)), c.frame);
    EXPECT_TRUE(done.Data.is_null());    // NOLINT(bugprone-use-after-move,hicpp-invalid-access-moved)
    EXPECT_TRUE(done.Result.is_null());  // NOLINT(bugprone-use-after-move,hicpp-invalid-access-moved)
  }
  EXPECT_NE(Log().find("[ERROR] Command handler error: handler failed"), std::string::npos);
}

// A script's megabyte of output (lines, control bytes, characters escaped for
// HTML): the frame is the exact text, in a string of its own size, not one
// grown by doubling to up to twice that.
TEST(BuildResponseFrame, LargeDataGoesIntoAFrameOfItsExactSize) {
  std::string output;
  for (int i = 0; output.size() < (std::size_t{1} << 20); ++i) output += "line <" + std::to_string(i) + "> &\t\x01\n";
  OrderedJson data = OrderedJson::object();
  data["status"] = "timeout";
  data["output"] = output;
  data["exit_code"] = -1;
  CommandResponse response;
  response.CorrelationID = "big";
  response.Type = "RESPONSE";
  response.Status = "SUCCESS";
  response.Timestamp = 7;
  response.Data = data;
  const std::string expected = R"({"correlation_id":"big","data":)" + WriteJson(data) +
                               R"(,"status":"SUCCESS","timestamp":7,"type":"RESPONSE"})";
  const std::string frame = BuildResponseFrame(std::move(response));
  EXPECT_EQ(frame, expected);
  EXPECT_LE(frame.capacity(), frame.size() + 64) << "reserved " << frame.capacity() << " for " << frame.size();
  EXPECT_TRUE(response.Data.is_null());  // NOLINT(bugprone-use-after-move,hicpp-invalid-access-moved)
}

TEST(ProtocolTest, BuildAgentMessage) {
  // Inserted as users, count and username, idle_time; the expected text has both levels sorted,
  // unlike data in a response frame, which keeps its order.
  OrderedJson users = OrderedJson::object();
  users["users"] = OrderedJson::array({OrderedJson{{"username", "bob&co"}, {"idle_time", 5}}});
  users["count"] = 1;
  auto msg = BuildAgentMessage("USER_REPORT", users, 1700000000);
  ASSERT_TRUE(msg.has_value()) << msg.error().message;
  EXPECT_EQ(
      *msg,
      R"({"data":{"count":1,"users":[{"idle_time":5,"username":"bob\u0026co"}]},"timestamp":1700000000,"type":"USER_REPORT"})");

  // Integers pass through a double: above 2^53 they lose precision.
  auto big = BuildAgentMessage("X", OrderedJson{{"n", 9007199254740993LL}, {"f", 0.5}}, 1);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(*big, R"({"data":{"f":0.5,"n":9007199254740992},"timestamp":1,"type":"X"})");

  // Null data is written out as a null here, whereas a response frame drops the key.
  auto null_data = BuildAgentMessage("X", nullptr, 2);
  ASSERT_TRUE(null_data.has_value());
  EXPECT_EQ(*null_data, R"({"data":null,"timestamp":2,"type":"X"})");

  // JSON has no notation for NaN, so the call returns an error and no message.
  auto nan = BuildAgentMessage("X", OrderedJson{{"v", std::nan("")}}, 3);
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().message, "failed to marshal data: json: unsupported value: NaN");
}

}  // namespace
}  // namespace ostra::protocol
