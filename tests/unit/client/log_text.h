#pragma once

// Reading what a test's service log holds.

#include <cstddef>
#include <string>

#include "support/read_text.h"

namespace ostra::testing {

using ::ostra::testing_support::ReadText;

// How often `needle` occurs in `hay` (overlaps counted).
inline size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace ostra::testing
