/*
 * Runs LineReader and RunConfigure against real pipes and real files. InputPipe supplies the typed
 * input, the fixture's Run wraps it in a ConfigureEnv, calls RunConfigure and hands back the
 * status, the printed text and the target file's content. The tests start from the Config that
 * Existing() builds and compare both the saved file and the caller's Config with it, so a field
 * wrongly kept, changed or dropped shows up. The user ID and the default path come from the
 * environment struct, which lets the root check be tested under any account and keeps the files in
 * a temporary directory.
 */
#include "agent/configure.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "support/config_fixtures.h"

namespace ostra::agent {
namespace {

namespace fs = std::filesystem;

using testing_support::ReadText;

// A pipe whose write end is filled (and closed) by a thread, so input larger
// than the pipe's capacity never blocks the test.
class InputPipe {
 public:
  // Ignoring SIGPIPE holds for the whole process and is not undone. With it ignored, a write to a
  // pipe nobody reads returns -1 instead of killing the program, and the loop below relies on that
  // to stop.
  explicit InputPipe(std::string data) {
    // Input the code under test leaves unread must not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read_fd_ = fds[0];
    // The thread gets its own copy of the write end and takes over the data, so it uses no member
    // of this object. It alone closes the write end, and that close is what the reader sees as end
    // of input after the last byte.
    writer_ = std::thread([fd = fds[1], data = std::move(data)] {
      std::size_t off = 0;
      while (off < data.size()) {
        // A pipe may accept fewer bytes than offered, so the loop goes on from the offset reached.
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  ~InputPipe() {
    ::close(read_fd_);
    // The read end must be closed before this join. A writer blocked on a full pipe wakes with an
    // error only once no reader is left; in the other order the join would wait forever on input
    // the code under test did not read.
    writer_.join();
  }
  int fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
  std::thread writer_;
};

TEST(LineReaderTest, SplitsLinesAcrossBufferRefillsAndReportsEndOfInput) {
  // The line is longer than two whole buffers and ends partway through another, so it has to be
  // pieced together from several fills.
  const std::string long_line(LineReader::kBufferSize * 2 + 17, 'x');
  InputPipe in("one\n" + long_line + "\ntwo\r\n\nlast-without-newline");
  LineReader r(in.fd());
  // Returned text keeps its ending: the line feed stays, and so does the carriage return before
  // it. An empty line is therefore "\n" and cannot be mistaken for the empty text at end of input.
  std::vector<std::string> want = {"one\n", long_line + "\n", "two\r\n", "\n"};
  for (const auto& w : want) {
    auto line = r.ReadLine();
    EXPECT_FALSE(line.error.has_value()) << line.error->message;
    EXPECT_EQ(line.text, w);
  }
  // A tail without a line feed comes back as text and "EOF" error together, leaving the caller to
  // decide whether it counts. The read after it has the error with empty text, so the tail is not
  // delivered twice.
  auto last = r.ReadLine();
  ASSERT_TRUE(last.error.has_value());
  EXPECT_EQ(last.error->message, "EOF");
  EXPECT_EQ(last.text, "last-without-newline");
  auto after = r.ReadLine();
  ASSERT_TRUE(after.error.has_value());
  EXPECT_EQ(after.text, "");
}

TEST(LineReaderTest, EndlessLineIsAnErrorNotUnboundedMemory) {
  InputPipe in(std::string(LineReader::kMaxLine + 10, 'a'));
  LineReader r(in.fd());
  auto line = r.ReadLine();
  ASSERT_TRUE(line.error.has_value());
  EXPECT_EQ(line.error->message, "line too long");
  // The text may exceed the limit by one byte, which is still less than the kMaxLine + 10 bytes
  // sent.
  EXPECT_LE(line.text.size(), LineReader::kMaxLine + 1);
}

// Runs the configure mode against a real configuration file in a scratch
// directory, answering prompts from a pipe.
class ConfigureTest : public ::testing::Test {
 protected:
  struct Outcome {
    Status status;
    std::string out;
    std::string file;  // the file afterwards ("" when absent)
  };

  // `cfg` is passed by reference because RunConfigure updates it on success, which the tests
  // check. The default `euid` of 0 passes the root check, whoever runs the tests.
  Outcome Run(config::Config& cfg, const Flags& flags, const std::string& input = "", uid_t euid = 0) {
    InputPipe in(input);
    std::ostringstream out;
    ConfigureEnv env;
    env.in_fd = in.fd();
    env.out = &out;
    env.effective_uid = [euid] { return euid; };
    env.default_config_path = default_path_;
    env.is_terminal = [](int) { return false; };
    env.config_group = testing_support::kNoSuchGroup;
    // The output and the file are filled in afterwards, since neither is final until RunConfigure
    // has returned.
    Outcome o{RunConfigure(cfg, flags, env), "", ""};
    o.out = out.str();
    // An empty ConfigPath means the default path, so the file read back here is the one
    // RunConfigure was asked to write.
    o.file = ReadText(flags.ConfigPath.empty() ? default_path_ : flags.ConfigPath);
    return o;
  }

  // A parse failure is recorded without stopping the test, as a function that returns a value
  // cannot use ASSERT. The empty Config returned then makes the caller's comparisons fail too.
  config::Config Loaded(const std::string& path) {
    auto parsed = config::ParseConfigYAML(ReadText(path));
    EXPECT_TRUE(parsed.has_value());
    return parsed ? *parsed : config::Config{};
  }

  // Holds values that configuring replaces (URL, token, override), one it clears (the device
  // secret) and others it must leave alone, such as the rate limit of 7.
  static config::Config Existing() {
    config::Config c;
    c.CloudService.BaseURL = "https://old.example";
    c.CloudService.EnrollmentToken = "old-token";
    c.CloudService.DeviceSecret = "old-secret";
    c.CloudService.TenantUuid = "tenant-1";
    c.Agent.DeviceID = "device-1";
    c.Agent.InstanceID = "inst-1";
    c.Agent.UserUPNOverride = "old@example.com";
    c.Agent.LogLevel = "DEBUG";
    c.Security.RateLimitRPS = 7;
    return c;
  }

  testing_support::TempDir tmp_;
  // Built from `tmp_`, so it must be declared after it. The "default" directory does not exist at
  // first; a successful run has to create it.
  std::string default_path_ = tmp_ / "default/config.yaml";
};

TEST_F(ConfigureTest, NonInteractiveUsesTheOptionsAsPassed) {
  struct Case {
    const char* name;
    std::string token, url, upn;
    std::string want_url, want_upn;
  };
  const std::vector<Case> cases = {
      {"all three", "tok-1", "https://new.example", "me@example.com", "https://new.example", "me@example.com"},
      {"token only: default URL, override cleared", "tok-2", "", "", config::kDefaultBaseURL, ""},
      {"values kept untrimmed", " tok-3 ", " https://x.example ", " u@x ", " https://x.example ", " u@x "},
  };
  for (const auto& c : cases) {
    config::Config cfg = Existing();
    Flags f;
    f.ConfigureToken = c.token;
    f.ConfigureURL = c.url;
    f.ConfigureUPN = c.upn;
    // Input that would answer prompts: it must not be read.
    auto o = Run(cfg, f, "prompt-token\nprompt-url\nprompt-upn\n");
    ASSERT_TRUE(o.status.has_value()) << c.name << ": " << o.status.error().message;
    EXPECT_EQ(o.out, "\u2713 Wrote config to " + default_path_ +
                         "\n\u2713 Daemon will pick up the new configuration on its next poll (within ~30s)\n")
        << c.name;
    // Comparing whole Configs proves that nothing else moved. The old device secret must be gone,
    // because it belongs to the enrollment that the new token replaces.
    config::Config want = Existing();
    want.CloudService.EnrollmentToken = c.token;
    want.CloudService.BaseURL = c.want_url;
    want.Agent.UserUPNOverride = c.want_upn;
    want.CloudService.DeviceSecret = "";
    EXPECT_EQ(Loaded(default_path_), want) << c.name;
    // The caller's Config must match the saved file, not just the file be right.
    EXPECT_EQ(cfg, want) << c.name;
  }
}

TEST_F(ConfigureTest, InteractiveAnswersAreTrimmedAndDefaultsApply) {
  struct Case {
    const char* name;
    std::string current_url;
    std::string input;
    std::string shown_url;
    std::string want_token, want_url, want_upn;
  };
  const std::string dflt = config::kDefaultBaseURL;
  // In the first case "  tok " is saved as "tok", and the tab after the URL is cut as well. In the
  // third, "   " trims to nothing and no URL is current, so the default applies. Only the token
  // needs its line feed: once it is read, end of input counts as an empty answer, or as a final
  // one like "last@x".
  const std::vector<Case> cases = {
      {"all answered", "https://old.example", "  tok \nhttps://new.example\t\n  a@b.c \n", "https://old.example", "tok",
       "https://new.example", "a@b.c"},
      {"empty URL keeps the current one", "https://old.example", "tok\n\n\n", "https://old.example", "tok",
       "https://old.example", ""},
      {"empty URL and none current: default", "", "tok\n   \n\n", dflt, "tok", dflt, ""},
      {"input ends after the token", "https://old.example", "tok\n", "https://old.example", "tok",
       "https://old.example", ""},
      {"last answer without line feed still counts", "", "tok\nhttps://u.example\nlast@x", dflt, "tok",
       "https://u.example", "last@x"},
  };
  for (const auto& c : cases) {
    config::Config cfg = Existing();
    cfg.CloudService.BaseURL = c.current_url;
    // Empty Flags, with neither token, URL nor override, are what makes RunConfigure prompt.
    auto o = Run(cfg, Flags{}, c.input);
    ASSERT_TRUE(o.status.has_value()) << c.name << ": " << o.status.error().message;
    // The prompts run together because they end without a line feed and input from a pipe is not
    // echoed.
    EXPECT_EQ(o.out, "Enrollment token: Base URL [" + c.shown_url +
                         "]: User UPN override (optional, press Enter to skip): \u2713 Wrote config to " +
                         default_path_ +
                         "\n\u2713 Daemon will pick up the new configuration on its next poll (within ~30s)\n")
        << c.name;
    auto saved = Loaded(default_path_);
    EXPECT_EQ(saved.CloudService.EnrollmentToken, c.want_token) << c.name;
    EXPECT_EQ(saved.CloudService.BaseURL, c.want_url) << c.name;
    EXPECT_EQ(saved.Agent.UserUPNOverride, c.want_upn) << c.name;
    EXPECT_EQ(saved.CloudService.DeviceSecret, "") << c.name;
    EXPECT_EQ(saved.Agent.DeviceID, "device-1") << c.name;
    EXPECT_EQ(saved.CloudService.TenantUuid, "tenant-1") << c.name;
    EXPECT_EQ(saved.Agent.InstanceID, "inst-1") << c.name;
  }
}

TEST_F(ConfigureTest, FailuresWriteNothing) {
  const std::string original = "cloud_service:\n  enrollment_token: \"keep\"\n";
  struct Case {
    const char* name;
    Flags flags;
    std::string input;
    uid_t euid;
    std::string want_error;
    std::string want_out;
  };
  Flags upn_only;
  upn_only.ConfigureUPN = "u@x";
  Flags url_only;
  url_only.ConfigureURL = "https://x.example";
  // Expected output shows how far each run got: a user ID of 501 is refused before the first
  // prompt, and a URL or UPN option alone turns prompting off, so the "tok" waiting in the pipe is
  // not used. An empty token is rejected only after all three questions were asked.
  const std::vector<Case> cases = {
      {"not root", Flags{}, "tok\n", 501,
       "--configure must be run as root (it writes " + default_path_ + "); try with sudo", ""},
      {"end of input at the token prompt", Flags{}, "", 0, "failed to read enrollment token: EOF",
       "Enrollment token: "},
      {"token without line feed", Flags{}, "tok", 0, "failed to read enrollment token: EOF", "Enrollment token: "},
      {"empty token typed", Flags{}, "   \n\n\n", 0, "enrollment token is required", ""},
      {"UPN without token: no prompts", upn_only, "tok\n\n\n", 0, "enrollment token is required", ""},
      {"URL without token: no prompts", url_only, "tok\n\n\n", 0, "enrollment token is required", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(tmp_ / "default");
    // The file is put back for each case, so a change made by one case cannot hide in the next.
    std::ofstream(default_path_, std::ios::trunc) << original;
    config::Config cfg = Existing();
    auto o = Run(cfg, c.flags, c.input, c.euid);
    ASSERT_FALSE(o.status.has_value()) << c.name;
    EXPECT_EQ(o.status.error().message, c.want_error) << c.name;
    EXPECT_EQ(o.file, original) << c.name;
    EXPECT_EQ(cfg, Existing()) << c.name;
    // Wrapped in std::string because comparing two char pointers would compare addresses. This
    // case checks only the start of the output, as its prompts go on past the token.
    if (c.name == std::string("empty token typed")) {
      EXPECT_TRUE(o.out.starts_with("Enrollment token: Base URL [")) << o.out;
    } else {
      EXPECT_EQ(o.out, c.want_out) << c.name;
    }
  }
}

TEST_F(ConfigureTest, RootCheckNamesTheDefaultPathEvenWithAnotherTarget) {
  config::Config cfg = Existing();
  Flags f;
  f.ConfigPath = tmp_ / "other.yaml";
  f.ConfigureToken = "tok";
  auto o = Run(cfg, f, "", 1000);
  ASSERT_FALSE(o.status.has_value());
  // The message names the default path although the run targets other.yaml; the target must not
  // appear either.
  EXPECT_EQ(o.status.error().message,
            "--configure must be run as root (it writes " + default_path_ + "); try with sudo");
  EXPECT_FALSE(fs::exists(f.ConfigPath));
}

TEST_F(ConfigureTest, TargetsThatCannotBeWritten) {
  const std::string dir_target = tmp_ / "a-directory";
  fs::create_directories(dir_target);
  const std::string file_parent = tmp_ / "plain-file";
  std::ofstream(file_parent) << "not a directory";
  struct Case {
    const char* name;
    std::string target;
    std::string want_error;
  };
  // The two cases fail at different steps: the first when the file itself is opened, the second
  // earlier, when the parent directory is to be made and a plain file has its name.
  const std::vector<Case> cases = {
      {"directory", dir_target,
       "failed to write " + dir_target + ": failed to write config file: open " + dir_target + ": is a directory"},
      {"parent is a file", file_parent + "/config.yaml",
       "failed to write " + file_parent + "/config.yaml: failed to create config directory: mkdir " + file_parent +
           ": not a directory"},
  };
  for (const auto& c : cases) {
    config::Config cfg = Existing();
    Flags f;
    f.ConfigPath = c.target;
    f.ConfigureToken = "tok";
    InputPipe in("");
    std::ostringstream out;
    ConfigureEnv env;
    env.in_fd = in.fd();
    env.out = &out;
    env.effective_uid = [] { return uid_t{0}; };
    env.default_config_path = default_path_;
    auto st = RunConfigure(cfg, f, env);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message, c.want_error) << c.name;
    EXPECT_EQ(out.str(), "") << c.name;
    // An unchanged Config shows that the caller's copy is updated only once the file has been
    // written.
    EXPECT_EQ(cfg, Existing()) << c.name;
  }
  // Nothing half-written: no file and no temporary file left anywhere.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(tmp_ / "")) left.push_back(e.path().filename().string());
  // The missing "default" directory also shows that a failed target does not fall back to the
  // default path.
  EXPECT_EQ(left, (std::vector<std::string>{"a-directory", "plain-file"}));
}

TEST_F(ConfigureTest, MissingParentDirectoriesAreCreated) {
  config::Config cfg = Existing();
  Flags f;
  f.ConfigPath = tmp_ / "new/deeper/config.yaml";
  f.ConfigureToken = "tok";
  auto o = Run(cfg, f);
  ASSERT_TRUE(o.status.has_value()) << o.status.error().message;
  EXPECT_EQ(Loaded(f.ConfigPath).CloudService.EnrollmentToken, "tok");
  // A given ConfigPath replaces the default path; the file is not written to both.
  EXPECT_FALSE(fs::exists(default_path_));
}

}  // namespace
}  // namespace ostra::agent
