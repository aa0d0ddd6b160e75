#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "executor/commands/computer_use.h"
#include "executor_test_support.h"

namespace ostra::executor::commands {
namespace {

using executor::testing::ParamsFrom;
using executor::testing::ParseError;

TEST(ComputerUseCommandTest, ParserTable) {
  struct Case {
    std::string name, params, error;
    int64_t timeout = 30000;
  };
  const Case cases[] = {
      {"valid", R"({"action":"mouse_click","initiator_user_upn":"a@b"})", ""},
      {"no action whatever else", R"({"timeout_ms":999999,"target_user_upn":"x"})", "action parameter is required"},
      {"no params", "", "action parameter is required"},
      {"action number", R"({"action":3,"initiator_user_upn":"a@b"})", "action parameter is required"},
      {"action object", R"({"action":{"x":1},"initiator_user_upn":"a@b"})", "action parameter is required"},
      {"unknown action", R"({"action":"Mouse_Click","initiator_user_upn":"a@b"})",
       "invalid computer use action: Mouse_Click"},
      {"no initiator", R"({"action":"clipboard_get"})", "initiator_user_upn parameter is required"},
      {"initiator a list", R"({"action":"mouse_move","initiator_user_upn":[],"timeout_ms":"5"})",
       "initiator_user_upn parameter is required"},
      {"timeout 60000", R"({"action":"screenshot","initiator_user_upn":"a@b","timeout_ms":60000})", "", 60000},
      {"timeout 1500.7 truncates", R"({"action":"screenshot","initiator_user_upn":"a@b","timeout_ms":1500.7})", "",
       1500},
      {"timeout 0.4 passes as 0", R"({"action":"screenshot","initiator_user_upn":"a@b","timeout_ms":0.4})", "", 0},
      {"timeout as text is the default", R"({"action":"screenshot","initiator_user_upn":"a@b","timeout_ms":"5"})", "",
       30000},
      {"timeout 120000", R"({"action":"screenshot","initiator_user_upn":"a@b","timeout_ms":120000})",
       "timeout_ms must be between 1 and 60000 milliseconds"},
      {"timeout negative", R"({"action":"screenshot","initiator_user_upn":"a@b","timeout_ms":-1})",
       "timeout_ms must be between 1 and 60000 milliseconds"},
      {"bare target", R"({"action":"screenshot","initiator_user_upn":"a@b","target_user_upn":"bob"})",
       "target_user_upn must be a valid UPN (user@domain) or domain\\user format"},
  };
  for (const Case& c : cases) {
    auto params = ParamsFrom(c.params);
    Result<ComputerUseRequest> r = ParseComputerUse(params.get(), nullptr);
    EXPECT_EQ(ParseError(r), c.error) << c.name;
    if (r) {
      EXPECT_EQ(r->timeout_ms, c.timeout) << c.name;
    }
  }
}

TEST(ComputerUseCommandTest, EveryHelperActionAndTheRequestFields) {
  // Every action a helper knows, written out, and a plausible one it does not.
  const std::pair<std::string_view, std::string_view> actions[] = {
      {"screenshot", ""},      {"mouse_move", ""},
      {"mouse_click", ""},     {"mouse_down", ""},
      {"mouse_up", ""},        {"mouse_scroll", ""},
      {"keyboard_type", ""},   {"keyboard_key", ""},
      {"keyboard_down", ""},   {"keyboard_up", ""},
      {"get_window_info", ""}, {"list_windows", ""},
      {"focus_window", ""},    {"clipboard_get", ""},
      {"clipboard_set", ""},   {"mouse_drag", "invalid computer use action: mouse_drag"},
  };
  for (const auto& [action, want] : actions) {
    Json p = {{"action", action}, {"initiator_user_upn", "a@b"}};
    EXPECT_EQ(ParseError(ParseComputerUse(&p, nullptr)), want) << action;
  }

  Json p = Json::parse(R"({"action":"keyboard_type","initiator_user_upn":"a@b","device_id":"dev-1",
                           "target_user_upn":"bob@corp.example","parameters":{"text":"hi"}})");
  Result<ComputerUseRequest> r = ParseComputerUse(&p, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->action, "keyboard_type");
  EXPECT_EQ(r->initiator_upn, "a@b");
  EXPECT_EQ(r->device_id, "dev-1");
  EXPECT_EQ(r->target_upn, "bob@corp.example");
  EXPECT_EQ(r->parameters, Json::parse(R"({"text":"hi"})"));
  p["parameters"] = Json::array({1});
  r = ParseComputerUse(&p, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->parameters, Json::object()) << "parameters that are not an object read as none";
}

}  // namespace
}  // namespace ostra::executor::commands
