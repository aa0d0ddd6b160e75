#include "platform/metrics.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "common/fs.h"
#include "common/stop_token.h"
#include "common/text.h"
#include "support/read_text.h"

namespace ostra::platform {
namespace {

using testing_support::ReadText;

// ---- Formulas ----

struct DiskCase {
  const char* name;
  // Inputs are a block size in bytes and three block counts; the expected total, free and used are
  // in bytes.
  uint64_t bsize, blocks, bfree, bavail;
  uint64_t total, free, used;
  double percent;
};

// Used is blocks minus bfree, free is bavail, and the percentage is used over used plus available.
// In the typical row 600 blocks are used and 300 available, so it is 600 of 900 and not of 1000.
// Blocks kept from ordinary users are therefore left out of the base. Used stops at 0 when bfree
// exceeds blocks, and an empty base gives 0 percent.
TEST(MetricsFormulas, DiskUsageTable) {
  // 2^40 blocks of 4096 bytes make 2^52 bytes, far beyond 32 bits, so any narrower step in the
  // calculation would show.
  const uint64_t big = uint64_t{1} << 40;
  const DiskCase cases[] = {
      {"typical", 4096, 1000, 400, 300, 4096000, 1228800, 2457600, 100.0 * 600 / 900},
      {"all free, none available", 4096, 1000, 1000, 0, 4096000, 0, 0, 0.0},
      {"empty file system", 512, 0, 0, 0, 0, 0, 0, 0.0},
      {"full", 1, 100, 0, 0, 100, 0, 100, 100.0},
      {"reserved blocks count as used", 1024, 100, 10, 0, 102400, 0, 92160, 100.0},
      {"free above total is not negative", 4096, 10, 20, 20, 40960, 81920, 0, 0.0},
      {"large volume exact", 4096, big, big / 4, big / 8, 4096 * big, 4096 * (big / 8), 4096 * (big - big / 4),
       100.0 * 3 / 4 / (3.0 / 4 + 1.0 / 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiskUsageStat d = ComputeDiskUsage(c.bsize, c.blocks, c.bfree, c.bavail);
    EXPECT_EQ(d.Total, c.total);
    EXPECT_EQ(d.Free, c.free);
    EXPECT_EQ(d.Used, c.used);
    EXPECT_DOUBLE_EQ(d.UsedPercent, c.percent);
  }
}

TEST(MetricsFormulas, VirtualMemory) {
  const uint64_t gib = uint64_t{1} << 30;
  VirtualMemory m = ComputeVirtualMemory(16 * gib, 4 * gib);
  EXPECT_EQ(m.Total, 16 * gib);
  EXPECT_EQ(m.Available, 4 * gib);
  EXPECT_EQ(m.Used, 12 * gib);
  EXPECT_DOUBLE_EQ(m.UsedPercent, 75.0);

  // A total of zero must give 0 percent and not the NaN of 0 divided by 0.
  VirtualMemory zero = ComputeVirtualMemory(0, 0);
  EXPECT_EQ(zero.Used, 0u);
  EXPECT_EQ(zero.UsedPercent, 0.0);

  VirtualMemory odd = ComputeVirtualMemory(100, 250);  // available can never exceed total
  EXPECT_EQ(odd.Available, 100u);
  EXPECT_EQ(odd.Used, 0u);
  EXPECT_EQ(odd.UsedPercent, 0.0);

  // max - 1 cannot be held exactly in a double, so this passes only if the subtraction is done in
  // integers.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  VirtualMemory huge = ComputeVirtualMemory(max, 1);
  EXPECT_EQ(huge.Used, max - 1);
}

TEST(MetricsFormulas, CPUBusyPercent) {
  struct Case {
    // Each pair is idle then total, as counters that grow over time. Busy is the share of the
    // total delta that was not idle: from {100, 1000} to {150, 2000} that is 50 idle of 1000, so
    // 95 percent.
    CPUTimes before, after;
    double busy;
  } cases[] = {
      {{100, 1000}, {150, 2000}, 95.0},  // 50 idle of 1000
      {{0, 0}, {400, 400}, 0.0},         // all idle
      {{10, 20}, {10, 120}, 100.0},      // no idle at all
      {{100, 1000}, {100, 1000}, 0.0},   // no time passed
      {{100, 1000}, {90, 900}, 0.0},     // counters went backwards (wrapped or reset)
      {{0, 1000}, {3000, 2000}, 0.0},    // idle delta above total delta is capped
      {{7, 10}, {7 + 1, 10 + 3}, 100.0 * 2 / 3},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(CPUBusyPercent(c.before, c.after), c.busy)
        << c.before.Idle << "/" << c.before.Total << " -> " << c.after.Idle << "/" << c.after.Total;
  }
}

TEST(MetricsFormulas, LifetimeCPUPercent) {
  // CPU seconds over age in seconds, times 100: 2.5 of 10 gives 25. An age of zero or below gives
  // 0 instead of a division.
  EXPECT_DOUBLE_EQ(LifetimeCPUPercent(2.5, 10), 25.0);
  EXPECT_DOUBLE_EQ(LifetimeCPUPercent(30, 10), 300.0);  // several cores: above 100
  EXPECT_EQ(LifetimeCPUPercent(1, 0), 0.0);
  EXPECT_EQ(LifetimeCPUPercent(1, -3), 0.0);
  EXPECT_EQ(LifetimeCPUPercent(0, 5), 0.0);
}

// ---- Parsers ----

TEST(MetricsParsers, ProcStat) {
  // Fields 3.. : state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice threads itrealvalue starttime vsize ...
  auto st = ParseProcStat(
      "4242 (my (odd) name) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 50 7 8 20 0 1 0 5000 1000 20 "
      "18446744073709551615\n");
  ASSERT_TRUE(st.has_value()) << st.error().message;
  // The name may itself contain spaces and parentheses, so it reaches to the last closing one;
  // stopping at the first would give "my (odd" and shift the fields after it.
  EXPECT_EQ(st->Comm, "my (odd) name");
  EXPECT_EQ(st->UserTicks, 250u);
  EXPECT_EQ(st->SystemTicks, 50u);
  EXPECT_EQ(st->StartTicks, 5000u);

  // The shortest line accepted here: it ends with field 22, the start time, and has no newline.
  auto spaces = ParseProcStat("7 (a b) R 1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3");
  ASSERT_TRUE(spaces.has_value());
  EXPECT_EQ(spaces->Comm, "a b");
  EXPECT_EQ(spaces->StartTicks, 3u);

  // In order: empty text, no parentheses, too few fields, a user time that is not a number, and a
  // closing parenthesis before the opening one.
  for (const char* bad : {"", "12 noparens S 1", "12 (x) S 1 2 3", "12 (x) S 1 1 1 0 -1 0 0 0 0 0 ab 2 0 0 20 0 1 0 3",
                          "12 )x( S 1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3"}) {
    EXPECT_FALSE(ParseProcStat(bad).has_value()) << bad;
  }
}

TEST(MetricsParsers, Meminfo) {
  auto m = ParseMeminfo("MemTotal:       24683548 kB\nMemFree:        23921312 kB\nMemAvailable:   24064236 kB\n");
  ASSERT_TRUE(m.has_value());
  // The file counts in units of 1024 bytes, and the result is in bytes.
  EXPECT_EQ(m->Total, uint64_t{24683548} * 1024);
  ASSERT_TRUE(m->Available.has_value());
  EXPECT_EQ(*m->Available, uint64_t{24064236} * 1024);

  // Without a MemAvailable line the value stays unset, so it can be told apart from a real 0. A
  // missing or unreadable MemTotal is an error instead.
  auto old = ParseMeminfo("MemTotal: 2048 kB\nMemFree: 1024 kB\nCached: 10 kB");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->Total, 2048u * 1024);
  EXPECT_FALSE(old->Available.has_value());

  EXPECT_FALSE(ParseMeminfo("MemFree: 1 kB\n").has_value());
  EXPECT_FALSE(ParseMeminfo("").has_value());
  EXPECT_FALSE(ParseMeminfo("MemTotal: lots kB\n").has_value());
}

TEST(MetricsParsers, MountTableKeepsOrderAndDecodesEscapes) {
  auto parts = ParseMountTable(
      "proc /proc proc rw,relatime 0 0\n"
      "/dev/sda1 / ext4 rw 0 0\n"
      "\n"
      "broken-line\n"
      "//srv/share /mnt/My\\040Files cifs rw 0 0\n"
      "tab\\011dev /mnt/back\\134slash tmpfs rw 0 0\n"
      "dev /mnt/notescape\\09 tmpfs rw 0 0\n"
      "last /trailing\\04 ext4 rw 0 0");
  // Eight lines go in; the blank one and the one with a single word are skipped without failing
  // the rest.
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(parts[0].Device, "proc");
  EXPECT_EQ(parts[0].Mountpoint, "/proc");
  EXPECT_EQ(parts[0].Fstype, "proc");
  EXPECT_EQ(parts[1].Mountpoint, "/");
  EXPECT_EQ(parts[1].Fstype, "ext4");
  // Special characters appear as a backslash and three octal digits: \040 is a space, \011 a tab
  // and \134 a backslash. "\09" and a "\04" at the end of the field do not fit that form and stay
  // as written.
  EXPECT_EQ(parts[2].Mountpoint, "/mnt/My Files");
  EXPECT_EQ(parts[3].Device, "tab\tdev");
  EXPECT_EQ(parts[3].Mountpoint, "/mnt/back\\slash");
  EXPECT_EQ(parts[4].Mountpoint, "/mnt/notescape\\09");
  EXPECT_EQ(parts[5].Mountpoint, "/trailing\\04");
}

TEST(MetricsParsers, OsRelease) {
  OsRelease r = ParseOsRelease(
      "# comment\nNAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=\"debian\"\nVERSION_ID=\"22.04\"\n"
      "PRETTY_NAME='Ubuntu 22.04'\nbogus line\n");
  // Quotes around a value are removed, and ID must match as a whole key, so the ID_LIKE line does
  // not replace it. Comments and lines without an equals sign are passed over.
  EXPECT_EQ(r.ID, "ubuntu");
  EXPECT_EQ(r.IDLike, "debian");
  EXPECT_EQ(r.VersionID, "22.04");

  OsRelease empty = ParseOsRelease("");
  EXPECT_EQ(empty.ID, "");
  EXPECT_EQ(empty.VersionID, "");
}

TEST(MetricsParsers, ErrnoTextIsLowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
}

TEST(MetricsBuild, ArchitectureAndCPUCount) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  // The kernel's machine name is mapped to the name expected of the build: x86_64 to amd64 and
  // aarch64 to arm64. On other machines the test only asks that the architecture is known.
  const std::string machine = u.machine;
  if (machine == "x86_64")
    EXPECT_EQ(BuildArchitecture(), "amd64");
  else if (machine == "aarch64")
    EXPECT_EQ(BuildArchitecture(), "arm64");
  else
    EXPECT_NE(BuildArchitecture(), "unknown");
  EXPECT_EQ(LogicalCPUCount(), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
}

// ---- The provider of this system ----

class LinuxProviderTest : public ::testing::Test {
 protected:
  std::shared_ptr<MetricsProvider> p_ = DefaultMetricsProvider();
};

TEST_F(LinuxProviderTest, MemoryMatchesKernelFigures) {
  auto m = p_->Memory();
  ASSERT_TRUE(m.has_value()) << m.error().message;
  struct sysinfo si {};
  ASSERT_EQ(sysinfo(&si), 0);
  // totalram is counted in units of mem_unit bytes, so it has to be multiplied. Total can be
  // compared exactly, while available memory changes between readings and only gets bounds.
  EXPECT_EQ(m->Total, static_cast<uint64_t>(si.totalram) * si.mem_unit);
  EXPECT_LE(m->Available, m->Total);
  EXPECT_GT(m->Available, 0u);
  EXPECT_EQ(m->Used, m->Total - m->Available);
  EXPECT_NEAR(m->UsedPercent, 100.0 * static_cast<double>(m->Used) / static_cast<double>(m->Total), 1e-9);
}

TEST_F(LinuxProviderTest, PartitionsFollowMountTable) {
  auto parts = p_->Partitions();
  ASSERT_TRUE(parts.has_value()) << parts.error().message;
  // Reads the table a second time and expects the same entries in the same order, which relies on
  // nothing being mounted in between.
  auto expected = ParseMountTable(ReadText("/proc/self/mounts"));
  ASSERT_EQ(parts->size(), expected.size());
  bool root = false, proc = false;
  for (size_t i = 0; i < parts->size(); ++i) {
    EXPECT_EQ((*parts)[i].Mountpoint, expected[i].Mountpoint);
    if ((*parts)[i].Mountpoint == "/") root = true;
    if ((*parts)[i].Mountpoint == "/proc" && (*parts)[i].Fstype == "proc") proc = true;
  }
  EXPECT_TRUE(root);
  EXPECT_TRUE(proc);  // pseudo file systems are listed too
}

TEST_F(LinuxProviderTest, DiskUsageOfRootAndMissingPath) {
  auto d = p_->DiskUsage("/");
  ASSERT_TRUE(d.has_value()) << d.error().message;
  struct statvfs st {};
  ASSERT_EQ(statvfs("/", &st), 0);
  // f_blocks is counted in units of f_frsize, not f_bsize, and the two can differ.
  EXPECT_EQ(d->Total, static_cast<uint64_t>(st.f_frsize) * st.f_blocks);
  EXPECT_LE(d->Used, d->Total);
  EXPECT_GE(d->UsedPercent, 0.0);
  EXPECT_LE(d->UsedPercent, 100.0);

  auto missing = p_->DiskUsage("/nonexistent/ostra-metrics-test");
  ASSERT_FALSE(missing.has_value());
  // The error carries the lower-case errno text, the same as ErrnoText gives for ENOENT.
  EXPECT_EQ(missing.error().message, "no such file or directory");
}

TEST_F(LinuxProviderTest, ProcessesCarryNameAndLifetimeCPU) {
  // Through this pipe the child tells the parent that it has used its CPU time, so the parent does
  // not have to guess with a sleep.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The kernel keeps at most 15 characters of a process name; this one has 12 and comes back
    // whole.
    prctl(PR_SET_NAME, "ostra-burner");
    // Spend 150 ms of CPU time, then report and wait to be killed.
    timespec ts{};
    do {
      // This clock counts CPU time used by the child and not elapsed time, so a busy machine makes
      // the loop longer but not the amount used.
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    } while (ts.tv_sec == 0 && ts.tv_nsec < 150'000'000);
    char c = 'x';
    (void)!write(ready[1], &c, 1);
    // Stays alive without using more CPU, so that the process can still be listed when the parent
    // takes its sample.
    pause();
    _exit(0);
  }
  // With the parent's copy of the write end closed, a child that dies early makes the read return
  // 0 instead of blocking forever.
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);

  auto procs = p_->Processes();
  // The child is killed and reaped before the checks, so a failed ASSERT does not leave it behind.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(procs.has_value()) << procs.error().message;
  auto it = std::find_if(procs->begin(), procs->end(), [](const ProcessSample& s) { return s.Name == "ostra-burner"; });
  ASSERT_NE(it, procs->end());
  ASSERT_TRUE(it->CPUPercent.has_value());
  // 0.15 s of CPU over its age: well above the 1 % heavy-process threshold, at most all cores.
  EXPECT_GT(*it->CPUPercent, 1.0);
  EXPECT_LE(*it->CPUPercent, 100.0 * LogicalCPUCount() + 1);
  // This looks for the test's own process, so the executable has to be named test_platform.
  bool self =
      std::any_of(procs->begin(), procs->end(), [](const ProcessSample& s) { return s.Name == "test_platform"; });
  EXPECT_TRUE(self);
}

TEST_F(LinuxProviderTest, HostInfoFromSystem) {
  auto h = p_->Host();
  ASSERT_TRUE(h.has_value()) << h.error().message;
  EXPECT_EQ(h->OS, "linux");
  OsRelease os = ParseOsRelease(ReadText("/etc/os-release"));
  EXPECT_EQ(h->Platform, ToLower(os.ID));
  EXPECT_EQ(h->PlatformVersion, ToLower(os.VersionID));
  EXPECT_FALSE(h->PlatformFamily.empty());
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(h->KernelVersion, ToLower(u.release));
  // stod stops at the first space, so it reads the first figure in the file, the uptime in
  // seconds. The two readings happen at different moments, hence the tolerance.
  double up = std::stod(ReadText("/proc/uptime"));
  EXPECT_NEAR(static_cast<double>(h->UptimeSeconds), up, 2.0);
}

TEST_F(LinuxProviderTest, CPUPercentSamplesFromSeveralThreads) {
  std::vector<Result<std::vector<double>>> results(3);
  {
    std::vector<ostra::JThread> threads;
    for (auto& r : results) threads.emplace_back([&] { r = p_->CPUPercent(std::chrono::milliseconds(100)); });
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_GE((*r)[0], 0.0);
    EXPECT_LE((*r)[0], 100.0);
  }
}

}  // namespace
}  // namespace ostra::platform
