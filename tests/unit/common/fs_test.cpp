// The bounded reader of small files and PathExists, on real files in a
// temporary directory; the scope guard.

#include "common/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/scope_guard.h"

namespace ostra {
namespace {

namespace fs = std::filesystem;

TEST(FsTest, ReadSmallFileReadsOnlySmallRegularFiles) {
  const fs::path dir = fs::temp_directory_path() / ("ostra-fs-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "small") << "hello\n";
  std::ofstream(dir / "large") << std::string(101, 'x');
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir / "dir");

  int err = -1;
  auto small = ReadSmallFile((dir / "small").string(), 100, &err);
  ASSERT_TRUE(small.has_value()) << small.error().message;
  EXPECT_EQ(*small, "hello\n");
  EXPECT_EQ(err, 0);

  for (const char* name : {"large", "fifo", "dir"}) {
    const std::string path = (dir / name).string();
    auto r = ReadSmallFile(path, 100, &err);  // a FIFO without a writer must not block
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message, path + " is not a regular file of at most 100 bytes");
    EXPECT_EQ(err, 0) << name;
  }
  const std::string missing = (dir / "missing").string();
  auto none = ReadSmallFile(missing, 100, &err);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "open " + missing + ": no such file or directory");
  EXPECT_EQ(err, ENOENT);
  fs::remove_all(dir);
}

TEST(FsTest, PathExistsFollowsLinks) {
  const fs::path dir = fs::temp_directory_path() / ("ostra-exists-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "dir");
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  const struct {
    const char* name;
    bool exists;
  } cases[] = {{"dir", true}, {"file", true}, {"link", true}, {"dangling", false}, {"missing", false}};
  for (const auto& c : cases) EXPECT_EQ(PathExists((dir / c.name).string()), c.exists) << c.name;
  fs::remove_all(dir);
}

TEST(ScopeGuard, RunsOnEveryWayOutUnlessDismissed) {
  int runs = 0;
  auto leave = [&](bool early) {
    ScopeGuard count([&] { ++runs; });
    if (early) return 1;
    return 2;
  };
  EXPECT_EQ(leave(true), 1);
  EXPECT_EQ(leave(false), 2);
  EXPECT_EQ(runs, 2);
  try {
    ScopeGuard count([&] { ++runs; });
    throw std::runtime_error("out");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 3);
  {
    ScopeGuard count([&] { ++runs; });
    count.Dismiss();
  }
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace ostra
