#pragma once

// Shared helpers of the diagnostics tests: the shared fake metrics provider, the
// tool stand-ins on PATH with canned answers, and the answers of the loopback
// HTTP server the probes use.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/metrics.h"
#include "support/fake_metrics.h"
#include "support/read_text.h"

namespace ostra::diagnostics::diagtest {

namespace fs = std::filesystem;

inline std::string Fixture(const std::string& name) {
  const fs::path path = fs::path(OSTRA_SOURCE_DIR) / "tests/fixtures/diagnostics" / name;
  EXPECT_TRUE(fs::is_regular_file(path)) << "missing fixture " << name;
  return testing_support::ReadText(path);
}

using FakeProvider = testing_support::FakeMetrics;

// Puts the tool stand-ins first on PATH with a fresh answer directory; restores PATH after.
class FakeTools {
 public:
  FakeTools() {
    char tmpl[] = "/tmp/ostra-diag-XXXXXX";
    dir_ = mkdtemp(tmpl);
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (std::string(OSTRA_FAKES_DIR) + ":/usr/bin:/bin").c_str(), 1);
    setenv("OSTRA_FAKE_STATE", dir_.c_str(), 1);
  }
  ~FakeTools() {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("OSTRA_FAKE_STATE");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

  // Answer for `tool` when called with exactly `args` ("*" for any).
  void Answer(const std::string& tool, const std::string& args, const std::string& out, int exit = 0,
              const std::string& err = "", double sleep = 0) {
    Json& a = answers_[tool][args];
    // Output goes base64-encoded, so any bytes (invalid UTF-8 included) reach the stand-in.
    a = Json{{"stdout_b64", Base64(out)}, {"stderr", err}, {"exit", exit}};
    if (sleep > 0) a["sleep"] = sleep;
    std::ofstream(dir_ + "/" + tool + ".json") << answers_[tool].dump();
  }

  static std::string Base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
      uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
      for (int k = 18; k >= 0; k -= 6) out.push_back(t[(v >> k) & 63]);
    }
    if (i + 1 == in.size()) {
      uint32_t v = uint8_t(in[i]) << 16;
      out += {t[(v >> 18) & 63], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
      uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
      out += {t[(v >> 18) & 63], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
  }

  // The calls so far, in order: tool name and arguments.
  std::vector<std::pair<std::string, std::vector<std::string>>> Calls() const {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    std::ifstream in(dir_ + "/calls.log");
    std::string line;
    while (std::getline(in, line)) {
      auto j = ParseJson(line);
      if (j && j->contains("tool") && j->contains("args")) {
        out.emplace_back((*j)["tool"].get<std::string>(), (*j)["args"].get<std::vector<std::string>>());
      }
    }
    return out;
  }

  // The tools called so far, in order.
  std::vector<std::string> CalledTools() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/calls.log");
    std::string line;
    while (std::getline(in, line)) {
      auto j = ParseJson(line);
      if (j && j->contains("tool")) out.push_back((*j)["tool"].get<std::string>());
    }
    return out;
  }

 private:
  std::string dir_, old_path_;
  std::map<std::string, Json> answers_;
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
