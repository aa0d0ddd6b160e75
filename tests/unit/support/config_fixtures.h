#pragma once

// Fixtures of the configuration, for the config, agent and configurator
// tests: environment save/restore, file writing, and managed preferences
// served by a `defaults` stand-in.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/xml.h"
#include "support/read_text.h"
#include "support/temp_dir.h"

namespace ostra::testing_support {

// A group name that no machine has: a configuration file saved for it is
// owner-only, whatever groups the test machine has.
inline constexpr const char* kNoSuchGroup = "ostra-test-no-such-group";

inline void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// Sets environment variables for the lifetime of the object and restores
// their previous values afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// An XML property list holding string values.
inline std::string PlistXml(const std::map<std::string, std::string>& values) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [k, v] : values) {
    s += "  <key>" + XmlEscape(k) + "</key>\n  <string>" + XmlEscape(v) + "</string>\n";
  }
  s += "</dict>\n</plist>\n";
  return s;
}

}  // namespace ostra::testing_support
