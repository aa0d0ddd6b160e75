#include "logger/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "support/read_text.h"

namespace ostra::logger {
namespace {

using testing_support::ReadText;

namespace fs = std::filesystem;

// Replaces the whole content in place and closes the file on return, so a test can plant a log of
// exact size while the logger has the same file open.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// Keeps each newline with its line so that a missing one can be noticed: "a\nb" gives "a\n" and
// "b", and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));  // incomplete last line
      break;
    }
    out.push_back(text.substr(start, nl - start + 1));
    start = nl + 1;
  }
  return out;
}

// Redirects a file descriptor (stdout/stderr) into a file until restored.
class FdCapture {
 public:
  FdCapture(int fd, const std::string& path) : fd_(fd), path_(path) {
    // Text still buffered in stdio belongs to the old target and must leave before the descriptor
    // is switched.
    std::fflush(nullptr);
    // Holds the original target open under another number; the destructor needs it to undo the
    // redirection.
    saved_ = ::dup(fd);
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(f, fd);
    ::close(f);
  }
  // Points the descriptor at something that refuses writes.
  void Break() {
    // A descriptor opened for reading only makes each write to it fail, while the captured file
    // stays as it was.
    int f = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(f, fd_);
    ::close(f);
  }
  void Reattach() {
    // Opened without truncation and in append mode, so text captured before Break() is kept.
    int f = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ::dup2(f, fd_);
    ::close(f);
  }
  ~FdCapture() {
    // Flushed while the descriptor still points at the capture file; after the switch back,
    // leftover text would show up on the real output.
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  std::string Text() const { return ReadText(path_); }

 private:
  int fd_;
  int saved_;
  std::string path_;
};

// Group 1 is the level and group 2 the message. The dot does not match a line break and the final
// newline is required, so a message spread over two lines or a line cut short fails to match.
const std::regex kLineRe(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[(DEBUG|INFO|WARN|ERROR)\] (.*)\n$)");

class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() {
    // mkdtemp writes the chosen name into its argument, so this has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/ostra-log-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    out_ = std::make_unique<FdCapture>(STDOUT_FILENO, dir_ + "/stdout.txt");
  }
  ~LoggerTest() override {
    // Real standard output comes back first, then the log is closed, and only then is the
    // directory holding both files deleted.
    out_.reset();
    Close();
    SetLevel(LogLevel::kInfo);
    // With an error code, a failed removal is reported here instead of being thrown out of a
    // destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The directory is made first because InitForTest does not create it; with a missing directory
  // the logger has only stderr left. The default threshold is 10 MiB, and rotation tests pass a
  // small one.
  void Open(int64_t max_size = 10485760) {
    fs::create_directories(dir_ + "/logs");
    InitForTest(dir_ + "/logs", "TestAgent", max_size);
  }
  std::string Current() const { return dir_ + "/logs/TestAgent.log"; }
  // Number 1 is the newest backup, and higher numbers are older.
  std::string Backup(int n) const { return dir_ + "/logs/TestAgent." + std::to_string(n) + ".log"; }

  std::string dir_;
  std::unique_ptr<FdCapture> out_;
};

TEST_F(LoggerTest, LineFormatInFileAndStdout) {
  Open();
  SetLevel(LogLevel::kDebug);
  // The stamp is zero-padded from year down to second, so comparing strings compares times. It has
  // whole seconds only, hence the inclusive bounds below.
  const std::string before = LogTimestamp(std::chrono::system_clock::now());
  Debug("d {}", 1);
  Info("hello {} {}", 42, Quote("a b"));
  Warn("w");
  Error("e {}", DurationText(std::chrono::seconds(60)));
  const std::string after = LogTimestamp(std::chrono::system_clock::now());

  const std::string file = ReadText(Current());
  EXPECT_EQ(out_->Text(), file);  // the same bytes went to standard output
  auto lines = Lines(file);
  ASSERT_EQ(lines.size(), 4u) << file;
  const std::vector<std::pair<std::string, std::string>> want = {
      {"DEBUG", "d 1"}, {"INFO", "hello 42 \"a b\""}, {"WARN", "w"}, {"ERROR", "e 1m0s"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kLineRe)) << lines[i];
    EXPECT_EQ(m[1], want[i].first);
    EXPECT_EQ(m[2], want[i].second);
    // The stamp is 19 characters: 10 for the date, a space and 8 for the time.
    const std::string stamp = lines[i].substr(0, 19);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
  }
}

TEST_F(LoggerTest, MessageEndingInNewlineGetsNoSecondOne) {
  Open();
  Info("ends\n");
  // An empty message still makes a line, which ends in the space after the level.
  Info("");
  const std::string file = ReadText(Current());
  auto lines = Lines(file);
  ASSERT_EQ(lines.size(), 2u) << file;
  EXPECT_THAT(lines[0], ::testing::EndsWith("] ends\n"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" [INFO] \n"));
}

// Text from outside cannot forge a line of its own or send terminal controls:
// every message stays one line, with its control characters escaped.
TEST_F(LoggerTest, ControlCharactersAreEscapedSoEveryMessageIsOneLine) {
  Open();
  // The explicit length of 9 keeps the NUL byte in its string, where a plain literal would end. In
  // the last case one trailing newline is taken as the end of the line and the other is escaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"two\nlines", "two\\nlines"},
      {"x\n2026/01/01 00:00:00 [ERROR] forged", "x\\n2026/01/01 00:00:00 [ERROR] forged"},
      {"cr\rover", "cr\\rover"},
      {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
      {"\x1b[2Jesc\x7f", "\\x1b[2Jesc\\x7f"},
      {"tab\tkept, utf-8 \xc3\xa9 kept", "tab\tkept, utf-8 \xc3\xa9 kept"},
      {"inner\n\n", "inner\\n"},
  };
  for (const auto& [in, want] : cases) Info("{}", in);
  const std::string file = ReadText(Current());
  auto lines = Lines(file);
  ASSERT_EQ(lines.size(), cases.size()) << file;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kLineRe)) << lines[i];
    EXPECT_EQ(m[2], cases[i].second);
  }
}

// One message from outside cannot fill the log (and rotate its history away).
TEST_F(LoggerTest, LongMessageIsCutToABoundWithAMarker) {
  Open();
  // 5242880 bytes go in and 16384 are kept, so the marker reads 5226496. With 27 bytes of stamp
  // and level, 22 of marker and a newline, the line has 16434 bytes, under the bound of 17000.
  Info("{}", std::string(5u << 20, 'n'));
  Info("after");
  const std::string file = ReadText(Current());
  auto lines = Lines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_LT(lines[0].size(), 17000u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("n\u2026[" + std::to_string((5u << 20) - 16384) + " bytes cut]\n"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("] after\n"));
}

TEST_F(LoggerTest, LevelFilterWritesNothingAndChecksNoSize) {
  Open(100);
  SetLevel(LogLevel::kWarn);
  EXPECT_EQ(Level(), LogLevel::kWarn);
  EXPECT_FALSE(Enabled(LogLevel::kInfo));
  EXPECT_TRUE(Enabled(LogLevel::kError));
  // The logger's own calls have not grown the file, so a size check would have to find these 200
  // bytes in the file itself.
  WriteFile(Current(), std::string(200, 'x'));  // over the threshold

  Debug("no");
  Info("no");
  Write(LogLevel::kInfo, "no");
  EXPECT_FALSE(fs::exists(Backup(1)));  // no size check below the level
  EXPECT_EQ(fs::file_size(Current()), 200u);
  EXPECT_EQ(out_->Text(), "");

  // The first message that passes the filter does the size check, so the planted file moves to
  // backup 1 before the line is written.
  Warn("yes");
  EXPECT_TRUE(fs::exists(Backup(1)));
  EXPECT_THAT(ReadText(Current()), ::testing::EndsWith("[WARN] yes\n"));
}

TEST_F(LoggerTest, RotatesAtExactlyTheThreshold) {
  struct Case {
    uintmax_t size;
    bool rotates;
  };
  for (const Case c : {Case{10485759, false}, Case{10485760, true}}) {
    // Starts each case without backups, so a backup found afterwards comes from this case.
    fs::remove_all(dir_ + "/logs");
    Open();  // default 10485760
    // Sets the size without writing 10 MiB of data. One byte below the threshold must not rotate;
    // the threshold itself must.
    fs::resize_file(Current(), c.size);
    Info("next");
    EXPECT_EQ(fs::exists(Backup(1)), c.rotates) << c.size;
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(Backup(1)), c.size);
      auto lines = Lines(ReadText(Current()));
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], ::testing::EndsWith("[INFO] next\n"));
    } else {
      EXPECT_GT(fs::file_size(Current()), c.size);
    }
  }
}

TEST_F(LoggerTest, RotationShiftsBackupsAndDropsTheOldest) {
  Open(100);
  // Each backup holds its own old number, so its content shows where it was moved from: "b1" must
  // end up in backup 2, and "b5" must be gone.
  for (int n = 1; n <= 5; ++n) WriteFile(Backup(n), "b" + std::to_string(n));
  WriteFile(Current(), std::string(100, 'c'));
  Info("fresh");
  EXPECT_EQ(ReadText(Backup(1)), std::string(100, 'c'));
  EXPECT_EQ(ReadText(Backup(2)), "b1");
  EXPECT_EQ(ReadText(Backup(3)), "b2");
  EXPECT_EQ(ReadText(Backup(4)), "b3");
  EXPECT_EQ(ReadText(Backup(5)), "b4");
  EXPECT_FALSE(fs::exists(dir_ + "/logs/TestAgent.6.log"));
  auto lines = Lines(ReadText(Current()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("] fresh\n"));
}

TEST_F(LoggerTest, FirstRotationMakesOnlyBackupOne) {
  Open(50);
  // The line takes 88 bytes: 27 of stamp and level, 60 of text and a newline. The size is checked
  // before writing, so an empty file accepts it despite the threshold of 50.
  Info("{}", std::string(60, 'a'));  // below the threshold when checked
  Info("second");                    // finds the file over it: rotates first
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ + "/logs")) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("TestAgent.log", "TestAgent.1.log"));
  EXPECT_THAT(ReadText(Backup(1)), ::testing::HasSubstr(std::string(60, 'a')));
  EXPECT_THAT(ReadText(Current()), ::testing::EndsWith("] second\n"));
}

TEST_F(LoggerTest, ManyThreadsNeverInterleaveAndRotationKeepsEveryLine) {
  constexpr int kThreads = 8;
  constexpr int kLines = 250;
  // The 2000 lines add up to 106112 bytes, so this threshold gives two rotations. That stays
  // within the five backups kept, so no line is dropped and the total can be checked exactly.
  constexpr int64_t kMax = 40000;
  Open(kMax);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Info("t{} i{} {}", t, i, std::string(static_cast<size_t>(i % 37), 'p'));
    });
  }
  for (auto& th : threads) th.join();

  const std::regex payload(R"(t(\d+) i(\d+) (p*))");
  // Holds thread and line number of each message found in any file. A failed insert means a line
  // was written twice, and a final size below 2000 means lines were lost.
  std::set<std::pair<int, int>> seen;
  size_t longest = 0;
  // A failed ASSERT leaves only this lambda, so the remaining files are still checked.
  auto check_file = [&](const std::string& path) {
    for (const auto& line : Lines(ReadText(path))) {
      longest = std::max(longest, line.size());
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, kLineRe)) << "broken line: " << line;
      const std::string msg = m[2];
      std::smatch p;
      ASSERT_TRUE(std::regex_match(msg, p, payload)) << line;
      int t = std::stoi(p[1]), i = std::stoi(p[2]);
      // The length of the run of p follows from i, so text mixed in from another thread's line
      // shows up as a wrong length.
      EXPECT_EQ(p[3].length(), i % 37);
      EXPECT_TRUE(seen.insert({t, i}).second) << "duplicate " << line;
    }
  };
  check_file(Current());
  int backups = 0;
  for (int n = 1; n <= 5; ++n) {
    if (!fs::exists(Backup(n))) continue;
    ++backups;
    check_file(Backup(n));
    // Each rotated file reached the threshold and passed it by at most one line.
    EXPECT_GE(static_cast<int64_t>(fs::file_size(Backup(n))), kMax);
    // check_file has already run on this backup, so longest covers its last line. Before that line
    // the file held at most 39999 bytes.
    EXPECT_LT(fs::file_size(Backup(n)), static_cast<uintmax_t>(kMax) + longest + 1);
  }
  EXPECT_GE(backups, 2);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_FALSE(fs::exists(dir_ + "/logs/TestAgent.6.log"));

  // Standard output is not rotated, so the capture holds all the lines in one piece.
  auto out_lines = Lines(out_->Text());
  EXPECT_EQ(out_lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& l : out_lines) ASSERT_TRUE(std::regex_match(l, kLineRe)) << l;
}

TEST_F(LoggerTest, LineThatFailsOnStdoutDoesNotReachTheFile) {
  Open();
  // Standard output is written before the file, and a failure there ends the handling of that
  // line, so the file never holds a line that standard output lacks.
  out_->Break();
  Info("lost");
  out_->Reattach();
  Info("kept");
  const std::string file = ReadText(Current());
  EXPECT_THAT(file, ::testing::Not(::testing::HasSubstr("lost")));
  EXPECT_THAT(file, ::testing::HasSubstr("] kept\n"));
}

TEST_F(LoggerTest, StdoutPipeWithoutReaderDoesNotKillTheProcess) {
  // SIGPIPE left at its default (the log guards each write) and ignored
  // process-wide when the log opens (as the agent does: no guard needed).
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE default");
    struct sigaction dfl {
    }, saved{};
    dfl.sa_handler = ignored ? SIG_IGN : SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &saved), 0);
    fs::remove_all(dir_ + "/logs");
    // Opened after the signal action is set, since the action in force at opening is what differs
    // between the two rounds.
    Open();
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);  // no reader
    // Empties stdio's buffers first, so that no earlier text is flushed into the broken pipe.
    std::fflush(nullptr);
    const int saved_fd = ::dup(STDOUT_FILENO);
    ::dup2(p[1], STDOUT_FILENO);
    ::close(p[1]);
    Info("into a broken pipe");
    // A second message shows that the first failure left the logger working.
    Info("again");
    ::dup2(saved_fd, STDOUT_FILENO);
    ::close(saved_fd);
    Info("after");
    // Still alive, nothing left pending or blocked; the failed lines did not reach the file.
    sigset_t pending, mask;
    // A SIGPIPE held back during the write must have been consumed, or it would strike as soon as
    // it was unblocked.
    sigpending(&pending);
    // With a null set this only reads the current mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
    const std::string file = ReadText(Current());
    EXPECT_THAT(file, ::testing::Not(::testing::HasSubstr("broken pipe")));
    EXPECT_THAT(file, ::testing::HasSubstr("] after\n"));
    ::sigaction(SIGPIPE, &saved, nullptr);
  }
}

TEST_F(LoggerTest, LineCutShortInTheFileIsTakenBackWholeAndReported) {
  // A file size limit just past the log's end makes the kernel write part of
  // the next line and fail the rest, as a full disk does.
  Open();
  const std::string before(1000, 'x');
  WriteFile(Current(), before);
  struct sigaction ign {
  }, saved_action{};
  // By default SIGXFSZ ends the process; when it is ignored, the write fails with EFBIG, the "File
  // too large" expected below.
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ASSERT_EQ(::sigaction(SIGXFSZ, &ign, &saved_action), 0);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // Only 20 bytes of the next line fit. Just the soft limit is lowered, so it can be raised again
  // without privileges.
  small.rlim_cur = before.size() + 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Info("cut short in the file");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::sigaction(SIGXFSZ, &saved_action, nullptr);
  // The 20 bytes that did get in must be cut off again, leaving the file exactly as planted.
  EXPECT_EQ(ReadText(Current()), before);
  Info("fits again");
  const std::string file = ReadText(Current());
  ASSERT_TRUE(file.starts_with(before));
  // The planted text has no newline, so it is removed before splitting. The report of the lost
  // line comes ahead of the next message.
  auto lines = Lines(file.substr(before.size()));
  ASSERT_EQ(lines.size(), 2u) << file;
  EXPECT_THAT(lines[0], ::testing::EndsWith("[ERROR] Failed to write the log file (File too large): 1 line lost\n"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("[INFO] fits again\n"));
  EXPECT_THAT(out_->Text(), ::testing::HasSubstr("[ERROR] Failed to write the log file: File too large\n"));
}

TEST_F(LoggerTest, LogDirectoryIsCreatedWithParents) {
  ::mode_t old = ::umask(022);
  // Unlike InitForTest, this call creates missing directories. The umask is pinned to 022 so that
  // the mode checked below does not depend on the environment.
  InitInForTest(dir_ + "/a/b/logs", "Made");
  ::umask(old);
  Info("in made dir");
  EXPECT_THAT(ReadText(dir_ + "/a/b/logs/Made.log"), ::testing::HasSubstr("] in made dir\n"));
  EXPECT_EQ(fs::status(dir_ + "/a/b").permissions(), fs::perms(0755));
}

TEST_F(LoggerTest, FallsBackToWorkingDirectoryWhenLogDirCannotBeCreated) {
  // Nothing can be created beneath a regular file, whatever the user's rights, so this fails for
  // root too.
  WriteFile(dir_ + "/plain", "not a directory");
  fs::create_directories(dir_ + "/work");
  const auto cwd = fs::current_path();
  fs::current_path(dir_ + "/work");
  InitInForTest(dir_ + "/plain/logs", "Fallback");
  Info("in cwd");
  // The working directory belongs to the whole process, so it is restored before any check.
  fs::current_path(cwd);
  EXPECT_THAT(ReadText(dir_ + "/work/Fallback.log"), ::testing::HasSubstr("] in cwd\n"));
  EXPECT_THAT(out_->Text(), ::testing::HasSubstr("] in cwd\n"));
}

TEST_F(LoggerTest, UnopenableFileMeansStderrOnly) {
  // A local object, so stderr is restored before the fixture deletes the directory with the
  // capture file in it.
  FdCapture err(STDERR_FILENO, dir_ + "/stderr.txt");
  InitForTest(dir_ + "/missing", "Nowhere");
  Warn("to stderr");
  std::smatch m;
  const std::string text = err.Text();
  // The pattern has to cover the whole capture, so this also proves that exactly one line was
  // written.
  ASSERT_TRUE(std::regex_match(text, m, kLineRe)) << text;
  EXPECT_EQ(m[1], "WARN");
  EXPECT_EQ(m[2], "to stderr");
  EXPECT_EQ(out_->Text(), "");
}

TEST_F(LoggerTest, FailedReopenAfterRotationLeavesStderrOnly) {
  FdCapture err(STDERR_FILENO, dir_ + "/stderr.txt");
  Open(10);
  // This line alone passes the threshold of 10, so the next message has to rotate.
  Info("first line is long enough");
  fs::remove_all(dir_ + "/logs");  // rotation can neither rename nor reopen
  Info("second");
  Info("third");
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("] second\n"));
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("] third\n"));
  // Once the file is lost, messages go to stderr instead of standard output, and the logger does
  // not recreate the directory.
  EXPECT_THAT(out_->Text(), ::testing::Not(::testing::HasSubstr("second")));
  EXPECT_FALSE(fs::exists(dir_ + "/logs"));
}

TEST_F(LoggerTest, NewFileIsMode0666BeforeUmask) {
  ::mode_t old = ::umask(0);
  Open();
  ::umask(old);
  // With the umask at zero, the file shows the exact mode it was requested with.
  EXPECT_EQ(fs::status(Current()).permissions(), fs::perms(0666));
  Info("x");
  // Appends to an existing file.
  InitForTest(dir_ + "/logs", "TestAgent");
  Info("y");
  EXPECT_EQ(Lines(ReadText(Current())).size(), 2u);
}

TEST_F(LoggerTest, InitAfterSetupIsANoOpAndCloseKeepsStdout) {
  Open();
  Init();  // already initialised: stays on the test file
  Info("after init");
  EXPECT_THAT(ReadText(Current()), ::testing::HasSubstr("] after init\n"));
  Close();
  // After Close a message still reaches standard output but no longer the file.
  Info("after close");
  EXPECT_THAT(ReadText(Current()), ::testing::Not(::testing::HasSubstr("after close")));
  EXPECT_THAT(out_->Text(), ::testing::HasSubstr("] after close\n"));
}

}  // namespace
}  // namespace ostra::logger

namespace ostra::logger {
namespace {

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The helper's own log: only a file of its user, never through a link.
TEST_F(LoggerTest, UserLogOpensOnlyTheUsersOwnFile) {
  const std::string home = dir_ + "/home";
  fs::create_directories(home + "/Library");
  const std::string victim = dir_ + "/victim.zprofile";
  WriteText(victim, "export PATH\n");
  struct Case {
    std::string name;
    std::function<void()> plant;
    bool opens;
    std::string why;
  };
  const std::string logs = home + "/Library/Logs";
  const Case cases[] = {
      {"missing directory is created", [] {}, true, ""},
      {"a link in place of the file",
       [&] {
         fs::create_directories(logs);
         fs::create_symlink(victim, logs + "/helper.log");
       },
       false, "helper.log: "},
      {"a link in place of the directory",
       [&] {
         fs::create_directories(dir_ + "/elsewhere");
         fs::create_directory_symlink(dir_ + "/elsewhere", logs);
       },
       false, "is not a directory of UID"},
      {"a file of another user",
       [&] {
         fs::create_directories(logs);
         WriteText(logs + "/helper.log", "");
         ASSERT_EQ(::chown((logs + "/helper.log").c_str(), 4242, 4242), 0);
       },
       false, "is not a regular file of UID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs);
    c.plant();
    std::string why;
    InitUserLog(logs, "helper", &why);
    Info("helper line {}", c.name);
    EXPECT_EQ(why.empty(), c.opens) << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    if (c.opens) {
      struct stat st {};
      ASSERT_EQ(::lstat((logs + "/helper.log").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_NE(ReadText(logs + "/helper.log").find("helper line " + c.name), std::string::npos);
    }
  }
  EXPECT_EQ(ReadText(victim), "export PATH\n");
  EXPECT_TRUE(fs::is_empty(dir_ + "/elsewhere"));
  Close();
}

}  // namespace
}  // namespace ostra::logger
