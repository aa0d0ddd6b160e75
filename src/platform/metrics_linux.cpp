// Linux metrics provider: libstatgrab for CPU counters (and memory where the
// kernel lacks MemAvailable), /proc for memory, mounts and processes, statvfs
// for disk usage.
//
// Memory "available" is the kernel's MemAvailable estimate from /proc/meminfo
// (memory that can be handed to programs without swapping: free pages plus
// reclaimable cache), the closest match to macOS's free + inactive pages. On
// kernels without MemAvailable, libstatgrab's free + cache is used instead.

#include <dirent.h>
#include <statgrab.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/fs.h"
#include "common/text.h"
#include "platform/metrics.h"

namespace ostra::platform {

namespace {

// libstatgrab keeps global state and is not built thread-safe here: every call
// into it happens under this lock, initialised once.
std::mutex& StatgrabMutex() {
  static std::mutex m;
  return m;
}
std::once_flag g_sg_once;
bool g_sg_ok = false;

void EnsureStatgrab() {
  std::call_once(g_sg_once, [] { g_sg_ok = sg_init(1) == SG_ERROR_NONE; });
}

std::string StatgrabErrorText() {
  sg_error_details d{};
  if (sg_get_error_details(&d) != SG_ERROR_NONE) return "unknown statgrab error";
  std::string s = sg_str_error(d.error);
  if (d.error_arg && *d.error_arg) s += std::string(": ") + d.error_arg;
  if (d.errno_value != 0) s += ": " + ErrnoText(d.errno_value);
  return s;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: {}", path, ErrnoText(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Failf("read {}: {}", path, ErrnoText(errno));
  return ss.str();
}

Result<CPUTimes> ReadCPUTimes() {
  EnsureStatgrab();
  std::lock_guard<std::mutex> lock(StatgrabMutex());
  if (!g_sg_ok) return Fail("statgrab initialisation failed");
  size_t n = 0;
  sg_cpu_stats* st = sg_get_cpu_stats_r(&n);
  if (st == nullptr || n == 0) {
    std::string msg = StatgrabErrorText();
    if (st) sg_free_cpu_stats(st);
    return Failf("cpu stats: {}", msg);
  }
  CPUTimes t{st->idle + st->iowait, st->total};
  sg_free_cpu_stats(st);
  return t;
}

// Seconds since boot, the clock the kernel's process start times count from.
Result<double> BootSeconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return Failf("clock_gettime: {}", ErrnoText(errno));
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class LinuxMetricsProvider final : public MetricsProvider {
 public:
  Result<std::vector<double>> CPUPercent(std::chrono::milliseconds interval) override {
    auto first = ReadCPUTimes();
    if (!first) return std::unexpected(first.error());
    // The sample interval is slept without the lock: other callers may use libstatgrab meanwhile.
    std::this_thread::sleep_for(interval);
    auto second = ReadCPUTimes();
    if (!second) return std::unexpected(second.error());
    return std::vector<double>{CPUBusyPercent(*first, *second)};
  }

  Result<VirtualMemory> Memory() override {
    auto text = ReadFile("/proc/meminfo");
    if (!text) return std::unexpected(text.error());
    auto figures = ParseMeminfo(*text);
    if (!figures) return std::unexpected(figures.error());
    if (figures->Available) return ComputeVirtualMemory(figures->Total, *figures->Available);
    EnsureStatgrab();
    std::lock_guard<std::mutex> lock(StatgrabMutex());
    if (!g_sg_ok) return Fail("statgrab initialisation failed");
    size_t n = 0;
    sg_mem_stats* st = sg_get_mem_stats_r(&n);
    if (st == nullptr || n == 0) {
      std::string msg = StatgrabErrorText();
      if (st) sg_free_mem_stats(st);
      return Failf("memory stats: {}", msg);
    }
    uint64_t available = st->free + st->cache;
    sg_free_mem_stats(st);
    return ComputeVirtualMemory(figures->Total, available);
  }

  Result<DiskUsageStat> DiskUsage(const std::string& path) override { return StatvfsDiskUsage(path); }

  Result<std::vector<Partition>> Partitions() override {
    auto text = ReadFile("/proc/self/mounts");
    if (!text) return std::unexpected(text.error());
    return ParseMountTable(*text);
  }

  Result<std::vector<ProcessSample>> Processes() override {
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return Failf("open /proc: {}", ErrnoText(errno));
    std::vector<std::string> pids;
    while (dirent* e = readdir(dir)) {
      std::string_view name = e->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
      pids.emplace_back(name);
    }
    closedir(dir);
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100);
    std::vector<ProcessSample> out;
    out.reserve(pids.size());
    for (const auto& pid : pids) {
      ProcessSample s;
      auto text = ReadFile("/proc/" + pid + "/stat");
      if (text) {
        // A process that ended between the listing and this read has no stat: empty fields.
        auto st = ParseProcStat(*text);
        auto now = BootSeconds();
        if (st) {
          s.Name = st->Comm;
          if (now) {
            double cpu = static_cast<double>(st->UserTicks + st->SystemTicks) / ticks;
            double age = *now - static_cast<double>(st->StartTicks) / ticks;
            s.CPUPercent = LifetimeCPUPercent(cpu, age);
          }
        }
      }
      out.push_back(std::move(s));
    }
    return out;
  }

  Result<HostInfo> Host() override {
    HostInfo h;
    auto boot = BootSeconds();
    if (!boot) return std::unexpected(boot.error());
    h.UptimeSeconds = static_cast<uint64_t>(*boot);
    h.OS = "linux";
    auto text = ReadFile("/etc/os-release");
    if (!text) text = ReadFile("/usr/lib/os-release");
    if (!text) return std::unexpected(text.error());
    OsRelease os = ParseOsRelease(*text);
    h.Platform = ToLower(os.ID);
    // Family: the first distribution named in ID_LIKE ("debian" for Ubuntu), else the id itself.
    std::string like = TrimSpace(os.IDLike);
    h.PlatformFamily = like.empty() ? h.Platform : ToLower(like.substr(0, like.find(' ')));
    h.PlatformVersion = ToLower(os.VersionID);
    utsname u{};
    if (uname(&u) != 0) return Failf("uname: {}", ErrnoText(errno));
    h.KernelVersion = ToLower(u.release);
    return h;
  }
};

}  // namespace

Result<DiskUsageStat> StatvfsDiskUsage(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return Fail(ErrnoText(errno));
  uint64_t bsize = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return ComputeDiskUsage(bsize, st.f_blocks, st.f_bfree, st.f_bavail);
}

std::shared_ptr<MetricsProvider> DefaultMetricsProvider() {
  static std::shared_ptr<MetricsProvider> p = std::make_shared<LinuxMetricsProvider>();
  return p;
}

}  // namespace ostra::platform
