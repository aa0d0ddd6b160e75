#pragma once

// Shared by the fuzz targets: quiet logging and a check that ends the run
// with a message libFuzzer reports as a crash (kept input included).

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "logger/logger.h"

namespace ostra::fuzz {

// Library code logs outside text at debug/info/warn level; only errors are
// formatted and written, so the run is not dominated by log output.
inline void QuietLogging() { logger::SetLevel(logger::LogLevel::kError); }

[[noreturn]] inline void Violation(std::string_view what) {
  std::fprintf(stderr, "fuzz property violated: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void Require(bool ok, std::string_view what) {
  if (!ok) Violation(what);
}

}  // namespace ostra::fuzz
