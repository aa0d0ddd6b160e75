#pragma once

// A scratch "installation" for the configurator tests: an app path and, beside
// it, a stand-in agent program (a shell script) that records the arguments of
// its configure mode and answers as the files next to it say. The directory
// name holds a space and both kinds of quote, so every path is quoted for real.
// The AppleScript runner is the stand-in tests/fakes/bin/osascript, steered
// through $OSTRA_FAKE_STATE.
//
//   has-config-status    exit status of --has-config (default 1)
//   hold-check           while it exists, --has-config waits
//   configure-status     exit status of --configure (default 0)
//   configure-stderr     written to standard error by --configure
//   hold-configure       while it exists, --configure waits (after recording)
//   args                 the arguments of the last --configure, each ended by NUL

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "configurator/agent_runner.h"
#include "support/config_fixtures.h"

namespace ostra::configurator::testing {

inline constexpr char kFakeAgentScript[] = R"sh(#!/bin/sh
dir=$(dirname "$0")
case "$1" in
--has-config)
  while [ -e "$dir/hold-check" ]; do sleep 0.05; done
  exit "$(cat "$dir/has-config-status" 2>/dev/null || echo 1)" ;;
--configure)
  : >"$dir/args.tmp"
  for a in "$@"; do printf '%s\0' "$a" >>"$dir/args.tmp"; done
  mv "$dir/args.tmp" "$dir/args"
  while [ -e "$dir/hold-configure" ]; do sleep 0.05; done
  if [ -e "$dir/configure-stderr" ]; then cat "$dir/configure-stderr" >&2; fi
  exit "$(cat "$dir/configure-status" 2>/dev/null || echo 0)" ;;
esac
exit 2
)sh";

class FakeInstall {
 public:
  explicit FakeInstall(const std::string& app_name = "OstraAgentConfigurator",
                       const std::string& agent_name = "OstraDeviceAgent")
      : dir_(tmp_ / "Apps dir's \"x\""), state_(tmp_ / "state") {
    std::filesystem::create_directories(dir_);
    std::filesystem::create_directories(state_);
    app_ = dir_ + "/" + app_name;
    agent_ = dir_ + "/" + agent_name;
    testing_support::WriteFile(agent_, kFakeAgentScript);
    ::chmod(agent_.c_str(), 0755);
    env_.Set("OSTRA_FAKE_STATE", state_);
  }

  const std::string& dir() const { return dir_; }
  const std::string& app() const { return app_; }
  const std::string& agent() const { return agent_; }
  const std::string& state() const { return state_; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  void Write(const std::string& name, const std::string& data) const { testing_support::WriteFile(file(name), data); }
  void Remove(const std::string& name) const { std::filesystem::remove(file(name)); }
  bool Exists(const std::string& name) const { return std::filesystem::exists(file(name)); }
  // Tells the osascript stand-in how to answer.
  void Osascript(const std::string& json) const { testing_support::WriteFile(state_ + "/osascript.json", json); }

  // The arguments of the last --configure run.
  std::vector<std::string> ConfigureArgs() const {
    std::vector<std::string> out;
    const std::string data = testing_support::ReadText(file("args"));
    std::string cur;
    for (char c : data) {
      if (c == '\0') {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    return out;
  }

  AgentRunner Runner(std::chrono::milliseconds has_config_timeout = kHasConfigTimeout) const {
    return AgentRunner(AgentPaths(app_), std::string(OSTRA_FAKES_DIR) + "/osascript", has_config_timeout);
  }

 private:
  testing_support::TempDir tmp_;
  testing_support::EnvGuard env_;
  std::string dir_;
  std::string state_;
  std::string app_;
  std::string agent_;
};

}  // namespace ostra::configurator::testing
