#pragma once

// Test support for code that runs macOS tools: puts tests/fakes/bin first on
// PATH, points the stand-ins at a fresh state directory and restores the
// environment afterwards. Also captures the service log into a temp file.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "common/json.h"
#include "logger/logger.h"
#include "support/read_text.h"

#ifndef OSTRA_FAKES_DIR
#error "OSTRA_FAKES_DIR must name tests/fakes/bin"
#endif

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

// A temp directory with the fake-tool state and the service log.
class FakeTools {
 public:
  FakeTools() {
    char tmpl[] = "/tmp/ostra-client-XXXXXX";
    dir_ = mkdtemp(tmpl);
    state_ = dir_ / "state";
    std::filesystem::create_directories(state_);
    const char* path = getenv("PATH");
    env_.Set("PATH", std::string(OSTRA_FAKES_DIR) + ":" + (path ? path : "/usr/bin:/bin"));
    env_.Set("OSTRA_FAKE_STATE", state_.string());
    logger::InitForTest(dir_.string(), "client");
  }
  ~FakeTools() {
    logger::Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Canned answer of `tool` for one argument line (args joined by spaces, "*" = any).
  void Answer(const std::string& tool, const std::string& args, const std::string& out, int exit_code = 0,
              double sleep_s = 0) {
    Json answers = Json::object();
    auto file = state_ / (tool + ".json");
    if (std::filesystem::exists(file)) answers = Json::parse(ReadText(file));
    answers[args] = {{"stdout", out}, {"exit", exit_code}, {"sleep", sleep_s}};
    std::ofstream(file) << answers.dump();
  }
  // A PATH on which no tool is found at all.
  void HideTools() {
    auto empty = dir_ / "empty-bin";
    std::filesystem::create_directories(empty);
    env_.Set("PATH", empty.string());
  }
  // The calls the stand-ins saw, as {"tool", "args"} objects.
  Json Calls() const {
    Json calls = Json::array();
    std::istringstream in(ReadText(state_ / "calls.log"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) calls.push_back(Json::parse(line));
    }
    return calls;
  }
  std::string Log() const { return ReadText(dir_ / "client.log"); }
  ScopedEnv& env() { return env_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path state_;
  ScopedEnv env_;
};

inline std::string IoregFixture() {
  return ReadText(std::string(OSTRA_SOURCE_DIR) + "/tests/fixtures/ioreg_platform_expert.txt");
}

inline constexpr const char* kIoregArgs = "-rd1 -c IOPlatformExpertDevice";
inline constexpr const char* kSysctlArgs = "-n machdep.cpu.brand_string";

}  // namespace ostra::testing
