#include "agent/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "naming/naming.h"
#include "platform/launchd_plist.h"
#include "support/config_fixtures.h"
#include "support/fake_system_tools.h"
#include "support/plist_text.h"

namespace ostra::agent {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WriteFile;

// Gives the permission bits with the set-id and sticky bits, dropping the file type: a regular
// file's 0100755 becomes 0755. A failed stat gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Two different inode numbers for one path show that the path now names another file, not the same
// file rewritten in place. A failed stat gives 0.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Sets the file-creation mask for the lifetime of the object.
class UmaskGuard {
 public:
  // umask() returns the mask it replaces, so one call both sets the new mask and yields the value
  // the destructor puts back. The mask belongs to the whole process, not to one thread.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(PlistTest, DaemonAndAgentByteForByte) {
  const InstallNames names = InstallNames::From(naming::ForSuffix(""));
  const std::string program = "/Library/Application Support/OstraDeviceAgent/OstraDeviceAgent";
  EXPECT_EQ(DaemonPlistText(names, program, "/Library/Application Support/OstraDeviceAgent/config.yaml"),
            testing_support::PlistDocument(
                "<dict>\n"
                "\t<key>Label</key>\n"
                "\t<string>com.brennix.ostradeviceagent</string>\n"
                "\t<key>ProgramArguments</key>\n"
                "\t<array>\n"
                "\t\t<string>/Library/Application Support/OstraDeviceAgent/OstraDeviceAgent</string>\n"
                "\t\t<string>--config</string>\n"
                "\t\t<string>/Library/Application Support/OstraDeviceAgent/config.yaml</string>\n"
                "\t</array>\n"
                "\t<key>RunAtLoad</key>\n"
                "\t<true/>\n"
                "\t<key>KeepAlive</key>\n"
                "\t<true/>\n"
                "\t<key>StandardOutPath</key>\n"
                "\t<string>/var/log/ostradeviceagent.log</string>\n"
                "\t<key>StandardErrorPath</key>\n"
                "\t<string>/var/log/ostradeviceagent.err</string>\n"
                "\t<key>WorkingDirectory</key>\n"
                "\t<string>/Library/Application Support/OstraDeviceAgent</string>\n"
                "</dict>\n"));
  EXPECT_EQ(HelperPlistText(names, program),
            testing_support::PlistDocument(
                "<dict>\n"
                "\t<key>Label</key>\n"
                "\t<string>com.brennix.ostradeviceagent.helper</string>\n"
                "\t<key>ProgramArguments</key>\n"
                "\t<array>\n"
                "\t\t<string>/Library/Application Support/OstraDeviceAgent/OstraDeviceAgent</string>\n"
                "\t\t<string>--user-session</string>\n"
                "\t</array>\n"
                "\t<key>RunAtLoad</key>\n"
                "\t<true/>\n"
                "\t<key>KeepAlive</key>\n"
                "\t<true/>\n"
                "\t<key>LimitLoadToSessionType</key>\n"
                "\t<string>Aqua</string>\n"
                "\t<key>StandardOutPath</key>\n"
                "\t<string>/dev/null</string>\n"
                "\t<key>StandardErrorPath</key>\n"
                "\t<string>/dev/null</string>\n"
                "</dict>\n"));
}

TEST(PlistTest, SuffixedNamesAndXmlSpecialCharactersInValues) {
  const InstallNames names = InstallNames::From(naming::ForSuffix("lab2"));
  const std::string daemon = DaemonPlistText(names, names.StagedProgramPath(), "/etc/a&b/<c>.yaml");
  EXPECT_NE(daemon.find("\t<string>com.brennix.ostradeviceagent.lab2</string>\n"), std::string::npos) << daemon;
  EXPECT_NE(daemon.find("\t\t<string>/Library/Application Support/OstraDeviceAgent-lab2/OstraDeviceAgent-lab2"
                        "</string>\n"),
            std::string::npos)
      << daemon;
  EXPECT_NE(daemon.find("\t\t<string>/etc/a&amp;b/&lt;c&gt;.yaml</string>\n"), std::string::npos) << daemon;
  EXPECT_EQ(daemon.find("a&b"), std::string::npos);
  const std::string helper = HelperPlistText(names, names.StagedProgramPath());
  EXPECT_NE(helper.find("\t<string>com.brennix.ostradeviceagent.lab2.helper</string>\n"), std::string::npos) << helper;

  // What --doctor reads back is the job that was written.
  auto daemon_read = platform::ParseLaunchdPlist(daemon);
  ASSERT_TRUE(daemon_read.has_value()) << daemon_read.error().message;
  EXPECT_EQ(*daemon_read, DaemonJob(names, names.StagedProgramPath(), "/etc/a&b/<c>.yaml"));
  EXPECT_EQ(daemon_read->program_arguments.back(), "/etc/a&b/<c>.yaml");
  auto helper_read = platform::ParseLaunchdPlist(helper);
  ASSERT_TRUE(helper_read.has_value()) << helper_read.error().message;
  EXPECT_EQ(*helper_read, HelperJob(names, names.StagedProgramPath()));
  EXPECT_EQ(helper_read->limit_load_to_session_type, "Aqua");
}

TEST(CopyExecutableTest, NewFileWithMode0755WhateverTheUmask) {
  TempDir tmp;
  const std::string src = tmp / "src-program";
  const std::string dst = tmp / "staged/program";
  std::string payload(200000, '\0');
  // Cut to one byte, i * 7 runs through all 256 values before it repeats, since 7 and 256 share no
  // factor. The payload therefore holds NUL bytes and newlines, which a copy made as text or as a
  // C string would damage.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  WriteFile(src, payload);
  WriteFile(dst, "old program");
  ::chmod(dst.c_str(), 0600);
  // Taken before the copy, because afterwards the path is expected to lead to a different inode.
  const ino_t old_inode = InodeOf(dst);
  // A running copy holds the old file open; it must keep seeing the old bytes.
  int running = ::open(dst.c_str(), O_RDONLY);
  ASSERT_GE(running, 0);

  // Under this mask a file created with mode 0755 would end up as 0700, so the 0755 expected below
  // can't come from the creation mode alone. The old destination had 0600, so it can't be
  // inherited either.
  UmaskGuard mask(077);
  auto st = copyExecutable(src, dst);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(ReadText(dst), payload);
  EXPECT_EQ(ModeOf(dst), 0755u);
  // A new inode means the old file was replaced and not overwritten, which is what keeps the bytes
  // behind the open descriptor unchanged.
  EXPECT_NE(InodeOf(dst), old_inode);
  char buf[32] = {};
  // Up to 32 bytes are asked for from offset 0, and exactly the 11 of "old program" must come
  // back; a longer count would mean that the new payload shows through.
  ASSERT_EQ(::pread(running, buf, sizeof buf, 0), 11);
  EXPECT_EQ(std::string(buf, 11), "old program");
  ::close(running);
  // No temporary file left beside it.
  std::vector<std::string> names;
  // The order of a directory iterator is unspecified, but no sorting is needed as a single entry
  // is expected.
  for (const auto& e : fs::directory_iterator(tmp / "staged")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"program"});
}

TEST(CopyExecutableTest, FailuresLeaveTheDestinationAsItWas) {
  TempDir tmp;
  WriteFile(tmp / "dst/program", "old program");
  WriteFile(tmp / "src", "new");
  fs::create_directories(tmp / "dir-as-destination");
  struct Case {
    const char* name;
    std::string src, dst, want_error;
  };
  // A directory can be opened for reading and fails only at the first read, hence "read" in the
  // second message where the others say "open". Destination errors name the path the caller
  // passed, not that of a temporary file.
  const std::vector<Case> cases = {
      {"missing source", tmp / "nosuch", tmp / "dst/program",
       "open " + (tmp / "nosuch") + ": no such file or directory"},
      {"source is a directory", tmp / "dst", tmp / "dst/program", "read " + (tmp / "dst") + ": is a directory"},
      {"destination directory missing", tmp / "src", tmp / "missing/program",
       "open " + (tmp / "missing/program") + ": no such file or directory"},
      {"destination is a directory", tmp / "src", tmp / "dir-as-destination",
       "open " + (tmp / "dir-as-destination") + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto st = copyExecutable(c.src, c.dst);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message, c.want_error) << c.name;
    // Checked after every case, also where the destination is a different path, so damage is
    // pinned to the case that caused it.
    EXPECT_EQ(ReadText(tmp / "dst/program"), "old program") << c.name;
  }
  // Listed once after all cases: a temporary file left in this directory by a failed copy would
  // show up as a second entry.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp / "dst")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"program"});
}

// Drives the modes with every path below a scratch directory and `launchctl`
// answered in-process (succeeding silently unless a test says otherwise).
class InstallModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = std::make_shared<testing_support::FakeSystemTools>();
    tools_->Answer("launchctl", "*", "");
    names_ = InstallNames::From(naming::ForSuffix(""));
    names_.install_dir = tmp_ / "Library/Application Support/OstraDeviceAgent";
    names_.daemon_plist = tmp_ / "Library/LaunchDaemons/com.brennix.ostradeviceagent.plist";
    names_.helper_plist = tmp_ / "Library/LaunchAgents/com.brennix.ostradeviceagent.helper.plist";
    WriteFile(program_, "#!/bin/sh\necho program\n");
  }

  InstallEnv Env(uid_t uid = 0) {
    InstallEnv e;
    e.names = names_;
    e.executable_path = [this]() -> Result<std::string> { return program_; };
    e.real_uid = [uid] { return uid; };
    e.out = &out_;
    e.err = &err_;
    e.config_group = testing_support::kNoSuchGroup;
    e.tools = tools_;
    return e;
  }

  // The launchctl calls as "load, <path>" lines.
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    for (const auto& c : tools_->Calls()) {
      std::string flat;
      for (const auto& a : c.args) flat += (flat.empty() ? "" : ", ") + a;
      calls.push_back(flat);
    }
    return calls;
  }

  TempDir tmp_;
  EnvGuard env_;
  std::shared_ptr<testing_support::FakeSystemTools> tools_;
  InstallNames names_;
  std::string program_ = tmp_ / "build/OstraDeviceAgent";
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(InstallModeTest, OrdinaryUserGetsTheHintAndNothingChanges) {
  config::Config cfg;
  // A uid other than 0 still yields success: the hint is ordinary output, not an error.
  auto st = handleInstall(cfg, Flags{}, Env(501));
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(out_.str(),
            "To install the Ostra Device Agent as a LaunchDaemon, run as root:\n\n  sudo " + program_ + " --install\n");
  EXPECT_EQ(err_.str(), "");
  // The install directory and both property lists lie below this directory, so its absence shows
  // that none of them was written.
  EXPECT_FALSE(fs::exists(tmp_ / "Library"));
  EXPECT_TRUE(Calls().empty());
}

// The lean helper program travels with the program it lies beside; one of
// another build never stays behind in the install directory.
TEST_F(InstallModeTest, LeanHelperIsStagedWithItsProgramOrRemoved) {
  struct Case {
    const char* name;
    bool beside;       // a helper program lies beside the running program
    bool stale;        // the install directory holds one from before
    bool want_staged;  // afterwards the install directory holds the one beside
  };
  const Case cases[] = {
      {"beside, none staged", true, false, true},
      {"beside, an old one staged", true, true, true},
      {"not beside, an old one staged", false, true, false},
      {"neither", false, false, false},
  };
  const std::string beside = tmp_ / "build/OstraDeviceAgentHelper";
  const std::string staged = names_.install_dir + "/OstraDeviceAgentHelper";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(beside);
    fs::remove(staged);
    if (c.beside) WriteFile(beside, "#!/bin/sh\necho lean helper\n");
    if (c.stale) WriteFile(staged, "old helper");
    out_.str("");
    err_.str("");
    config::Config cfg;
    auto st = handleInstall(cfg, Flags{}, Env());
    ASSERT_TRUE(st.has_value()) << st.error().message;
    EXPECT_EQ(err_.str(), "");
    EXPECT_EQ(out_.str().find("helper program"), std::string::npos) << "the install's output is unchanged";
    if (c.want_staged) {
      EXPECT_EQ(ReadText(staged), ReadText(beside));
      EXPECT_EQ(fs::status(staged).permissions() & fs::perms::all, fs::perms(0755));
    } else {
      EXPECT_FALSE(fs::exists(staged));
    }
  }
}

TEST_F(InstallModeTest, RelativeProgramAndConfigPathsBecomeAbsolute) {
  const std::string cwd = fs::current_path().string();
  // The working directory belongs to the whole process. It is put back right after the call and
  // before the first ASSERT, which could otherwise leave the test early and strand later tests
  // here.
  fs::current_path(tmp_ / "build");
  config::Config cfg;
  InstallEnv e = Env();
  e.executable_path = []() -> Result<std::string> { return std::string("OstraDeviceAgent"); };
  Flags f;
  f.ConfigPath = "conf/agent.yaml";
  auto st = handleInstall(cfg, f, e);
  fs::current_path(cwd);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(ReadText(names_.StagedProgramPath()), ReadText(program_));
  // The test never writes this file or its directory, so the install must have created both.
  EXPECT_TRUE(fs::exists(tmp_ / "build/conf/agent.yaml"));
  // A relative path would be looked up from the job's WorkingDirectory, the install directory, and
  // not from where the user ran the command.
  EXPECT_NE(ReadText(names_.daemon_plist).find("\t\t<string>" + (tmp_ / "build/conf/agent.yaml") + "</string>\n"),
            std::string::npos)
      << ReadText(names_.daemon_plist);
}

TEST_F(InstallModeTest, FailuresAndWarnings) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want_error;  // empty: install succeeds
    std::string want_err_stream;
  };
  const std::string blocker = tmp_ / "blocker";
  const std::vector<Case> cases = {
      {"executable path unknown", [] {}, "failed to get executable path: no path", ""},
      {"install dir blocked by a file",
       [&] {
         WriteFile(blocker, "x");
         names_.install_dir = blocker + "/sub";
       },
       "failed to create install dir " + blocker + "/sub: mkdir " + blocker + ": not a directory", ""},
      {"daemon plist directory blocked",
       [&] {
         WriteFile(blocker, "x");
         names_.daemon_plist = blocker + "/d.plist";
       },
       "failed to install LaunchDaemon: failed to create directory " + blocker + ": mkdir " + blocker +
           ": not a directory",
       ""},
      {"helper plist directory blocked: a warning",
       [&] {
         WriteFile(blocker, "x");
         names_.helper_plist = blocker + "/h.plist";
       },
       "",
       "Warning: Failed to install helper LaunchAgent: failed to create directory " + blocker + ": mkdir " + blocker +
           ": not a directory\n"},
      {"load fails: a warning with the tool's output",
       [&] {
         tools_->Answer("launchctl", "load " + names_.daemon_plist, "  partial\n", 5,
                        "Load failed: 5: Input/output error\n");
       },
       "", "Warning: Failed to load daemon: exit status 5 (partial\nLoad failed: 5: Input/output error)\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(tmp_ / "Library");
    fs::remove(blocker);
    SetUp();
    out_.str("");
    err_.str("");
    c.arrange();
    InstallEnv e = Env();
    if (std::string(c.name) == "executable path unknown") {
      e.executable_path = []() -> Result<std::string> { return Fail("no path"); };
    }
    config::Config cfg;
    auto st = handleInstall(cfg, Flags{}, e);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message, c.want_error) << c.name;
    }
    EXPECT_EQ(err_.str(), c.want_err_stream) << c.name;
  }
}

TEST_F(InstallModeTest, HungLaunchctlIsBoundedAndCountsAsFailure) {
  tools_->Hang("launchctl", "load " + names_.daemon_plist);
  InstallEnv e = Env();
  e.launchctl = [this](const std::string& sub, const std::string& plist) {
    return RunLaunchctl(sub, plist, std::chrono::seconds(1), *tools_);
  };
  config::Config cfg;
  auto st = handleInstall(cfg, Flags{}, e);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(err_.str(), "Warning: Failed to load daemon: timed out after 1s ()\n");
  EXPECT_EQ(out_.str().find("LaunchDaemon loaded"), std::string::npos);
  // The run took its limit on the clock, with output and error combined and capped.
  EXPECT_EQ(tools_->clock().Now() - testing_support::ManualClock::kStart, std::chrono::seconds(1));
  const auto calls = tools_->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls.front().limits.combine_output);
  EXPECT_EQ(calls.front().limits.max_output_bytes, 64u * 1024);
}

TEST_F(InstallModeTest, StartStopAndUninstallDriveLaunchctlWithTwoArguments) {
  WriteFile(names_.daemon_plist, DaemonPlistText(names_, names_.StagedProgramPath(), "/c.yaml"));
  WriteFile(names_.helper_plist, HelperPlistText(names_, names_.StagedProgramPath()));

  ASSERT_TRUE(handleStart(Env()).has_value());
  ASSERT_TRUE(handleStop(Env()).has_value());
  EXPECT_EQ(out_.str(), "Service started successfully\nService stopped successfully\n");

  tools_->Answer("launchctl", "*", "", 3, "  Operation not permitted \n");
  auto start = handleStart(Env());
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().message, "Failed to start service: exit status 3 (Operation not permitted)");
  auto stop = handleStop(Env());
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error().message, "Failed to stop service: exit status 3 (Operation not permitted)");

  // Uninstall ignores the failing tool and removes both property lists only.
  WriteFile(names_.StagedProgramPath(), "program");
  out_.str("");
  handleUninstall(Env());
  EXPECT_EQ(out_.str(), "Service uninstalled successfully\n");
  EXPECT_FALSE(fs::exists(names_.daemon_plist));
  EXPECT_FALSE(fs::exists(names_.helper_plist));
  EXPECT_TRUE(fs::exists(names_.StagedProgramPath()));

  EXPECT_EQ(Calls(), (std::vector<std::string>{"load, " + names_.daemon_plist, "unload, " + names_.daemon_plist,
                                               "load, " + names_.daemon_plist, "unload, " + names_.daemon_plist,
                                               "unload, " + names_.daemon_plist, "unload, " + names_.helper_plist}));
}

TEST_F(InstallModeTest, MissingToolIsAFailureNotACrash) {
  tools_->Missing("launchctl");
  auto start = handleStart(Env());
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().message,
            "Failed to start service: exec: \"launchctl\": executable file not found in $PATH ()");
}

}  // namespace
}  // namespace ostra::agent
