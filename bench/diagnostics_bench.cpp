// Timing of the health check's sections and of the system information record.
// Prints figures only. Network probes go to loopback targets started here (no
// traffic leaves the machine); set OSTRA_FAKES_DIR to put the macOS tool
// stand-ins first on PATH, otherwise the tool runs fail fast on Linux.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "diagnostics/device_state.h"
#include "diagnostics/device_state_internal.h"
#include "diagnostics/system_info.h"
#include "logger/logger.h"
#include "platform/metrics.h"
#include "platform/tools.h"

using namespace ostra;
using Clock = std::chrono::steady_clock;

namespace {

// Gives the mean wall time of one call: the total divided by runs, so 50 calls taking 25 ms in all
// yield 0.5. The default of one run suits the slow sections; runs must be at least 1.
double TimeMs(const std::function<void()>& f, int runs = 1) {
  auto start = Clock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
}

// Listens on 127.0.0.1 and answers every request with "204 No Content".
class LocalHttp {
 public:
  // The socket is already listening when the thread starts, so port() is final once the
  // constructor returns and an early connection waits in the backlog.
  LocalHttp() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero here, which lets the kernel pick a free port; getsockname below reads
    // back which one it chose.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("diagnostics_bench: bind");
      std::exit(1);
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 64);
    thread_ = std::thread([this] {
      while (!stop_) {
        // The 50 ms limit lets the loop look at stop_ again when no client comes.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        char buf[4096];
        pollfd cp{c, POLLIN, 0};
        // Waits at most 1 s for the request and drops what it reads; the answer is the same
        // whatever was asked.
        if (poll(&cp, 1, 1000) > 0) (void)!read(c, buf, sizeof buf);
        const char resp[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        (void)!write(c, resp, sizeof resp - 1);
        close(c);
      }
    });
  }
  // The thread polls fd_ until it ends, so the descriptor is closed only after the join.
  ~LocalHttp() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  // Written by the destroying thread and read by the server thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main() {
  if (const char* fakes = getenv("OSTRA_FAKES_DIR")) {
    std::string path = std::string(fakes) + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
  }
  logger::SetLevel(logger::LogLevel::kError);
  auto provider = platform::DefaultMetricsProvider();
  LocalHttp http;
  diagnostics::ProbeTargets targets{"127.0.0.1", std::to_string(http.port()),
                                    "http://127.0.0.1:" + std::to_string(http.port()) + "/", "localhost"};

  std::printf("provider (mean of runs)\n");
  std::printf("  %-34s %10.3f ms\n", "Memory", TimeMs([&] { (void)provider->Memory(); }, 50));
  std::printf("  %-34s %10.3f ms\n", "DiskUsage(/)", TimeMs([&] { (void)provider->DiskUsage("/"); }, 50));
  std::printf("  %-34s %10.3f ms\n", "Partitions", TimeMs([&] { (void)provider->Partitions(); }, 50));
  std::printf("  %-34s %10.3f ms\n", "Host", TimeMs([&] { (void)provider->Host(); }, 50));
  size_t nproc = 0;
  double procs =
      TimeMs([&] { nproc = provider->Processes().value_or(std::vector<platform::ProcessSample>{}).size(); }, 10);
  std::printf("  %-34s %10.3f ms (%zu processes)\n", "Processes", procs, nproc);

  std::printf("system information (mean of 20 runs)\n");
  std::printf("  %-34s %10.3f ms\n", "GetSystemInfo", TimeMs([&] { (void)diagnostics::GetSystemInfo(*provider); }, 20));
  std::printf("  %-34s %10.3f ms\n", "GetDiskUsage(\"\")",
              TimeMs([&] { (void)diagnostics::GetDiskUsage(*provider, ""); }, 20));

  platform::SystemTools& tools = *platform::DefaultSystemTools();
  std::printf("health check sections (one run each)\n");
  std::printf("  %-34s %10.3f ms\n", "device", TimeMs([&] { (void)diagnostics::getDeviceInfo(*provider, tools); }));
  std::printf("  %-34s %10.3f ms\n", "performance (1 s CPU sample)",
              TimeMs([&] { (void)diagnostics::getPerformanceInfo(*provider); }));
  std::printf("  %-34s %10.3f ms\n", "  heavy processes",
              TimeMs([&] { (void)diagnostics::getHeavyProcesses(*provider, 5); }));
  std::printf("  %-34s %10.3f ms\n", "network (loopback targets)",
              TimeMs([&] { (void)diagnostics::getNetworkStatus(targets, tools); }));
  std::printf("  %-34s %10.3f ms\n", "office_apps", TimeMs([&] { (void)diagnostics::getOfficeAppsInfo(tools); }));
  std::printf("  %-34s %10.3f ms\n", "security", TimeMs([&] { (void)diagnostics::getSecurityStatus(tools); }));

  diagnostics::DiagnosticsOptions opts;
  opts.provider = provider;
  opts.targets = targets;
  std::printf("  %-34s %10.3f ms\n", "full DEVICE_STATE_DIAGNOSTICS",
              TimeMs([&] { (void)diagnostics::GetDeviceStateDiagnostics({}, opts); }));
  return 0;
}
