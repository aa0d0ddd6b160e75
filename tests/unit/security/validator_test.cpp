#include "security/validator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace ostra::security {
namespace {

// Success maps to the empty string, so comparing with "" asserts that the command was accepted.
std::string outcome(const Status& st) { return st ? std::string() : st.error().message; }

// What the last call of `recordingRule` saw.
struct Seen {
  int calls = 0;
  Json args;  // null = no argument map
  const config::Config* config = nullptr;
};
Seen g_seen;

Status recordingRule(const Json* args, const config::Config* config) {
  ++g_seen.calls;
  // The arguments are copied, so later checks do not depend on the pointer staying valid.
  g_seen.args = args != nullptr ? *args : Json(nullptr);
  g_seen.config = config;
  if (args != nullptr && args->is_object() && args->contains("bad")) return Fail("bad argument");
  return Ok();
}

protocol::Command command(const std::string& type, const std::string& action) {
  protocol::Command c;
  c.ID = "cmd-1";
  c.Type = type;
  c.Action = action;
  return c;
}

// The generic rules come in a fixed order (rate limit, type, known action)
// and the action's rule runs last, on the command's argument map, with the
// validator's configuration.
TEST(ValidatorTest, GenericRulesThenTheActionsRule) {
  auto cfg = std::make_shared<config::Config>();
  auto bucket = std::make_shared<TokenBucket>(6);
  Validator v(cfg, bucket);
  g_seen = {};

  EXPECT_EQ(outcome(v.ValidateCommand(command("", "A"), recordingRule)), "command type is required");
  EXPECT_EQ(outcome(v.ValidateCommand(command("RESPONSE", "A"), recordingRule)), "invalid command type: RESPONSE");
  // A null rule is how an unknown action shows up, hence the "invalid API action" message.
  EXPECT_EQ(outcome(v.ValidateCommand(command("COMMAND", "A"), nullptr)), "invalid API action: A");
  EXPECT_EQ(g_seen.calls, 0) << "the action's rule runs only after the generic rules pass";

  protocol::Command c = command("COMMAND", "A");
  c.Parameters = Json::parse(R"({"p":1})");
  EXPECT_EQ(outcome(v.ValidateCommand(c, recordingRule)), "");
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.args, Json::parse(R"({"p":1})")) << "no payload: the parameters are the arguments";
  EXPECT_EQ(g_seen.config, cfg.get());

  c.Payload = Json::parse(R"({"bad":true})");
  EXPECT_EQ(outcome(v.ValidateCommand(c, recordingRule)), "bad argument");
  EXPECT_EQ(g_seen.args, Json::parse(R"({"bad":true})")) << "a payload wins over the parameters";

  EXPECT_EQ(outcome(v.ValidateCommand(command("COMMAND", "A"), recordingRule)), "");
  EXPECT_TRUE(g_seen.args.is_null()) << "no payload and no parameters: no argument map";
  // Three refused by generic rules and three that reached the action's rule make six; the "bad
  // argument" refusal also cost a token.
  EXPECT_EQ(bucket->Available(), 0) << "every command spent a token";
  // The empty type would give "command type is required" if the type were checked first.
  EXPECT_EQ(outcome(v.ValidateCommand(command("", "A"), recordingRule)), "rate limit exceeded")
      << "the limit comes before every rule";
  EXPECT_EQ(g_seen.calls, 3);
}

// The type is matched exactly, and the argument map is the payload unless
// that is absent (not sent or JSON null).
TEST(ValidatorTest, TypeCaseAndWhichMapTheRuleSees) {
  Validator v(std::make_shared<config::Config>(), std::make_shared<TokenBucket>(1000));
  g_seen = {};
  EXPECT_EQ(outcome(v.ValidateCommand(command("command", "A"), recordingRule)), "invalid command type: command");
  EXPECT_EQ(outcome(v.ValidateCommand(command("COMMAND", ""), nullptr)), "invalid API action: ");

  protocol::Command c = command("COMMAND", "A");
  c.Parameters = Json::parse(R"({"from":"parameters"})");
  c.Payload = Json(nullptr);
  EXPECT_EQ(outcome(v.ValidateCommand(c, recordingRule)), "");
  EXPECT_EQ(g_seen.args, Json::parse(R"({"from":"parameters"})")) << "a null payload counts as absent";
  c.Payload = Json::object();
  EXPECT_EQ(outcome(v.ValidateCommand(c, recordingRule)), "");
  EXPECT_EQ(g_seen.args, Json::object()) << "an empty payload wins";
  c.Payload = Json::array({1, 2});
  EXPECT_EQ(outcome(v.ValidateCommand(c, recordingRule)), "");
  EXPECT_EQ(g_seen.args, Json::array({1, 2})) << "a payload that is not an object is still the map";
  EXPECT_EQ(g_seen.calls, 3);
}

// Refused commands spend their token too; a refill lets commands through.
TEST(ValidatorTest, EveryCommandSpendsAToken) {
  auto bucket = std::make_shared<TokenBucket>(10);
  Validator v(std::make_shared<config::Config>(), bucket);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(outcome(v.ValidateCommand(command("COMMAND", "NOPE"), nullptr)), "invalid API action: NOPE");
  }
  EXPECT_EQ(outcome(v.ValidateCommand(command("COMMAND", "A"), recordingRule)), "rate limit exceeded");
  bucket->Refill();
  EXPECT_EQ(outcome(v.ValidateCommand(command("COMMAND", "A"), recordingRule)), "");
  EXPECT_EQ(bucket->Available(), 9);
}

}  // namespace
}  // namespace ostra::security
