// In-process dispatch cost of the diagnostic commands, through the full
// HandleCommand path (rate limiter, validator, routing, result map). Prints
// figures only; nothing here is a pass/fail check.
//
//   dispatch_bench                       all benchmarks
//   dispatch_bench --benchmark_filter=Disk

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "executor/dispatcher.h"
#include "logger/logger.h"
#include "platform/metrics.h"
#include "security/rate_limiter.h"
#include "security/validator.h"

namespace {

using ostra::Json;
using ostra::executor::Dispatcher;
using ostra::executor::DispatcherDeps;
using ostra::protocol::Command;

// One dispatcher for all runs: the running system's metrics, no shell, and
// network probes kept on this machine.
const Dispatcher& sharedDispatcher() {
  static const Dispatcher* d = [] {
    static std::string logDir = (std::filesystem::temp_directory_path() / "ostra-dispatch-bench").string();
    std::filesystem::create_directories(logDir);
    ostra::logger::InitForTest(logDir, "dispatch-bench");
    ostra::logger::SetLevel(ostra::logger::LogLevel::kWarn);  // keep stdout for the figures

    auto cfg = std::make_shared<ostra::config::Config>();
    cfg->Security.AllowScripts = true;
    DispatcherDeps deps;
    // A bucket too large to run dry during a benchmark.
    deps.validator =
        ostra::security::NewValidator(cfg, std::make_shared<ostra::security::TokenBucket>(int64_t{1} << 62));
    deps.diagnostics.provider = ostra::platform::DefaultMetricsProvider();
    deps.diagnostics.targets = ostra::diagnostics::ProbeTargets{"127.0.0.1", "9", "https://127.0.0.1:9/", "localhost"};
    return new Dispatcher(std::move(deps));
  }();
  return *d;
}

Command command(const std::string& action, Json payload) {
  Command c;
  c.ID = "bench";
  c.Type = "COMMAND";
  c.Action = action;
  c.Timestamp = 1700000000;
  c.Payload = std::move(payload);
  return c;
}

void run(benchmark::State& state, const Command& c) {
  const Dispatcher& d = sharedDispatcher();
  int64_t failures = 0;
  for (auto _ : state) {
    auto r = d.HandleCommand(c);
    if (r.Status != "SUCCESS") ++failures;
    benchmark::DoNotOptimize(r);
  }
  state.counters["failed"] = static_cast<double>(failures);
}

void BM_DiskSpace(benchmark::State& state) {
  run(state, command("DIAGNOSTIC_DISK_SPACE", Json{{"drive", "/"}, {"threshold_mb", 1000}}));
}
BENCHMARK(BM_DiskSpace)->Unit(benchmark::kMicrosecond);

void BM_SystemInfo(benchmark::State& state) { run(state, command("GET_SYSTEM_INFO", Json::object())); }
BENCHMARK(BM_SystemInfo)->Unit(benchmark::kMicrosecond);

// Device state, one section at a time and all together. The performance
// section samples the CPU for one second, so these run a few iterations only.
void BM_DeviceState(benchmark::State& state, const std::vector<std::string>& checks) {
  Json list = Json::array();
  for (const auto& c : checks) list.push_back(c);
  run(state, command("DEVICE_STATE_DIAGNOSTICS", Json{{"checks", list}}));
}
BENCHMARK_CAPTURE(BM_DeviceState, performance, std::vector<std::string>{"performance"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_DeviceState, network, std::vector<std::string>{"network"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_DeviceState, office_apps, std::vector<std::string>{"office_apps"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_DeviceState, security, std::vector<std::string>{"security"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_DeviceState, all, std::vector<std::string>{})->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
