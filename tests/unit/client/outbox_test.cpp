// The outbox against real files: reload after a restart, whole records only
// after torn and damaged files, the bounds, the file's mode.

#include "client/outbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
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
  EXPECT_EQ(again.Entries()[0].frame, Frame(1));
  EXPECT_EQ(again.Entries()[1].frame, Frame(3));
  // New answers come after the reloaded ones.
  const auto next = again.Add("c-4", Frame(4));
  EXPECT_GT(next, again.Entries()[1].seq);
}

TEST(OutboxTest, EmptiedWhenNothingIsKept) {
  TempDir dir;
  const std::string path = dir / "outbox.dat";
  Outbox box(path);
  box.Load();
  auto a = box.Add("c-1", Frame(1));
  EXPECT_FALSE(ReadText(path).empty());
  box.Remove(a);
  EXPECT_EQ(ReadText(path), "");
}

TEST(OutboxTest, DamagedRecordsAreSkippedAndTheRestKept) {
  OutboxEntry one{1, 1700000000000, "c-1", Frame(1)};
  OutboxEntry two{2, 1700000000000, "c-2", Frame(2)};
  OutboxEntry three{3, 1700000000000, "c-3", Frame(3)};
  const std::string l1 = Outbox::AddLine(one);
  const std::string l2 = Outbox::AddLine(two);
  const std::string l3 = Outbox::AddLine(three);
  std::string flipped = l2;
  flipped[40] = static_cast<char>(flipped[40] ^ 0x01);
  std::string oversize = Outbox::AddLine({4, 1700000000000, "c-4", std::string(2000, 'x')});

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
