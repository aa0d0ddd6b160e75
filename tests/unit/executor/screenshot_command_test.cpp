#include <gtest/gtest.h>

#include <string>

#include "executor/commands/screenshot.h"
#include "executor_test_support.h"

namespace ostra::executor::commands {
namespace {

using executor::testing::ParamsFrom;
using executor::testing::ParseError;

TEST(ScreenshotCommandTest, ParserTable) {
  const std::string badUPN = "target_user_upn must be a valid UPN (user@domain) or domain\\user format";
  struct Case {
    std::string name, params, error;
    int64_t timeout = 30;
  };
  const Case cases[] = {
      {"valid", R"({"initiator_user_upn":"a@b"})", ""},
      {"no params", "", "initiator_user_upn parameter is required"},
      {"no initiator", R"({"timeout_seconds":5})", "initiator_user_upn parameter is required"},
      {"initiator number", R"({"initiator_user_upn":5})", "initiator_user_upn parameter is required"},
      {"timeout 60", R"({"initiator_user_upn":"a@b","timeout_seconds":60})", "", 60},
      {"timeout 9.9 truncates", R"({"initiator_user_upn":"a@b","timeout_seconds":9.9})", "", 9},
      {"timeout 0.5 truncates to 0", R"({"initiator_user_upn":"a@b","timeout_seconds":0.5})", "", 0},
      {"timeout 61", R"({"initiator_user_upn":"a@b","timeout_seconds":61})",
       "timeout_seconds must be between 1 and 60 seconds"},
      {"timeout 0", R"({"initiator_user_upn":"a@b","timeout_seconds":0})",
       "timeout_seconds must be between 1 and 60 seconds"},
      {"timeout string untested", R"({"initiator_user_upn":"a@b","timeout_seconds":"999"})", "", 30},
      {"bare target", R"({"initiator_user_upn":"a@b","target_user_upn":"bob"})", badUPN},
      {"initiator before timeout", R"({"timeout_seconds":99,"target_user_upn":"bob"})",
       "initiator_user_upn parameter is required"},
      {"timeout before target", R"({"initiator_user_upn":"a@b","timeout_seconds":99,"target_user_upn":"bob"})",
       "timeout_seconds must be between 1 and 60 seconds"},
  };
  for (const Case& c : cases) {
    auto params = ParamsFrom(c.params);
    Result<ScreenshotRequest> r = ParseScreenshot(params.get(), nullptr);
    EXPECT_EQ(ParseError(r), c.error) << c.name;
    if (r) {
      EXPECT_EQ(r->timeout_seconds, c.timeout) << c.name;
    }
  }

  auto params = ParamsFrom(R"({"initiator_user_upn":"a@b","device_id":"dev-1","target_user_upn":"CORP\\bob"})");
  Result<ScreenshotRequest> r = ParseScreenshot(params.get(), nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->initiator_upn, "a@b");
  EXPECT_EQ(r->device_id, "dev-1");
  EXPECT_EQ(r->target_upn, "CORP\\bob");
}

}  // namespace
}  // namespace ostra::executor::commands
