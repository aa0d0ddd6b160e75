// Shared main of the unit test programs: the service log goes to a temporary
// directory, so no test writes below the machine's real log directory; the
// directory goes when the tests are done (CTest starts one process per test).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "logger/logger.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  char dir_template[] = "/tmp/ostra-unit-log-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir != nullptr) {
    ostra::logger::InitForTest(dir, "OstraDeviceAgent");
  }
  const int result = RUN_ALL_TESTS();
  if (dir != nullptr) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  return result;
}
