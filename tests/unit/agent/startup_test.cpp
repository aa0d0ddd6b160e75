#include "agent/startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "logger/logger.h"
#include "support/read_text.h"
#include "support/temp_dir.h"

namespace ostra::agent {
namespace {

using testing_support::ReadText;

namespace fs = std::filesystem;

// Walks a table of flag combinations to pin the order user-session, install, uninstall, start,
// stop. The row f(0, 1, 1, 0, 0) sets install and uninstall together and must select install.
TEST(ServiceFlagModeTest, PriorityWhenSeveralAreGiven) {
  struct Case {
    const char* name;
    Flags flags;
    ServiceFlagMode want;
  };
  // The five ints follow the priority order under test, so a row reads left to right and the first
  // 1 in it names the expected mode. With no 1 at all the expected mode is kNone.
  auto f = [](int us, int in, int un, int st, int sp) {
    Flags x;
    x.UserSessionMode = us != 0;
    x.Install = in != 0;
    x.Uninstall = un != 0;
    x.Start = st != 0;
    x.Stop = sp != 0;
    return x;
  };
  const std::vector<Case> cases = {
      {"none", f(0, 0, 0, 0, 0), ServiceFlagMode::kNone},
      {"user-session alone", f(1, 0, 0, 0, 0), ServiceFlagMode::kUserSession},
      {"user-session beats install", f(1, 1, 0, 0, 0), ServiceFlagMode::kUserSession},
      {"user-session beats all", f(1, 1, 1, 1, 1), ServiceFlagMode::kUserSession},
      {"install beats uninstall", f(0, 1, 1, 0, 0), ServiceFlagMode::kInstall},
      {"install beats start and stop", f(0, 1, 0, 1, 1), ServiceFlagMode::kInstall},
      {"uninstall beats start", f(0, 0, 1, 1, 0), ServiceFlagMode::kUninstall},
      {"start beats stop", f(0, 0, 0, 1, 1), ServiceFlagMode::kStart},
      {"stop alone", f(0, 0, 0, 0, 1), ServiceFlagMode::kStop},
  };
  for (const auto& c : cases) EXPECT_EQ(SelectServiceFlagMode(c.flags), c.want) << c.name;
}

// Works on this process's real limit, which is why the original pair is saved first and put back
// at the end: other tests in the same binary would otherwise run with the changed soft limit.
TEST(OpenFileLimitTest, SoftLimitRaisedTowardsTheHardLimitNeverLowered) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The rows set soft limits of 256 and 300 and ask for 400. All of these must fit under the hard
  // limit, or setrlimit would refuse them or the result would be capped.
  ASSERT_GE(saved.rlim_max, rlim_t{512}) << "the test needs a hard limit of at least 512";
  auto soft = [] {
    rlimit l{};
    ::getrlimit(RLIMIT_NOFILE, &l);
    return static_cast<uint64_t>(l.rlim_cur);
  };
  // Starts from the saved pair so that the hard limit stays as it was. An unprivileged process can
  // lower its hard limit but not raise it again, while the soft limit may move freely below it.
  auto setSoft = [&](rlim_t v) {
    rlimit l = saved;
    l.rlim_cur = v;
    return ::setrlimit(RLIMIT_NOFILE, &l) == 0;
  };
  const uint64_t hard = saved.rlim_max;
  const struct {
    rlim_t soft;
    uint64_t wanted;
    uint64_t after;
  } cases[] = {
      {256, 400, 400},                                            // raised to what is wanted
      {256, hard + 1000, hard},                                   // no further than the hard limit
      {300, 280, 300},                                            // never lowered
      {256, kOpenFilesWanted, std::min(hard, kOpenFilesWanted)},  // the service's figure
  };
  // A raise made by one row persists into the next, so each row first sets its own starting point.
  // In the third row the soft limit is 300 and 280 is wanted: the call succeeds, reports 300 and
  // leaves 300 in force. Both the returned figure and the limit read back from the system are
  // compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    ASSERT_TRUE(setSoft(c.soft));
    auto got = RaiseOpenFileLimit(c.wanted);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.after);
    EXPECT_EQ(soft(), c.after);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// The match is on the whole string, with no trimming or case folding. "warn", " WARN" and
// "WARNING" are therefore not kWarn; like the empty string and unknown words they give kInfo.
TEST(LogLevelTest, ExactCaseSensitiveMapping) {
  using L = logger::LogLevel;
  const std::vector<std::pair<std::string, L>> cases = {
      {"DEBUG", L::kDebug},  {"WARN", L::kWarn},  {"ERROR", L::kError}, {"INFO", L::kInfo},
      {"", L::kInfo},        {"warn", L::kInfo},  {"debug", L::kInfo},  {"Error", L::kInfo},
      {"WARNING", L::kInfo}, {" WARN", L::kInfo}, {"TRACE", L::kInfo},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(LogLevelFromConfig(text), want) << text;
}

// Drives the start-up sequence with real configuration files in a temporary
// directory and recording stand-ins for the run modes.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_path_ = (dir_ / "config.yaml").string();
    // A variable such as ENROLLMENT_TOKEN in the caller's environment counts as configuration, so
    // one left set would change the results of tests that expect the file alone to decide.
    for (const char* v : {"BASE_URL", "ENROLLMENT_TOKEN", "DEVICE_SECRET", "TENANT_UUID", "DEVICE_AGENT_ID",
                          "USER_UPN_OVERRIDE", "CLOUD_ENDPOINT", "CLOUD_API_KEY"})
      ::unsetenv(v);
    config::ResetRememberedConfigForTest();
    logger::InitForTest(dir_.string(), "agent");
    logger::SetLevel(logger::LogLevel::kInfo);

    // The stubs capture the fixture and read their result members when called, so a test can
    // change configure_result_, mode_result_ and the others between runs without setting up modes_
    // again.
    modes_.configure = [this](config::Config& c, const Flags& f) {
      calls_.push_back("configure");
      seen_token_ = c.CloudService.EnrollmentToken;
      seen_flag_token_ = f.ConfigureToken;
      return configure_result_;
    };
    modes_.user_session = [this] {
      calls_.push_back("user-session");
      return mode_result_;
    };
    modes_.install = [this](config::Config&, const Flags&) {
      calls_.push_back("install");
      return mode_result_;
    };
    modes_.uninstall = [this] {
      calls_.push_back("uninstall");
      return mode_result_;
    };
    modes_.start = [this] {
      calls_.push_back("start");
      return mode_result_;
    };
    modes_.stop = [this] {
      calls_.push_back("stop");
      return mode_result_;
    };
    // Notes the log level at the moment of the call, which shows whether Run had already applied
    // the configured level by then. The configuration pointer is kept so that tests can look at
    // the record after Run has returned.
    modes_.service = [this](config::ConfigPtr c, const std::string& path, const Flags&) {
      calls_.push_back("service");
      service_config_ = std::move(c);
      service_path_ = path;
      service_level_ = logger::Level();
      return service_result_;
    };
    // The status 4 differs from the 0, 1 and 2 seen elsewhere in these tests, so finding it as the
    // exit status shows that Run passed the mode's own value through.
    modes_.status = [this](const Flags& f, std::ostream& out, std::ostream&) {
      calls_.push_back(f.JSON ? "status --json" : "status");
      out << "status report\n";
      return 4;
    };
    modes_.doctor = [this](const Flags& f, std::ostream&, std::ostream& err) {
      calls_.push_back(f.JSON ? "doctor --json" : "doctor");
      err << "doctor found a problem\n";
      return 1;
    };
    modes_.new_instance_id = [this]() -> Result<std::string> {
      if (!uuid_result_) return std::unexpected(uuid_result_.error());
      return *uuid_result_;
    };
  }

  // Both settings outlive the fixture object, so they are put back here for whichever test runs
  // next in this process.
  void TearDown() override {
    logger::SetLevel(logger::LogLevel::kInfo);
    config::ResetRememberedConfigForTest();
  }

  // The stream is a temporary that closes at the end of the statement, so the text is fully on
  // disk before a following Run reads it.
  void WriteConfig(const std::string& text) { std::ofstream(config_path_, std::ios::binary | std::ios::trunc) << text; }
  std::string Log() { return ReadText(dir_ / "agent.log"); }

  // Inserts the path first and then "--config" in front of it, so {"--stop"} becomes {"--config",
  // path, "--stop"}. The two streams are emptied for each run, but calls_ and the log file keep
  // growing; tests that run more than once clear calls_ themselves where they compare it afresh.
  int Run(std::vector<std::string> args, bool with_config = true) {
    if (with_config) {
      args.insert(args.begin(), config_path_);
      args.insert(args.begin(), "--config");
    }
    out_.str("");
    err_.str("");
    return agent::Run("OstraDeviceAgent", args, out_, err_, modes_);
  }

  testing_support::TempDir tmp_{"agent-startup"};
  // Initialised from tmp_, so it must stay declared after it: members are initialised in
  // declaration order.
  const fs::path dir_ = tmp_.path();
  std::string config_path_;
  Modes modes_;
  std::vector<std::string> calls_;
  Status configure_result_;
  Status mode_result_;
  Status service_result_;
  // A fixed identifier in place of a random one lets tests compare it with the record, the log and
  // the saved file. Replacing it with an error simulates a failing generator.
  Result<std::string> uuid_result_ = std::string("0b5c6f0e-1a2b-4c3d-8e9f-001122334455");
  std::string seen_token_, seen_flag_token_;
  config::ConfigPtr service_config_;
  std::string service_path_;
  logger::LogLevel service_level_ = logger::LogLevel::kInfo;
  std::ostringstream out_, err_;
};

// The file holds broken YAML, so loading it would end the run with an error; status 0 and an empty
// error stream show that it was not loaded. The rows also cover the single-dash spelling and
// --version placed between other options.
TEST_F(StartupTest, VersionPrintsOnlyTheVersionLineAndNeverReadsConfig) {
  WriteConfig("cloud_service: [broken\n");
  for (const auto& args : {std::vector<std::string>{"--version"}, std::vector<std::string>{"--version", "--install"},
                           std::vector<std::string>{"--install", "-version", "--user-session"}}) {
    EXPECT_EQ(Run(args), 0);
    EXPECT_EQ(out_.str(), "Ostra Device Agent v1.0.0\n");
    EXPECT_EQ(err_.str(), "");
  }
  EXPECT_TRUE(calls_.empty());
}

// A bad command line gives status 2 and a request for help gives 0. In both cases the usage text
// goes to the error stream and standard output stays empty.
TEST_F(StartupTest, CommandLineErrorsAndHelp) {
  EXPECT_EQ(Run({"--bogus"}), 2);
  EXPECT_EQ(out_.str(), "");
  EXPECT_NE(err_.str().find("flag provided but not defined: -bogus\nUsage of OstraDeviceAgent:\n"), std::string::npos)
      << err_.str();
  EXPECT_NE(err_.str().find("Exit 0 iff an enrollment token is configured from any source"), std::string::npos);

  EXPECT_EQ(Run({"--version=maybe"}), 2);
  EXPECT_EQ(out_.str(), "");
  // Here --token is the last argument, so it has no value to take.
  EXPECT_EQ(Run({"--token"}, false), 2);

  EXPECT_EQ(Run({"-h"}), 0);
  EXPECT_EQ(out_.str(), "");
  // Searching backwards from position 0 can match at the very start and nowhere else, so this is a
  // "starts with" check.
  EXPECT_EQ(err_.str().rfind("Usage of OstraDeviceAgent:\n", 0), 0u);
  EXPECT_TRUE(calls_.empty());
}

// The text is well-formed YAML, but "soon" is not accepted as a delay, so loading fails on the
// value.
TEST_F(StartupTest, UnparseableConfigFailsEveryModeButVersion) {
  WriteConfig("cloud_service:\n  retry_delay: soon\n");
  // The first element names its type because the bare braces after it give the compiler nothing to
  // deduce one from. It stands for a run without mode options, which is the service.
  for (auto args : {std::vector<std::string>{},
                    {"--has-config"},
                    {"--configure"},
                    {"--user-session"},
                    {"--install"},
                    {"--uninstall"},
                    {"--start"},
                    {"--stop"}}) {
    SCOPED_TRACE(args.empty() ? "service" : args[0]);
    EXPECT_EQ(Run(args), 1);
    EXPECT_EQ(err_.str().rfind("Failed to load configuration: failed to parse config file: ", 0), 0u) << err_.str();
    EXPECT_EQ(err_.str().back(), '\n');
    EXPECT_EQ(out_.str(), "");
  }
  EXPECT_TRUE(calls_.empty());
}

// --status and --doctor come right after --version, before the configuration
// is loaded (a broken file is one of the doctor's findings, not a stop), and
// their exit status is the program's.
TEST_F(StartupTest, StatusAndDoctorRunBeforeTheConfigurationIsLoaded) {
  WriteConfig("cloud_service:\n  retry_delay: soon\n");
  struct Case {
    std::vector<std::string> args;
    std::string call;  // empty: none
    int status;
  };
  // The rows also fix the order among the early options: --version beats both reports and calls no
  // stub, and --status beats --doctor whatever mode options follow.
  const std::vector<Case> cases = {
      {{"--status"}, "status", 4},
      {{"--status", "--json"}, "status --json", 4},
      {{"--doctor", "--json", "--has-config", "--install"}, "doctor --json", 1},
      {{"--status", "--doctor", "--configure"}, "status", 4},
      {{"--version", "--status", "--doctor"}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " (" + std::to_string(c.args.size()) + " options)");
    calls_.clear();
    EXPECT_EQ(Run(c.args), c.status);
    // Comparing the whole list, not just its first entry, also shows that no second mode ran after
    // the report.
    EXPECT_EQ(calls_, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
  EXPECT_EQ(Run({"--status"}), 4);
  EXPECT_EQ(out_.str(), "status report\n");
  EXPECT_EQ(Run({"--doctor"}), 1);
  EXPECT_EQ(err_.str(), "doctor found a problem\n");
}

TEST_F(StartupTest, HasConfigTruthTable) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    const char* env_token;
    int want;
  };
  // Either a token or a device secret counts as configured. A tenant and a device identifier
  // without them do not, so the last row expects 1, the same as an empty or absent file.
  const std::vector<Case> cases = {
      {"nothing anywhere", nullptr, nullptr, 1},
      {"empty file", "", nullptr, 1},
      {"token from environment only", nullptr, "tok-env", 0},
      {"token in file", "cloud_service:\n  enrollment_token: \"tok\"\n", nullptr, 0},
      {"secret in file only", "cloud_service:\n  device_secret: \"sec\"\n", nullptr, 0},
      {"other keys only", "cloud_service:\n  tenant_uuid: \"t\"\nagent:\n  device_id: \"d\"\n", nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one path, so the previous row's file and the remembered record must both go;
    // otherwise a row with a null file could still see an earlier token.
    fs::remove(config_path_);
    config::ResetRememberedConfigForTest();
    if (c.file) WriteConfig(c.file);
    if (c.env_token) ::setenv("ENROLLMENT_TOKEN", c.env_token, 1);
    // --configure after --has-config is not run: has-config decides.
    EXPECT_EQ(Run({"--has-config", "--configure", "--install"}), c.want);
    ::unsetenv("ENROLLMENT_TOKEN");
    // The exit status is the whole answer; a script can ask the question without having to discard
    // output.
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "");
  }
  EXPECT_TRUE(calls_.empty());
}

// The token from the file and the one from --token reach the configure mode separately: the record
// still holds "from-file" while the flags hold "new-token". Combining them is left to the mode.
// The trailing --install does not run, since configure ends the start-up.
TEST_F(StartupTest, ConfigureGetsTheLoadedRecordAndReportsFailure) {
  WriteConfig("cloud_service:\n  enrollment_token: \"from-file\"\n");
  EXPECT_EQ(Run({"--configure", "--token", "new-token", "--install"}), 0);
  EXPECT_EQ(calls_, std::vector<std::string>{"configure"});
  EXPECT_EQ(seen_token_, "from-file");
  EXPECT_EQ(seen_flag_token_, "new-token");
  EXPECT_EQ(err_.str(), "");

  configure_result_ = Fail("token must not be empty");
  EXPECT_EQ(Run({"--configure"}), 1);
  EXPECT_EQ(err_.str(), "Configuration failed: token must not be empty\n");
}

TEST_F(StartupTest, ServiceFlagModesRunExactlyOneAndReportErrors) {
  // With an identifier already in the file, taking the service path would log that it is being
  // used. The log check at the end therefore catches both a new identifier and a reused one.
  WriteConfig("agent:\n  instance_id: \"keep\"\n");
  struct Case {
    std::vector<std::string> args;
    std::string ran;
  };
  // The second row puts --stop before --start and still expects start: priority decides, not the
  // position on the command line.
  const std::vector<Case> cases = {
      {{"--install", "--uninstall"}, "install"},
      {{"--stop", "--start"}, "start"},
      {{"--user-session", "--install"}, "user-session"},
      {{"--uninstall", "--stop"}, "uninstall"},
      {{"--stop"}, "stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ran);
    calls_.clear();
    // The service-flag stubs share this result, so each row sets success first and undoes the
    // failure left by the row before.
    mode_result_ = Ok();
    EXPECT_EQ(Run(c.args), 0);
    EXPECT_EQ(calls_, std::vector<std::string>{c.ran});
    EXPECT_EQ(err_.str(), "");

    calls_.clear();
    mode_result_ = Fail("launchctl exploded");
    EXPECT_EQ(Run(c.args), 1);
    EXPECT_EQ(calls_, std::vector<std::string>{c.ran});
    // A failing user session gets a prefix in the message, while the other modes' errors are
    // printed as they are.
    EXPECT_EQ(err_.str(),
              c.ran == "user-session" ? "user session helper failed: launchctl exploded\n" : "launchctl exploded\n");
  }
  // A service-flag mode never assigns an instance identifier.
  EXPECT_EQ(Log().find("instance ID"), std::string::npos) << Log();
}

TEST_F(StartupTest, LogLevelIsSetBeforeModesRun) {
  const std::vector<std::pair<std::string, logger::LogLevel>> cases = {
      {"WARN", logger::LogLevel::kWarn},   {"warn", logger::LogLevel::kInfo}, {"DEBUG", logger::LogLevel::kDebug},
      {"ERROR", logger::LogLevel::kError}, {"", logger::LogLevel::kInfo},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // Starting from kError makes the rows that expect kInfo meaningful: if Run left the level
    // alone, the stub would record kError instead.
    logger::SetLevel(logger::LogLevel::kError);
    WriteConfig("agent:\n  instance_id: \"id-1\"\n  log_level: \"" + text + "\"\n");
    EXPECT_EQ(Run({}), 0);
    EXPECT_EQ(service_level_, want);
  }
}

// The file has a token and a device identifier but no device secret, so a missing instance
// identifier counts as a first start and "host-a" is kept. The clone test below adds a secret and
// gets the opposite result.
TEST_F(StartupTest, NewInstanceIdIsSavedThenReused) {
  WriteConfig(
      "cloud_service:\n  base_url: \"http://127.0.0.1:9\"\n  enrollment_token: \"tok\"\n"
      "agent:\n  device_id: \"host-a\"\n");
  EXPECT_EQ(Run({}), 0);
  ASSERT_EQ(calls_, std::vector<std::string>{"service"});
  ASSERT_TRUE(service_config_);
  EXPECT_EQ(service_config_->Agent.InstanceID, *uuid_result_);
  EXPECT_EQ(service_config_->Agent.DeviceID, "host-a");
  EXPECT_EQ(service_path_, config_path_);
  EXPECT_NE(Log().find("[INFO] Generated new instance ID: " + *uuid_result_), std::string::npos);
  std::string saved = ReadText(config_path_);
  EXPECT_NE(saved.find(*uuid_result_), std::string::npos) << saved;
  EXPECT_NE(saved.find("tok"), std::string::npos) << saved;

  // The second start reuses it and does not ask for a new one.
  uuid_result_ = std::unexpected(Error("must not be called"));
  // Without this the second run could take the identifier from memory; now it has to come from the
  // file that the first run saved.
  config::ResetRememberedConfigForTest();
  calls_.clear();
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(calls_, std::vector<std::string>{"service"});
  EXPECT_EQ(service_config_->Agent.InstanceID, "0b5c6f0e-1a2b-4c3d-8e9f-001122334455");
  EXPECT_NE(Log().find("[INFO] Using existing instance ID: 0b5c6f0e-1a2b-4c3d-8e9f-001122334455"), std::string::npos);
}

// A device secret without an instance identifier is taken as a copied machine. The device's own
// identity, its identifier and secret, is dropped, while the token and tenant needed to enroll
// again stay.
TEST_F(StartupTest, ClonedMachineClearsCredentialsButKeepsTokenAndTenant) {
  WriteConfig(
      "cloud_service:\n  enrollment_token: \"tok\"\n  device_secret: \"old-secret\"\n"
      "  tenant_uuid: \"tenant-1\"\nagent:\n  device_id: \"old-device\"\n");
  EXPECT_EQ(Run({}), 0);
  ASSERT_TRUE(service_config_);
  EXPECT_EQ(service_config_->Agent.InstanceID, *uuid_result_);
  EXPECT_EQ(service_config_->Agent.DeviceID, "");
  EXPECT_EQ(service_config_->CloudService.DeviceSecret, "");
  EXPECT_EQ(service_config_->CloudService.EnrollmentToken, "tok");
  EXPECT_EQ(service_config_->CloudService.TenantUuid, "tenant-1");
  std::string log = Log();
  size_t gen = log.find("Generated new instance ID");
  size_t clone = log.find("[INFO] Detected cloned VM (credentials exist but no instance ID) - forcing re-enrollment");
  ASSERT_NE(gen, std::string::npos);
  ASSERT_NE(clone, std::string::npos);
  // The new identifier is logged before the clone message, so the decision to clear credentials is
  // reported after an identifier exists.
  EXPECT_LT(gen, clone);
  // The file must lose the old values as well as the record in memory, or the next start would
  // load them again, this time beside a valid instance identifier that hides the copy.
  std::string saved = ReadText(config_path_);
  EXPECT_EQ(saved.find("old-secret"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("old-device"), std::string::npos) << saved;
  EXPECT_NE(saved.find("tenant-1"), std::string::npos) << saved;
}

// The counterpart of the clone case: the same kind of secret, but with an instance identifier
// beside it, leaves the credentials alone. The file is compared as a whole, so even a rewrite with
// different formatting would fail the test.
TEST_F(StartupTest, ExistingIdWithSecretIsNotAClone) {
  WriteConfig(
      "cloud_service:\n  device_secret: \"sec\"\nagent:\n  instance_id: \"id-9\"\n"
      "  device_id: \"dev\"\n");
  std::string before = ReadText(config_path_);
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(service_config_->CloudService.DeviceSecret, "sec");
  EXPECT_EQ(service_config_->Agent.DeviceID, "dev");
  EXPECT_EQ(ReadText(config_path_), before);  // nothing to save
  EXPECT_EQ(Log().find("cloned"), std::string::npos);
}

// An absent file loads as defaults, so the run gets as far as generating an identifier and then
// fails to store it. The service still starts, with the new identifier held in memory.
TEST_F(StartupTest, FailedSaveIsOnlyAWarning) {
  // The file does not exist (defaults) and its directory cannot be created.
  config_path_ = "/proc/ostra-no-such-dir/config.yaml";
  EXPECT_EQ(Run({}), 0);
  ASSERT_EQ(calls_, std::vector<std::string>{"service"});
  EXPECT_EQ(service_config_->Agent.InstanceID, *uuid_result_);
  EXPECT_NE(Log().find("[WARN] Failed to save config with new instance ID: "), std::string::npos) << Log();
}

TEST_F(StartupTest, RandomSourceFailureIsFatal) {
  WriteConfig("cloud_service:\n  device_secret: \"sec\"\n");
  uuid_result_ = std::unexpected(Error("getentropy failed"));
  EXPECT_NE(Run({}), 0);
  EXPECT_TRUE(calls_.empty());
  EXPECT_NE(err_.str().find("getentropy failed"), std::string::npos) << err_.str();
  // Nothing was cleared or saved.
  EXPECT_NE(ReadText(config_path_).find("sec"), std::string::npos);
}

// The identifier in the file keeps the generation step out of the way, so the failure seen here
// comes from the service mode itself. Its message is looked for in the log.
TEST_F(StartupTest, ServiceFailureIsLoggedWithStatusOne) {
  WriteConfig("agent:\n  instance_id: \"id-2\"\n");
  service_result_ = Fail("WebSocket connection failed: refused");
  EXPECT_EQ(Run({}), 1);
  EXPECT_NE(Log().find("[ERROR] Service failed: WebSocket connection failed: refused"), std::string::npos);
}

}  // namespace
}  // namespace ostra::agent
