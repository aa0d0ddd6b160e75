#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "agent/modes.h"
#include "support/config_fixtures.h"

namespace ostra::agent {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::WriteFile;

// The helper mode hands its process over only to a lean helper program as
// trusted as the agent program itself.
TEST(LeanHelperBeside, OnlyAProgramOwnedLikeTheAgentAndWritableByItsOwnerAlone) {
  struct Case {
    const char* name;
    int mode;  // of the helper program; -1: none there, -2: a directory
    bool other_owner;
    bool taken;
  };
  const Case cases[] = {
      {"an executable 0755", 0755, false, true}, {"owner-only 0700", 0700, false, true},
      {"none there", -1, false, false},          {"a directory", -2, false, false},
      {"group-writable", 0775, false, false},    {"world-writable", 0757, false, false},
      {"not executable", 0644, false, false},    {"another owner", 0755, true, false},
  };
  TempDir tmp;
  const std::string program = tmp / "OstraDeviceAgent";
  const std::string lean = tmp / "OstraDeviceAgentHelper";
  WriteFile(program, "#!/bin/sh\n");
  ::chmod(program.c_str(), 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lean);
    if (c.other_owner && ::geteuid() != 0) continue;  // only root can give a file away
    if (c.mode == -2) {
      fs::create_directory(lean);
    } else if (c.mode >= 0) {
      WriteFile(lean, "#!/bin/sh\n");
      ASSERT_EQ(::chmod(lean.c_str(), static_cast<mode_t>(c.mode)), 0);
      if (c.other_owner) {
        ASSERT_EQ(::chown(lean.c_str(), 65534, 65534), 0);
      }
    }
    const std::optional<std::string> found = LeanHelperBeside(program);
    if (c.taken) {
      EXPECT_EQ(found, std::optional<std::string>(lean));
    } else {
      EXPECT_EQ(found, std::nullopt);
    }
  }
  EXPECT_EQ(LeanHelperBeside("OstraDeviceAgent"), std::nullopt) << "a program without a directory";
}

}  // namespace
}  // namespace ostra::agent
