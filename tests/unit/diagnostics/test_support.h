#pragma once

// Shared helpers of the diagnostics tests: the shared fake metrics provider, the
// macOS tools answered in-process, and the answers of the loopback
// HTTP server the probes use.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/metrics.h"
#include "platform/tools.h"
#include "support/fake_metrics.h"
#include "support/fake_system_tools.h"
#include "support/read_text.h"

namespace ostra::diagnostics::diagtest {

namespace fs = std::filesystem;

inline std::string Fixture(const std::string& name) {
  const fs::path path = fs::path(OSTRA_SOURCE_DIR) / "tests/fixtures/diagnostics" / name;
  EXPECT_TRUE(fs::is_regular_file(path)) << "missing fixture " << name;
  return testing_support::ReadText(path);
}

using FakeProvider = testing_support::FakeMetrics;

// The macOS tools answered in-process (nothing is started), and a fresh
// temporary directory.
class FakeTools {
 public:
  FakeTools() {
    char tmpl[] = "/tmp/ostra-diag-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~FakeTools() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  testing_support::FakeSystemTools& sys() { return *sys_; }
  std::shared_ptr<testing_support::FakeSystemTools> ptr() const { return sys_; }

  // Answer for `tool` when called with exactly `args` ("*" for any), taking
  // `delay` of manual-clock time.
  void Answer(const std::string& tool, const std::string& args, const std::string& out, int exit = 0,
              const std::string& err = "", std::chrono::nanoseconds delay = {}) {
    sys_->Answer(tool, args, out, exit, err, delay);
  }
  // No tool can be started.
  void HideTools() {
    for (platform::Tool t : platform::kAllTools) sys_->Missing(std::string(platform::ToolName(t)));
  }

  // The calls so far, in order: tool name and arguments.
  std::vector<std::pair<std::string, std::vector<std::string>>> Calls() const {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const auto& c : sys_->Calls()) out.emplace_back(c.tool, c.args);
    return out;
  }
  // The tools called so far, in order.
  std::vector<std::string> CalledTools() const { return sys_->CalledTools(); }

 private:
  std::string dir_;
  std::shared_ptr<testing_support::FakeSystemTools> sys_ = std::make_shared<testing_support::FakeSystemTools>();
};

// Answers of the HTTP server the probes are pointed at: "/redirect" is a 302
// to "/final", everything else 404 (any status counts for the latency probe).
inline std::string ProbeReply(const std::string& request_line) {
  if (request_line.find(" /redirect ") != std::string::npos) {
    return "HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  return "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\n";
}

}  // namespace ostra::diagnostics::diagtest
