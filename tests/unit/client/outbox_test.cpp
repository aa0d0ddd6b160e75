// The outbox against real files: reload after a restart, whole records only
// after torn and damaged files, the bounds, the file's mode.

#include "client/outbox.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/manual_clock.h"
#include "support/read_text.h"
#include "support/temp_dir.h"

namespace ostra::client {
namespace {

using testing_support::ManualClock;
using testing_support::ReadText;
using testing_support::TempDir;

std::string Frame(int n) {
  return R"({"correlation_id":"c-)" + std::to_string(n) + R"(","status":"SUCCESS","timestamp":1,"type":"RESPONSE"})";
}

std::vector<std::string> Ids(const Outbox& box) {
  std::vector<std::string> ids;
  for (const auto& e : box.Entries()) ids.push_back(e.id);
  return ids;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(OutboxTest, KeptAnswersSurviveARestartInOrderAndByteForByte) {
  TempDir dir;
  const std::string path = dir / "outbox.dat";
  {
    Outbox box(path);
    EXPECT_EQ(box.Load().loaded, 0U);
    box.Add("c-1", Frame(1));
    const auto second = box.Add("c-2", Frame(2));
    box.Add("line\nbreak id", Frame(3));
    EXPECT_TRUE(box.Remove(second));
    EXPECT_FALSE(box.Remove(second));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  Outbox again(path);
  auto load = again.Load();
  EXPECT_EQ(load.loaded, 2U);
  EXPECT_EQ(load.damaged, 0U);
  ASSERT_EQ(Ids(again), (std::vector<std::string>{"c-1", "line\nbreak id"}));
  EXPECT_EQ(*again.Entries()[0].frame, Frame(1));
  EXPECT_EQ(*again.Entries()[1].frame, Frame(3));
  // New answers come after the reloaded ones.
  const auto next = again.Add("c-4", Frame(4));
  EXPECT_GT(next, again.Entries()[1].seq);
}

TEST(OutboxTest, FileBytesAreTheRecordFormatExactly) {
  // The lines are written as pieces (head, frame, line feed); the file must be
  // byte for byte what the format says, checksums included (CRC-32 of
  // everything after the checksum and its space, up to the line feed).
  TempDir dir;
  const std::string path = dir / "outbox.dat";
  auto clock = std::make_shared<ManualClock>();  // kept at 1700000000000 ms
  const std::string big = R"({"correlation_id":"c-2","data":")" + std::string(200000, 'x') +
                          R"(","status":"SUCCESS","timestamp":1,"type":"RESPONSE"})";
  const std::string line1 = "79ddc047 A 1 1700000000000 632d31 " + Frame(1) + "\n";
  const std::string line2 = "bb766da4 A 2 1700000000000 632d32 " + big + "\n";
  const std::string remove1 = "4c88d896 D 1\n";
  {
    Outbox box(path, {}, clock);
    box.Load();
    const auto first = box.Add("c-1", Frame(1));
    box.Add("c-2", MakeFrame(big));
    box.Commit();
    EXPECT_EQ(ReadText(path), line1 + line2);
    EXPECT_EQ(Outbox::AddLine(box.Entries()[0]), line1);
    EXPECT_TRUE(box.Remove(first));
    EXPECT_EQ(ReadText(path), line1 + line2 + remove1);
    EXPECT_EQ(Outbox::RemoveLine(first), remove1);
  }
  // A load rewrites the file whole, from the same pieces.
  Outbox again(path, {}, clock);
  EXPECT_EQ(again.Load().loaded, 1U);
  EXPECT_EQ(ReadText(path), line2);
  ASSERT_EQ(again.Size(), 1U);
  EXPECT_EQ(*again.Entries()[0].frame, big);
}

TEST(OutboxTest, KeepsTheFrameItIsGivenWithoutACopy) {
  Outbox box("");
  const SharedFrame frame = MakeFrame(Frame(7));
  box.Add("c-7", frame);
  ASSERT_EQ(box.Size(), 1U);
  EXPECT_EQ(box.Entries()[0].frame.get(), frame.get());
}

TEST(OutboxTest, EmptiedWhenNothingIsKept) {
  TempDir dir;
  const std::string path = dir / "outbox.dat";
  Outbox box(path);
  box.Load();
  auto a = box.Add("c-1", Frame(1));
  box.Commit();
  EXPECT_FALSE(ReadText(path).empty());
  box.Remove(a);
  EXPECT_EQ(ReadText(path), "");
}

TEST(OutboxTest, DamagedRecordsAreSkippedAndTheRestKept) {
  OutboxEntry one{1, 1700000000000, "c-1", MakeFrame(Frame(1))};
  OutboxEntry two{2, 1700000000000, "c-2", MakeFrame(Frame(2))};
  OutboxEntry three{3, 1700000000000, "c-3", MakeFrame(Frame(3))};
  const std::string l1 = Outbox::AddLine(one);
  const std::string l2 = Outbox::AddLine(two);
  const std::string l3 = Outbox::AddLine(three);
  std::string flipped = l2;
  flipped[40] = static_cast<char>(flipped[40] ^ 0x01);
  std::string oversize = Outbox::AddLine({4, 1700000000000, "c-4", MakeFrame(std::string(2000, 'x'))});

  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> ids;
    size_t damaged;
  };
  const std::vector<Case> cases = {
      {"truncated last record", l1 + l2 + l3.substr(0, l3.size() / 2), {"c-1", "c-2"}, 1},
      {"last record without its line feed", l1 + l2.substr(0, l2.size() - 1), {"c-1"}, 1},
      {"flipped byte", l1 + flipped + l3, {"c-1", "c-3"}, 1},
      {"garbage line", l1 + "garbage\n\n" + l3, {"c-1", "c-3"}, 2},
      {"binary junk", l1 + std::string("\x00\xff\x01 A 9 9 zz\n", 13) + l2, {"c-1", "c-2"}, 1},
      {"oversize record", l1 + oversize + l2, {"c-1", "c-2"}, 1},
      {"removal applied", l1 + l2 + Outbox::RemoveLine(1), {"c-2"}, 0},
      {"repeated record kept once", l1 + l1 + l2, {"c-1", "c-2"}, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "outbox.dat";
    WriteFile(path, c.text);
    auto clock = std::make_shared<ManualClock>();
    Outbox box(path, OutboxLimits{1000, 1024, std::chrono::hours(24 * 365 * 100)}, clock);
    auto load = box.Load();
    EXPECT_EQ(Ids(box), c.ids) << c.name;
    EXPECT_EQ(load.damaged, c.damaged) << c.name;
    // The file is whole again: a second load sees no damage and the same answers.
    Outbox again(path, OutboxLimits{1000, 1024, std::chrono::hours(24 * 365 * 100)}, clock);
    EXPECT_EQ(again.Load().damaged, 0U) << c.name;
    EXPECT_EQ(Ids(again), c.ids) << c.name;
  }
}

TEST(OutboxTest, BoundsDropTheOldestFirstAndCountThem) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  {
    Outbox box(dir / "count.dat", OutboxLimits{3, 1 << 20, std::chrono::hours(1)}, clock);
    box.Load();
    for (int i = 1; i <= 5; ++i) box.Add("c-" + std::to_string(i), Frame(i));
    EXPECT_EQ(Ids(box), (std::vector<std::string>{"c-3", "c-4", "c-5"}));
    EXPECT_EQ(box.Dropped(), 2U);
    box.Commit();
    Outbox reread(dir / "count.dat", OutboxLimits{3, 1 << 20, std::chrono::hours(1)}, clock);
    reread.Load();
    EXPECT_EQ(Ids(reread), (std::vector<std::string>{"c-3", "c-4", "c-5"}));
  }
  {
    const uint64_t one = Frame(1).size() + 3;
    Outbox box(dir / "bytes.dat", OutboxLimits{100, 2 * one, std::chrono::hours(1)}, clock);
    box.Load();
    for (int i = 1; i <= 4; ++i) box.Add("c-" + std::to_string(i), Frame(i));
    EXPECT_EQ(Ids(box), (std::vector<std::string>{"c-3", "c-4"}));
    EXPECT_LE(box.Bytes(), 2 * one);
    EXPECT_EQ(box.Dropped(), 2U);
  }
  {
    Outbox box(dir / "age.dat", OutboxLimits{100, 1 << 20, std::chrono::hours(1)}, clock);
    box.Load();
    box.Add("old", Frame(1));
    clock->Advance(std::chrono::minutes(61));
    box.Add("new", Frame(2));
    box.Commit();
    EXPECT_EQ(Ids(box), (std::vector<std::string>{"new"}));
    // An answer that grew too old while the service was stopped is dropped at load.
    clock->Advance(std::chrono::minutes(61));
    Outbox later(dir / "age.dat", OutboxLimits{100, 1 << 20, std::chrono::hours(1)}, clock);
    auto load = later.Load();
    EXPECT_EQ(load.dropped, 1U);
    EXPECT_EQ(load.loaded, 0U);
  }
}

TEST(OutboxTest, AFullOutboxKeepsTheNewestOnDiskAndStaysCompact) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  const OutboxLimits limits{10, 1 << 20, std::chrono::hours(1)};
  const std::string path = dir / "full.dat";
  std::vector<std::string> newest;
  {
    Outbox box(path, limits, clock);
    box.Load();
    for (int i = 1; i <= 1000; ++i) box.Add("c-" + std::to_string(i), Frame(i));
    for (int i = 991; i <= 1000; ++i) newest.push_back("c-" + std::to_string(i));
    EXPECT_EQ(Ids(box), newest);
    EXPECT_EQ(box.Dropped(), 990U);
    // Removals after the drops still find their answers.
    EXPECT_TRUE(box.Remove(box.Entries().front().seq));
    EXPECT_FALSE(box.Remove(1));
    newest.erase(newest.begin());
  }
  // The dropped answers are forgotten on disk as well, and the file is
  // compacted now and then rather than growing a record per drop.
  const std::string text = ReadText(path);
  EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 300);
  Outbox reread(path, limits, clock);
  auto load = reread.Load();
  EXPECT_EQ(Ids(reread), newest);
  EXPECT_EQ(load.dropped, 0U);
  EXPECT_EQ(load.damaged, 0U);
}

TEST(OutboxTest, ManyRemovalsCompactTheFile) {
  TempDir dir;
  const std::string path = dir / "outbox.dat";
  Outbox box(path);
  box.Load();
  box.Add("keep", Frame(0));
  for (int i = 1; i <= 300; ++i) box.Remove(box.Add("c-" + std::to_string(i), Frame(i)));
  // Without compaction the file would hold 601 lines.
  const std::string text = ReadText(path);
  EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 200);
  Outbox again(path);
  again.Load();
  EXPECT_EQ(Ids(again), (std::vector<std::string>{"keep"}));
}

// The ids a restart after a crash would find in the file now (read from a
// copy: loading rewrites the file it reads).
std::vector<std::string> IdsOnDisk(const std::string& path, const OutboxLimits& limits) {
  const std::string copy = path + ".copy";
  WriteFile(copy, ReadText(path));
  Outbox reread(copy, limits);
  reread.Load();
  return Ids(reread);
}

TEST(OutboxTest, RecordsReachTheDiskAtCommitOneSyncForAllAddedMeanwhile) {
  TempDir dir;
  const std::string path = dir / "outbox.dat";
  const OutboxLimits limits{10000, std::uint64_t{1} << 30, std::chrono::hours(1)};
  Outbox box(path, limits);
  box.Load();
  box.Add("c-1", Frame(1));
  box.Add("c-2", Frame(2));
  // Queued only: nothing on disk before the commit, and a commit after it
  // brings every answer added meanwhile.
  EXPECT_EQ(ReadText(path), "");
  box.Commit();
  EXPECT_EQ(IdsOnDisk(path, limits), (std::vector<std::string>{"c-1", "c-2"}));

  // Threads adding and committing at once: each one's answers are on disk
  // once its own commit returns, in the order of their seqs.
  constexpr int kThreads = 8;
  constexpr int kEach = 150;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&box, t] {
      for (int i = 0; i < kEach; ++i) {
        box.Add(fmt::format("t{}-{}", t, i), Frame(i));
        if (i % 3 == 0) box.Commit();
      }
      box.Commit();
    });
  }
  for (auto& th : threads) th.join();
  const auto on_disk = IdsOnDisk(path, limits);
  EXPECT_EQ(on_disk, Ids(box));
  EXPECT_EQ(on_disk.size(), std::size_t{2 + kThreads * kEach});
  EXPECT_EQ(std::set<std::string>(on_disk.begin(), on_disk.end()).size(), on_disk.size());
}

// A process that commits answers from several threads and reports each one
// committed is killed with SIGKILL at some point: every answer it reported is
// in the file it left.
TEST(OutboxTest, EveryCommittedAnswerSurvivesAKillNine) {
  TempDir dir;
  const std::string path = dir / "outbox.dat";
  const OutboxLimits limits{100000, std::uint64_t{1} << 30, std::chrono::hours(1)};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    Outbox box(path, limits);
    box.Load();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&box, t, out = fds[1]] {
        for (int i = 0;; ++i) {
          const std::string id = fmt::format("k{}-{}", t, i);
          box.Add(id, Frame(i));
          box.Commit();
          const std::string line = id + "\n";
          if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
        }
      });
    }
    for (auto& th : threads) th.join();
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string acked;
  char buf[4096];
  while (std::count(acked.begin(), acked.end(), '\n') < 400) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    acked.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  for (ssize_t n = 0; (n = ::read(fds[0], buf, sizeof buf)) > 0;) acked.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  acked.resize(acked.rfind('\n') + 1);  // a report cut short names nothing

  const auto on_disk = IdsOnDisk(path, limits);
  const std::set<std::string> kept(on_disk.begin(), on_disk.end());
  std::size_t reported = 0;
  for (std::size_t at = 0, nl = 0; (nl = acked.find('\n', at)) != std::string::npos; at = nl + 1) {
    ++reported;
    const std::string id = acked.substr(at, nl - at);
    EXPECT_TRUE(kept.contains(id)) << id << " was reported committed but is not on disk";
  }
  EXPECT_GE(reported, 400U);
}

TEST(OutboxTest, MemoryOnlyWithoutAPathAndWhenTheDiskFails) {
  Outbox memory("");
  memory.Load();
  memory.Add("c-1", Frame(1));
  EXPECT_EQ(memory.Size(), 1U);

  Outbox unwritable("/nonexistent-dir/outbox.dat");
  unwritable.Load();
  unwritable.Add("c-1", Frame(1));
  EXPECT_EQ(Ids(unwritable), (std::vector<std::string>{"c-1"}));
}

}  // namespace
}  // namespace ostra::client
