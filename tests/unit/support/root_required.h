#pragma once

// Cases that need root (or a tool only root can use) skip where they cannot
// run, so that a developer can run the unit tests as an ordinary user. A run
// that must include them (CTest sets OSTRA_ROOT_REQUIRED=1, see
// cmake/OstraModule.cmake) fails such a case instead of skipping it: a green
// run then means they ran.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace ostra::testing_support {

inline bool RootRunRequired() {
  const char* v = std::getenv("OSTRA_ROOT_REQUIRED");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace ostra::testing_support

// In a test body: unless `can_run`, skips the case, or fails it where the run
// requires it. `why` says what is missing.
#define OSTRA_SKIP_UNLESS(can_run, why)                                                        \
  do {                                                                                         \
    if (!(can_run)) {                                                                          \
      if (::ostra::testing_support::RootRunRequired()) FAIL() << "cannot run here: " << (why); \
      GTEST_SKIP() << (why);                                                                   \
    }                                                                                          \
  } while (false)
