#pragma once

// Shared helpers of the diagnostics tests: a provider with exact figures, the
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

namespace ostra::diagnostics::diagtest {

namespace fs = std::filesystem;

inline std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(OSTRA_SOURCE_DIR) + "/tests/fixtures/diagnostics/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A provider that answers with the figures a test sets.
class FakeProvider : public platform::MetricsProvider {
 public:
  Result<std::vector<double>> cpu = std::vector<double>{10.0};
  Result<platform::VirtualMemory> memory = platform::ComputeVirtualMemory(1000, 500);
  std::map<std::string, Result<platform::DiskUsageStat>> disks{{"/", platform::ComputeDiskUsage(4096, 100, 50, 50)}};
  Result<std::vector<platform::Partition>> partitions = std::vector<platform::Partition>{};
  Result<std::vector<platform::ProcessSample>> processes = std::vector<platform::ProcessSample>{};
  Result<platform::HostInfo> host =
      platform::HostInfo{7300, "darwin", "darwin", "Standalone Workstation", "14.4.1", "23.4.0"};
  std::vector<std::string> disk_calls;
  std::chrono::milliseconds cpu_interval{-1};

  Result<std::vector<double>> CPUPercent(std::chrono::milliseconds interval) override {
    cpu_interval = interval;
    return cpu;
  }
  Result<platform::VirtualMemory> Memory() override { return memory; }
  Result<platform::DiskUsageStat> DiskUsage(const std::string& path) override {
    disk_calls.push_back(path);
    auto it = disks.find(path);
    if (it == disks.end()) return Fail("no such file or directory");
    return it->second;
  }
  Result<std::vector<platform::Partition>> Partitions() override { return partitions; }
  Result<std::vector<platform::ProcessSample>> Processes() override { return processes; }
  Result<platform::HostInfo> Host() override { return host; }
};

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
