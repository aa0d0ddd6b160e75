// Shared main of the unit test programs: the service log goes to a temporary
// directory, so no test writes below the machine's real log directory.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "logger/logger.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  char dir_template[] = "/tmp/ostra-unit-log-XXXXXX";
  if (const char* dir = mkdtemp(dir_template)) {
    ostra::logger::InitForTest(dir, "OstraDeviceAgent");
  }
  return RUN_ALL_TESTS();
}
