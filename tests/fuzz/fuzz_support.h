#pragma once

// Shared by the fuzz targets: quiet logging and a check that ends the run
// with a message libFuzzer reports as a crash (kept input included).

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "logger/logger.h"

namespace ostra::fuzz {

// Library code logs outside text at debug/info/warn level; only errors are
// formatted and written, so the run is not dominated by log output. They go
// to a log in a directory of the run's own under $TMPDIR (removed at exit),
// never to the service's log directory of the machine the fuzzer runs on.
inline void QuietLogging() {
  static std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ostra-fuzz-log-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return pattern;
  }();
  logger::InitForTest(dir, "fuzz");
  std::atexit([] {
    logger::Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  logger::SetLevel(logger::LogLevel::kError);
}

[[noreturn]] inline void Violation(std::string_view what) {
  std::fprintf(stderr, "fuzz property violated: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void Require(bool ok, std::string_view what) {
  if (!ok) Violation(what);
}

}  // namespace ostra::fuzz
