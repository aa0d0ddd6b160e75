#pragma once

// Reading a whole file in a test (logs, saved configurations, fixtures).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ostra::testing_support {

// The file's bytes, unchanged; empty when it is missing or unreadable.
inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace ostra::testing_support
