#pragma once

// Test support for code that asks macOS tools: the tools answered in-process
// (FakeSystemTools; nothing is started), environment changes undone
// afterwards, and the service log captured into a temp file.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "common/json.h"
#include "logger/logger.h"
#include "platform/tools.h"
#include "support/fake_system_tools.h"
#include "support/read_text.h"

namespace ostra::testing {

using ::ostra::testing_support::ReadText;

// Sets environment variables for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old)
        setenv(name.c_str(), old->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  void Set(const std::string& name, const std::string& value) {
    Remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Remember(name);
    unsetenv(name.c_str());
  }

 private:
  void Remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The in-process tools and a temp directory with the service log.
class FakeTools {
 public:
  FakeTools() {
    char tmpl[] = "/tmp/ostra-client-XXXXXX";
    dir_ = mkdtemp(tmpl);
    logger::InitForTest(dir_.string(), "client");
  }
  ~FakeTools() {
    logger::Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Canned answer of `tool` for one argument line (args joined by spaces,
  // "*" = any), taking `delay` of manual-clock time.
  void Answer(const std::string& tool, const std::string& args, const std::string& out, int exit_code = 0,
              std::chrono::nanoseconds delay = {}) {
    sys_->Answer(tool, args, out, exit_code, "", delay);
  }
  // No tool can be started at all.
  void HideTools() {
    for (platform::Tool t : platform::kAllTools) sys_->Missing(std::string(platform::ToolName(t)));
  }
  // The calls the tools saw, as {"tool", "args"} objects.
  Json Calls() const {
    Json calls = Json::array();
    for (const auto& c : sys_->Calls()) calls.push_back(Json{{"tool", c.tool}, {"args", c.args}});
    return calls;
  }
  testing_support::FakeSystemTools& sys() { return *sys_; }
  std::shared_ptr<testing_support::FakeSystemTools> sysPtr() const { return sys_; }
  std::string Log() const { return ReadText(dir_ / "client.log"); }
  ScopedEnv& env() { return env_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  ScopedEnv env_;
  std::shared_ptr<testing_support::FakeSystemTools> sys_ = std::make_shared<testing_support::FakeSystemTools>();
};

inline std::string IoregFixture() {
  return ReadText(std::string(OSTRA_SOURCE_DIR) + "/tests/fixtures/ioreg_platform_expert.txt");
}

inline constexpr const char* kIoregArgs = "-rd1 -c IOPlatformExpertDevice";
inline constexpr const char* kSysctlArgs = "-n machdep.cpu.brand_string";

}  // namespace ostra::testing
