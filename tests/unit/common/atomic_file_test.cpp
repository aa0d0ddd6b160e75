#include "common/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/read_text.h"
#include "support/temp_dir.h"

namespace ostra {
namespace {

// What an interrupted atomic write leaves, and what the start-up clean-up
// takes away: only our temporary names, only regular files, never through a
// link, never a file a live writer holds or has just written.
TEST(AtomicWriteLeftovers, OnlyStaleTemporaryFilesOfTheNamedTargetsGo) {
  testing_support::TempDir dir("ostra-litter");
  auto put = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    ::chmod((dir / name).c_str(), 0600);
  };
  auto age = [&](const std::string& name) {
    struct timespec times[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  };
  struct Case {
    std::string name;
    enum Kind { kFile, kLink, kDir, kFresh, kLocked } kind;
    bool removed;
  };
  const std::string outside = dir / "outside-secret";
  put("outside-secret", "keep");
  const Case cases[] = {
      {".config.yaml.tmp-Ab3xZ9", Case::kFile, true},
      {".status.json.tmp-000000", Case::kFile, true},
      {".outbox.jsonl.tmp-q1W2e3", Case::kFile, true},   // a target the caller names
      {".config.yaml.tmp-Ab3xZ", Case::kFile, false},    // five characters: not our name
      {".config.yaml.tmp-Ab3xZ9x", Case::kFile, false},  // seven
      {".config.yaml.tmp-Ab3-Z9", Case::kFile, false},   // not a letter or digit
      {"config.yaml.tmp-Ab3xZ9", Case::kFile, false},    // no leading dot
      {".other.yaml.tmp-Ab3xZ9", Case::kFile, false},    // a target nobody named
      {"config.yaml", Case::kFile, false},               // the target itself
      {".config.yaml.tmp-LINK01", Case::kLink, false},   // a link is neither followed nor removed
      {".config.yaml.tmp-DIR001", Case::kDir, false},
      {".config.yaml.tmp-FRESH1", Case::kFresh, false},   // a write may be under way
      {".config.yaml.tmp-LOCKED", Case::kLocked, false},  // a live writer holds it
  };
  int locked_fd = -1;
  for (const auto& c : cases) {
    switch (c.kind) {
      case Case::kFile:
        put(c.name, "device_secret: s");
        age(c.name);
        break;
      case Case::kFresh:
        put(c.name, "device_secret: s");
        break;
      case Case::kLocked:
        put(c.name, "device_secret: s");
        age(c.name);
        locked_fd = ::open((dir / c.name).c_str(), O_RDONLY);
        ASSERT_EQ(::flock(locked_fd, LOCK_EX), 0);
        break;
      case Case::kLink:
        ASSERT_EQ(::symlink(outside.c_str(), (dir / c.name).c_str()), 0);
        age(c.name);
        break;
      case Case::kDir:
        ASSERT_EQ(::mkdir((dir / c.name).c_str(), 0700), 0);
        age(c.name);
        break;
    }
  }
  LeftoverCleanup cleanup =
      RemoveAtomicWriteLeftovers(dir.path().string(), {"config.yaml", "status.json", "outbox.jsonl"});
  EXPECT_TRUE(cleanup.problems.empty()) << cleanup.problems.front();
  std::sort(cleanup.removed.begin(), cleanup.removed.end());
  EXPECT_EQ(cleanup.removed, (std::vector<std::string>{".config.yaml.tmp-Ab3xZ9", ".outbox.jsonl.tmp-q1W2e3",
                                                       ".status.json.tmp-000000"}));
  for (const auto& c : cases) {
    struct stat st {};
    EXPECT_EQ(::lstat((dir / c.name).c_str(), &st) != 0, c.removed) << c.name;
  }
  EXPECT_EQ(testing_support::ReadText(outside), "keep");
  ::close(locked_fd);
  // Once its writer is gone, the locked file goes too; a missing directory is no problem.
  cleanup = RemoveAtomicWriteLeftovers(dir.path().string(), {"config.yaml"});
  EXPECT_EQ(cleanup.removed, std::vector<std::string>{".config.yaml.tmp-LOCKED"});
  cleanup = RemoveAtomicWriteLeftovers(dir / "missing", {"config.yaml"});
  EXPECT_TRUE(cleanup.removed.empty());
  EXPECT_TRUE(cleanup.problems.empty());
}

// A replacement is invisible until committed: its temporary file carries the
// atomic writes' name, stays locked (so the start-up clean-up leaves it) and
// goes when the replacement is abandoned; a commit puts the whole new content
// in place with exactly the mode asked for.
TEST(AtomicReplacement, CommitAbandonAndTheCleanUpAgree) {
  testing_support::TempDir dir("ostra-replace");
  const std::string target = dir / "prog";
  std::ofstream(target) << "old";
  auto temporaries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (IsAtomicTempName(e.path().filename().string(), "prog")) names.push_back(e.path().filename().string());
    }
    return names;
  };
  const mode_t old_mask = ::umask(077);
  {
    AtomicReplacement r(target);
    ASSERT_TRUE(r.Create(0755).has_value());
    ASSERT_TRUE(r.Write("new ", 4).has_value());
    ASSERT_EQ(temporaries().size(), 1u);
    // The temporary file is locked while its writer lives, whatever its age.
    const std::string tmp = dir / temporaries()[0];
    struct timespec times[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp.c_str(), times, 0), 0);
    EXPECT_TRUE(RemoveAtomicWriteLeftovers(dir.path().string(), {"prog"}).removed.empty());
    EXPECT_EQ(testing_support::ReadText(target), "old");
    ASSERT_TRUE(r.Write("content", 7).has_value());
    ASSERT_TRUE(r.Commit().has_value());
  }
  ::umask(old_mask);
  EXPECT_EQ(testing_support::ReadText(target), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(temporaries().empty());

  {
    AtomicReplacement abandoned(target);
    ASSERT_TRUE(abandoned.Create(0644).has_value());
    ASSERT_TRUE(abandoned.Write("half", 4).has_value());
  }
  EXPECT_TRUE(temporaries().empty());
  EXPECT_EQ(testing_support::ReadText(target), "new content");

  ASSERT_TRUE(WriteFileAtomically(target, "whole", 0640).has_value());
  EXPECT_EQ(testing_support::ReadText(target), "whole");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  std::filesystem::create_directory(dir / "adir");
  auto refused = WriteFileAtomically(dir / "adir", "x", 0644);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "open " + (dir / "adir") + ": is a directory");
  auto no_dir = WriteFileAtomically(dir / "missing/f", "x", 0644);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().message, "open " + (dir / "missing/f") + ": no such file or directory");
  EXPECT_TRUE(temporaries().empty());
}

}  // namespace
}  // namespace ostra
