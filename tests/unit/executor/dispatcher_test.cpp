#include "executor/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/clock.h"
#include "common/process.h"
#include "common/text.h"
#include "executor/screen_capture.h"
#include "executor_test_support.h"
#include "logger/logger.h"
#include "support/read_text.h"

namespace ostra::executor {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// All tests of this binary log into one temporary file that tests can read.
class LogEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test. The directory must exist before the logger opens its file in
  // it.
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    logger::InitForTest(dir_->path().string(), "executor-test");
  }
  // Closes the log before static destruction removes the temporary directory that holds it.
  void TearDown() override { logger::Close(); }
  // Static, so that a test can read the log without a pointer to the environment. It rereads the
  // file on each call and so sees lines written since the last one.
  static std::string Contents() { return testing_support::ReadText(dir_->path() / "executor-test.log"); }

 private:
  // Static because Contents() has no instance. It is not reset in TearDown, so the directory lives
  // until the process exits.
  static inline std::unique_ptr<TempDir> dir_;
};
// Initialising this variable is what registers the environment, before main starts the tests.
// GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// The command table holds each action the agent runs exactly once, found by
// its exact name; scripts and computer use are the long-running ones.
TEST(DispatcherTest, CommandTable) {
  const std::pair<std::string_view, bool> want[] = {
      {"COMPUTER_USE", true},
      {"CLEAN_CACHE", false},
      {"DEVICE_CAPTURE_SCREENSHOT", false},
      {"DEVICE_RUN_CUSTOM_POWERSHELL", true},
      {"DEVICE_RUN_CUSTOM_SHELL", true},
      {"DEVICE_STATE_DIAGNOSTICS", false},
      {"DIAGNOSTIC_DISK_SPACE", false},
      {"GET_SYSTEM_INFO", false},
  };
  std::vector<std::string_view> listed;
  for (const CommandEntry& entry : Dispatcher::Commands()) listed.push_back(entry.Action);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string_view> wantNames;
  for (const auto& [action, longRunning] : want) wantNames.push_back(action);
  std::sort(wantNames.begin(), wantNames.end());
  EXPECT_EQ(listed, wantNames) << "every action once, nothing else";

  for (const auto& [action, longRunning] : want) {
    SCOPED_TRACE(action);
    // Looked up by a name built at run time, not the table's own text.
    const std::string name(action);
    const CommandEntry* entry = Dispatcher::FindCommand(name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(IsLongRunningCommand(name), longRunning);
  }
  // The two script actions share their rules and their handler.
  EXPECT_EQ(Dispatcher::FindCommand("DEVICE_RUN_CUSTOM_SHELL")->Prepare,
            Dispatcher::FindCommand("DEVICE_RUN_CUSTOM_POWERSHELL")->Prepare);
  for (std::string_view unknown : {"REBOOT", "computer_use", "", "COMPUTER_USE ", " GET_SYSTEM_INFO", "COMPUTER"}) {
    EXPECT_EQ(Dispatcher::FindCommand(unknown), nullptr) << unknown;
    EXPECT_FALSE(IsLongRunningCommand(unknown)) << unknown;
    EXPECT_FALSE(MayRunWithoutAuditRecord(unknown)) << unknown;
  }
}

// Each action reaches its own handler: what a handler does first (its
// collaborator missing) says which one ran.
TEST(DispatcherTest, EachActionRunsItsOwnHandler) {
  Harness h;
  h.withShell = false;
  h.metrics = nullptr;
  Dispatcher d = h.Build();
  const std::pair<std::string_view, std::string> cases[] = {
      {"DIAGNOSTIC_DISK_SPACE", "failed to get disk usage for /: system metrics provider not available"},
      {"GET_SYSTEM_INFO", "system metrics provider not available"},
      {"CLEAN_CACHE", "shell executor not available on this platform"},
      {"DEVICE_STATE_DIAGNOSTICS", "failed to get device state diagnostics: system metrics provider not available"},
      {"DEVICE_RUN_CUSTOM_POWERSHELL", "shell executor not available on this platform"},
      {"DEVICE_RUN_CUSTOM_SHELL", "shell executor not available on this platform"},
      {"DEVICE_CAPTURE_SCREENSHOT", "screenshot capture not available on this platform"},
      {"COMPUTER_USE", "computer use is not available (IPC server not initialized)"},
  };
  const Json payloads = Json::parse(R"({"DEVICE_CAPTURE_SCREENSHOT":{"initiator_user_upn":"a@b"},
                                        "COMPUTER_USE":{"action":"screenshot","initiator_user_upn":"a@b"}})");
  for (const auto& [action, error] : cases) {
    protocol::Command c = MakeCommand(std::string(action), "");
    const std::string key(action);
    if (payloads.contains(key)) c.Payload = payloads[key];
    if (StartsWith(action, "DEVICE_RUN_CUSTOM_")) c.Payload = ScriptPayloadJson("echo hi");
    HandledCommand handled = d.Handle(c);
    EXPECT_EQ(handled.outcome, CommandOutcome::kFailed) << action;
    EXPECT_EQ(handled.response.Error, error) << action;
  }
}

// The dispatcher answers with the outcome only; the envelope (correlation id,
// type, time stamp) is filled in where every answer is completed.
TEST(DispatcherTest, ResponseCarriesTheOutcomeAndTheEnvelopeIsCompletedLater) {
  Harness h;
  Dispatcher d = h.Build();
  struct Case {
    int64_t command_timestamp;
    int64_t completed_timestamp;
  };
  const int64_t now = 1700000123;
  for (const Case c : {Case{1234, 1234}, Case{0, now}}) {
    SCOPED_TRACE(c.command_timestamp);
    const protocol::Command command = MakeCommand("DIAGNOSTIC_DISK_SPACE", "", c.command_timestamp);
    protocol::CommandResponse r = d.HandleCommand(command);
    EXPECT_EQ(r.Status, "SUCCESS");
    EXPECT_TRUE(r.CorrelationID.empty());
    EXPECT_TRUE(r.Type.empty());
    EXPECT_EQ(r.Timestamp, 0);
    EXPECT_TRUE(r.Error.empty());
    EXPECT_TRUE(r.ID.empty());
    EXPECT_TRUE(r.Message.empty());
    EXPECT_TRUE(r.Result.is_null());

    r = protocol::CompleteResponse(std::move(r), std::nullopt, command, now);
    EXPECT_EQ(r.CorrelationID, "cmd-DIAGNOSTIC_DISK_SPACE");
    EXPECT_EQ(r.Type, "RESPONSE");
    EXPECT_EQ(r.Status, "SUCCESS");
    EXPECT_EQ(r.Timestamp, c.completed_timestamp) << "the command's own time stamp is echoed";
  }
}

TEST(DispatcherTest, DiskSpaceMap) {
  Harness h;
  Dispatcher d = h.Build();
  // The threshold is the number expected back in the data, so a missing or wrongly typed one shows
  // up as 0.
  struct Case {
    std::string name, payload;
    std::string status;
    double threshold;
  };
  // The fake disk has 1000 MB free and the status is LOW when the free space is strictly below the
  // threshold: 1000 against 1000 is OK, 1000 against 1000.5 is LOW. A threshold of 0 or less can
  // therefore not give LOW.
  const Case cases[] = {
      {"no threshold", "", "OK", 0},
      {"exactly the free space is OK", R"({"threshold_mb":1000})", "OK", 1000},
      {"just above the free space is LOW", R"({"threshold_mb":1000.5})", "LOW", 1000.5},
      {"negative threshold", R"({"threshold_mb":-5})", "OK", -5},
      {"threshold as a string counts as absent", R"({"threshold_mb":"500000"})", "OK", 0},
  };
  for (const Case& c : cases) {
    protocol::CommandResponse r = d.HandleCommand(MakeCommand("DIAGNOSTIC_DISK_SPACE", c.payload));
    ASSERT_EQ(r.Status, "SUCCESS") << c.name << ": " << r.Error;
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.Data.items()) keys.push_back(k);
    // Data keeps insertion order, so this compares the order of the keys as well as their names.
    // The expected order is alphabetical.
    EXPECT_EQ(keys, (std::vector<std::string>{"drive", "free_space_gb", "free_space_mb", "status", "threshold_mb",
                                              "total_space_gb", "used_percent", "used_space_gb"}))
        << c.name;
    EXPECT_EQ(r.Data["status"], c.status) << c.name;
    EXPECT_EQ(r.Data["threshold_mb"].get<double>(), c.threshold) << c.name;
    EXPECT_EQ(r.Data["drive"], "/") << c.name;
  }
  protocol::CommandResponse r = d.HandleCommand(MakeCommand("DIAGNOSTIC_DISK_SPACE", R"({"threshold_mb":1000})"));
  // The numbers agree with each other: 1000 MB / 1024 = 0.9765625 GB free, 2 - 0.9765625 =
  // 1.0234375 GB used, and 1.0234375 / 2 = 51.171875 percent. Comparing the text also fixes the
  // number format, with whole values written without a decimal point.
  EXPECT_EQ(WriteJson(r.Data),
            R"({"drive":"/","free_space_gb":0.9765625,"free_space_mb":1000,"status":"OK","threshold_mb":1000,)"
            R"("total_space_gb":2,"used_percent":51.171875,"used_space_gb":1.0234375})");
}

TEST(DispatcherTest, DiskSpaceDriveChoice) {
  Harness h;
  // Makes the measurement of this one path fail, for the error case further down.
  h.metrics->disks["/Volumes/Gone"] = Fail("no such file or directory");
  Dispatcher d = h.Build();

  // An empty payload wins over the parameters: "/" is measured.
  protocol::Command c = MakeCommand("DIAGNOSTIC_DISK_SPACE", "{}");
  c.Parameters = Json::parse(R"({"drive":"/Volumes/Data"})");
  EXPECT_EQ(d.HandleCommand(c).Data["drive"], "/");
  // Without a payload the parameters are read.
  c.Payload.reset();
  EXPECT_EQ(d.HandleCommand(c).Data["drive"], "/Volumes/Data");
  // A drive of the wrong type counts as absent.
  EXPECT_EQ(d.HandleCommand(MakeCommand("DIAGNOSTIC_DISK_SPACE", R"({"drive":["/x"]})")).Data["drive"], "/");
  // One measurement per command so far, in order. The second entry proves that the drive from the
  // parameters was really measured and not just echoed.
  EXPECT_EQ(h.metrics->DiskCalls(), (std::vector<std::string>{"/", "/Volumes/Data", "/"}));

  // This path passes validation and fails in the measurement, so the error lacks the "validation
  // failed: " prefix that the ".." path below gets.
  protocol::CommandResponse r = d.HandleCommand(MakeCommand("DIAGNOSTIC_DISK_SPACE", R"({"drive":"/Volumes/Gone"})"));
  EXPECT_EQ(r.Status, "ERROR");
  EXPECT_TRUE(StartsWith(r.Error, "failed to get disk usage for /Volumes/Gone: ")) << r.Error;
  EXPECT_TRUE(r.Data.is_null()) << "no data with an error";

  r = d.HandleCommand(MakeCommand("DIAGNOSTIC_DISK_SPACE", R"({"drive":"/a/../b"})"));
  EXPECT_EQ(r.Error, "validation failed: invalid drive format: /a/../b");
}

TEST(DispatcherTest, ValidationRefusalsRunNoHandler) {
  Harness h;
  // Two tokens: the first two scripts use them up and the third is refused. The test keeps access
  // to the bucket through the shared pointer and can refill it while the dispatcher is in use.
  h.bucket = std::make_shared<security::TokenBucket>(2);
  Dispatcher d = h.Build();
  HandledCommand ran = d.Handle(MakeCommand("DEVICE_RUN_CUSTOM_SHELL", ScriptPayload("echo 1")));
  EXPECT_EQ(ran.response.Status, "SUCCESS");
  EXPECT_EQ(ran.outcome, CommandOutcome::kSucceeded);
  EXPECT_EQ(d.HandleCommand(MakeCommand("DEVICE_RUN_CUSTOM_SHELL", ScriptPayload("echo 2"))).Status, "SUCCESS");
  HandledCommand limited = d.Handle(MakeCommand("DEVICE_RUN_CUSTOM_SHELL", ScriptPayload("echo 3")));
  EXPECT_EQ(limited.outcome, CommandOutcome::kRefusedByRateLimit);
  // The reason is the bare text. The response puts "validation failed: " in front of it, so
  // callers that sort refusals can use the reason without stripping a prefix.
  EXPECT_EQ(limited.reason, "rate limit exceeded");
  protocol::CommandResponse r = limited.response;
  EXPECT_EQ(r.Status, "ERROR");
  EXPECT_EQ(r.Error, "validation failed: rate limit exceeded");
  EXPECT_TRUE(r.Data.is_null());
  EXPECT_EQ(h.shell->calls.size(), 2u) << "the refused command ran nothing";
  EXPECT_NE(LogEnvironment::Contents().find("[ERROR] Command validation failed: rate limit exceeded"),
            std::string::npos);

  // Puts tokens back so that an empty bucket cannot be the cause of the refusals that follow.
  h.bucket->Refill();
  // The action is a valid one, so the refusal can only be due to the type.
  protocol::Command typed = MakeCommand("GET_SYSTEM_INFO", "");
  typed.Type = "PING";
  r = d.HandleCommand(typed);
  EXPECT_EQ(r.Error, "validation failed: invalid command type: PING");
  HandledCommand unknown = d.Handle(MakeCommand("FORMAT_DISK", ""));
  EXPECT_EQ(unknown.response.Error, "validation failed: invalid API action: FORMAT_DISK");
  EXPECT_EQ(unknown.outcome, CommandOutcome::kRefusedByPolicy);
  EXPECT_EQ(unknown.reason, "invalid API action: FORMAT_DISK");
  // A command that passes the rules and then fails counts as failed.
  h.withShell = false;
  h.bucket->Refill();
  // Builds a second dispatcher because d was made while the shell was still present. The failure
  // comes from the handler, so reason and response error are the same text, without the validation
  // prefix.
  HandledCommand failed = h.Build().Handle(MakeCommand("CLEAN_CACHE", ""));
  EXPECT_EQ(failed.outcome, CommandOutcome::kFailed);
  EXPECT_EQ(failed.reason, "shell executor not available on this platform");
  EXPECT_EQ(failed.response.Error, failed.reason);
}

TEST(DispatcherTest, WrongTypedParametersForEveryAction) {
  TempDir tmp;
  Harness h;
  h.relay = std::make_shared<FakeRelay>();
  // The CLEAN_CACHE row below passes validation and really runs the cleaning, so it must point at
  // a temporary directory and not at the machine's own /tmp. The second directory does not exist,
  // which the command accepts.
  h.cache_dirs = {tmp.path().string(), (tmp.path() / "asl").string()};
  // Lets the one screenshot row with a valid initiator get past validation and end in the
  // capture's own error, which has no "validation failed: " prefix.
  h.capture = std::make_shared<ServiceScreenCapture>();
  Dispatcher d = h.Build();
  struct Case {
    std::string action;
    Json payload;
    std::string status, error;
  };
  // Neither byte can occur in UTF-8, so this text cannot be part of a valid JSON document as it
  // stands.
  const std::string bad = "\xff\xfe";
  auto P = [](const std::string& text) { return Json::parse(text); };
  // Wrong types fall into two groups. Optional values such as drive, threshold_mb, cache_type or
  // timeout_seconds are treated as absent and the command goes on, while required ones are
  // reported as missing. The first shell row has four wrong values and reports script, so that
  // check comes before those for mode, initiator and intent. The second argument of ScriptPayload
  // replaces fields of an otherwise valid payload.
  const Case cases[] = {
      {"DIAGNOSTIC_DISK_SPACE", P(R"({"drive":5,"threshold_mb":"x"})"), "SUCCESS", ""},
      {"DIAGNOSTIC_DISK_SPACE", P(R"({"drive":null,"threshold_mb":null})"), "SUCCESS", ""},
      {"GET_SYSTEM_INFO", P(R"({"anything":[1,{"a":null}]})"), "SUCCESS", ""},
      {"CLEAN_CACHE", P(R"({"cache_type":{"a":1}})"), "SUCCESS", ""},
      {"DEVICE_STATE_DIAGNOSTICS", P(R"({"checks":[1,"performance",{"x":1}],"ignored":true})"), "SUCCESS", ""},
      {"DEVICE_RUN_CUSTOM_SHELL", P(R"({"script":1,"mode":2,"initiator_user_upn":3,"intent":4})"), "ERROR",
       "validation failed: script parameter is required"},
      {"DEVICE_RUN_CUSTOM_POWERSHELL", P(ScriptPayload("echo x", R"({"mode":["allow_changes"]})")), "ERROR",
       "validation failed: mode parameter is required (diagnostic_only or allow_changes)"},
      {"DEVICE_RUN_CUSTOM_SHELL", P(ScriptPayload("echo x", R"({"intent":false})")), "ERROR",
       "validation failed: intent parameter is required"},
      {"DEVICE_RUN_CUSTOM_SHELL", P(ScriptPayload("echo x", R"({"run_in_user_session":"yes"})")), "ERROR",
       "validation failed: run_in_user_session must be a boolean value"},
      {"DEVICE_CAPTURE_SCREENSHOT", P(R"({"initiator_user_upn":7})"), "ERROR",
       "validation failed: initiator_user_upn parameter is required"},
      {"DEVICE_CAPTURE_SCREENSHOT", P(R"({"initiator_user_upn":"a@b","timeout_seconds":"9","device_id":3})"), "ERROR",
       "failed to capture screenshot: screenshot capture is not supported on macOS in v1"},
      {"COMPUTER_USE", P(R"({"action":{"x":1},"initiator_user_upn":"a@b"})"), "ERROR",
       "validation failed: action parameter is required"},
      {"COMPUTER_USE", P(R"({"action":"mouse_move","initiator_user_upn":[],"timeout_ms":"5"})"), "ERROR",
       "validation failed: initiator_user_upn parameter is required"},
      // Invalid UTF-8 in a parameter: echoed in a message that must stay valid JSON.
      {"COMPUTER_USE", Json{{"action", bad}, {"initiator_user_upn", "a@b"}}, "ERROR",
       "validation failed: invalid computer use action: " + bad},
  };
  for (const Case& c : cases) {
    protocol::Command cmd = MakeCommand(c.action, "");
    // Set directly as a Json value, since the row with invalid UTF-8 could not be produced by
    // parsing text.
    cmd.Payload = c.payload;
    protocol::CommandResponse r = d.HandleCommand(cmd);
    EXPECT_EQ(r.Status, c.status) << c.action << " " << WriteJson(c.payload) << ": " << r.Error;
    EXPECT_EQ(r.Error, c.error) << c.action << " " << WriteJson(c.payload);
    WireData(r);
    // Writes the error as JSON and parses it again. For the invalid UTF-8 row this fails if the
    // writer throws or lets the raw bytes through.
    auto frame = ParseJson(WriteJson(OrderedJson{{"error", r.Error}}));
    EXPECT_TRUE(frame.has_value()) << "error text must serialise as JSON";
  }
}

TEST(DispatcherTest, SystemInfoFromTheProvider) {
  Harness h;
  Dispatcher d = h.Build();
  protocol::CommandResponse r = d.HandleCommand(MakeCommand("GET_SYSTEM_INFO", ""));
  ASSERT_EQ(r.Status, "SUCCESS") << r.Error;
  ASSERT_TRUE(r.Data.is_object());
  EXPECT_EQ(r.Data.begin().key(), "hostname") << "record keys in field order";
  EXPECT_EQ(r.Data["os"], "darwin");
  EXPECT_EQ(r.Data["memory"]["total"].get<uint64_t>(), 16 * kGiB);
  ASSERT_TRUE(r.Data["disk"].is_array());
}

TEST(DispatcherTest, DeviceStateChecksParsing) {
  Harness h;
  Dispatcher d = h.Build();
  protocol::CommandResponse r =
      d.HandleCommand(MakeCommand("DEVICE_STATE_DIAGNOSTICS", R"({"checks":["performance", 5, {"x":1}]})"));
  ASSERT_EQ(r.Status, "SUCCESS") << r.Error;
  EXPECT_TRUE(r.Data.contains("performance"));
  EXPECT_FALSE(r.Data.contains("network")) << "only the named check runs";
  EXPECT_FALSE(r.Data.contains("security"));
  EXPECT_NE(LogEnvironment::Contents().find(
                "[INFO] Executing device state diagnostics on local device, checks: [performance]"),
            std::string::npos);
  WireData(r);
}

TEST(DispatcherTest, CleanCacheForReal) {
  TempDir root;
  const auto tmp = root.path() / "tmp";
  const auto nested = tmp / "deep" / "er";
  std::filesystem::create_directories(nested);
  auto writeFile = [](const std::filesystem::path& p, std::size_t bytes) {
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'z');
  };
  // Sizes are chosen so that the amount freed can be told apart: 2 MiB and 1 MiB should go, while
  // the files meant to stay are 4096 bytes each.
  writeFile(tmp / "old.bin", 2 * kMiB);
  writeFile(nested / "old-nested.bin", 1 * kMiB);
  writeFile(tmp / "day-old.bin", 4096);  // 30 hours: one whole day, kept
  writeFile(tmp / "fresh.bin", 4096);
  // An old file outside, reachable only through a symbolic link: never touched.
  const auto outside = root.path() / "outside.bin";
  writeFile(outside, 4096);
  std::filesystem::create_symlink(outside, tmp / "link-to-outside");
  // The files are aged after they are written, because writing sets the modification time to now.
  // The script's -mtime +1 counts whole days and drops the fraction: 3 days gives 3, which is more
  // than 1, so the file goes; 30 hours gives 1, so it stays.
  RunTool({"touch", "-d", "3 days ago", (tmp / "old.bin").string(), (nested / "old-nested.bin").string(),
           outside.string()});
  // With -h the link's own time is set and not that of its target. The link is then old enough to
  // match, so it can only survive because it is not a regular file.
  RunTool({"touch", "-h", "-d", "3 days ago", (tmp / "link-to-outside").string()});
  RunTool({"touch", "-d", "30 hours ago", (tmp / "day-old.bin").string()});

  Harness h;
  // The missing second directory must not fail the run. It is reported as 0.00 in asl_logs_mb.
  h.cache_dirs = {tmp.string(), (root.path() / "no-asl-here").string()};
  Dispatcher d = h.Build();
  protocol::CommandResponse r = d.HandleCommand(MakeCommand("CLEAN_CACHE", R"({"cache_type":"system"})"));
  ASSERT_EQ(r.Status, "SUCCESS") << r.Error;

  std::vector<std::string> keys;
  for (const auto& [k, v] : r.Data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cache_type", "details", "message", "status"}));
  EXPECT_EQ(r.Data["cache_type"], "system");
  EXPECT_EQ(r.Data["message"], "Cache cleaned successfully");
  EXPECT_EQ(r.Data["status"], "SUCCESS");
  const OrderedJson& details = r.Data["details"];
  EXPECT_EQ(details["exit_code"], 0);
  EXPECT_FALSE(details.contains("error")) << details.dump();
  const std::string out = details["output"].get<std::string>();
  std::smatch m;
  // Matches the complete output, with two decimals and the final newline, so stray text from a
  // tool the script calls would also fail here. The group captures the megabytes freed.
  ASSERT_TRUE(std::regex_match(out, m, std::regex(R"(\{"tmp_mb":([0-9]+\.[0-9]{2}),"asl_logs_mb":0\.00\}\n)"))) << out;
  const double freed = std::stod(m[1].str());
  // 2 MiB and 1 MiB make 3, and the upper bound leaves some room for file system overhead.
  // Deleting the 4096-byte files too would add only about 0.01 and stay within it, so the
  // existence checks below are what prove they were kept.
  EXPECT_GE(freed, 3.0);
  EXPECT_LT(freed, 3.2);

  EXPECT_FALSE(std::filesystem::exists(tmp / "old.bin"));
  EXPECT_FALSE(std::filesystem::exists(nested / "old-nested.bin"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "day-old.bin"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "fresh.bin"));
  EXPECT_TRUE(std::filesystem::is_directory(nested)) << "directories stay";
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "link-to-outside")) << "only regular files go";
  EXPECT_TRUE(std::filesystem::exists(outside));
}

TEST(DispatcherTest, CleanCacheThroughLinkedDirectories) {
  // Both directories are symbolic links to the real ones, as /tmp is on the
  // Mac (/tmp -> /private/tmp): they are measured and cleaned through the
  // link, and the line says what was freed. Links below them stay unfollowed.
  TempDir root;
  const auto realTmp = root.path() / "private" / "tmp";
  const auto realAsl = root.path() / "private" / "asl";
  std::filesystem::create_directories(realTmp / "sub");
  std::filesystem::create_directories(realAsl);
  auto writeFile = [](const std::filesystem::path& p, std::size_t bytes) {
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'z');
  };
  writeFile(realTmp / "old.bin", 2 * kMiB);
  writeFile(realTmp / "sub" / "old-nested.bin", 1 * kMiB);
  writeFile(realTmp / "fresh.bin", 4096);
  writeFile(realAsl / "old.asl", 1 * kMiB);
  const auto outsideDir = root.path() / "outside";
  std::filesystem::create_directories(outsideDir);
  writeFile(outsideDir / "old-outside.bin", 4096);
  // A link one level below the cleaned directory, leading to a file that is old enough to be
  // deleted. It tells following the top-level link apart from following links in general.
  std::filesystem::create_directory_symlink(outsideDir, realTmp / "link-to-outside");
  RunTool({"touch", "-d", "3 days ago", (realTmp / "old.bin").string(), (realTmp / "sub" / "old-nested.bin").string(),
           (realAsl / "old.asl").string(), (outsideDir / "old-outside.bin").string()});
  const auto tmpLink = root.path() / "tmp";
  const auto aslLink = root.path() / "asl";
  std::filesystem::create_directory_symlink(realTmp, tmpLink);
  std::filesystem::create_directory_symlink(realAsl, aslLink);

  Harness h;
  // The command sees only the links, while the files are checked through the real paths
  // afterwards.
  h.cache_dirs = {tmpLink.string(), aslLink.string()};
  protocol::CommandResponse r = h.Build().HandleCommand(MakeCommand("CLEAN_CACHE", ""));
  ASSERT_EQ(r.Status, "SUCCESS") << r.Error;
  const std::string out = r.Data["details"]["output"].get<std::string>();
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(out, m, std::regex(R"(\{"tmp_mb":([0-9]+\.[0-9]{2}),"asl_logs_mb":([0-9]+\.[0-9]{2})\}\n)")))
      << out;
  // The two amounts are kept apart: 2 + 1 MiB were freed under tmp and 1 MiB under asl. Unfollowed
  // top-level links would give 0.00 for both.
  EXPECT_GE(std::stod(m[1].str()), 3.0) << out;
  EXPECT_LT(std::stod(m[1].str()), 3.2) << out;
  EXPECT_GE(std::stod(m[2].str()), 1.0) << out;
  EXPECT_LT(std::stod(m[2].str()), 1.2) << out;
  EXPECT_FALSE(std::filesystem::exists(realTmp / "old.bin"));
  EXPECT_FALSE(std::filesystem::exists(realTmp / "sub" / "old-nested.bin"));
  EXPECT_FALSE(std::filesystem::exists(realAsl / "old.asl"));
  EXPECT_TRUE(std::filesystem::exists(realTmp / "fresh.bin"));
  EXPECT_TRUE(std::filesystem::is_symlink(tmpLink)) << "the link itself stays";
  EXPECT_TRUE(std::filesystem::exists(outsideDir / "old-outside.bin")) << "a link below the directory is not followed";
}

TEST(DispatcherTest, CleanCacheScriptText) {
  // Called without arguments, so this checks the default directories. The text is only inspected
  // here and not run, since running it would delete old files from the machine's /tmp.
  const std::string s = CacheCleaningScript();
  EXPECT_TRUE(StartsWith(s, "#!/bin/bash\nset -u\n")) << s;
  EXPECT_NE(s.find("'/tmp'"), std::string::npos);
  EXPECT_NE(s.find("'/private/var/log/asl'"), std::string::npos);
  // The order of the directories decides which amount is printed as tmp_mb and which as
  // asl_logs_mb.
  EXPECT_LT(s.find("'/tmp'"), s.find("'/private/var/log/asl'"));
  EXPECT_NE(s.find("-type f -mtime +1 -delete"), std::string::npos);
  // A directory name with a quote stays one word.
  TempDir root;
  const auto odd = root.path() / "it's here";
  std::filesystem::create_directories(odd);
  BashShellExecutor shell;
  // Run by a real bash, because a quoting mistake would appear as a syntax error or a split path.
  // The directory is empty, so both amounts are 0.00.
  auto r = shell.Execute(CacheCleaningScript({odd.string(), odd.string()}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Output, "{\"tmp_mb\":0.00,\"asl_logs_mb\":0.00}\n");
}

TEST(DispatcherTest, CleanCacheFailures) {
  TempDir root;
  {
    Harness h;
    // With no shell, both commands pass validation and fail in their handlers with the same text.
    h.withShell = false;
    Dispatcher d = h.Build();
    EXPECT_EQ(d.HandleCommand(MakeCommand("CLEAN_CACHE", "")).Error, "shell executor not available on this platform");
    EXPECT_EQ(d.HandleCommand(MakeCommand("DEVICE_RUN_CUSTOM_SHELL", ScriptPayload("echo hi"))).Error,
              "shell executor not available on this platform");
  }
  {
    // A du that hangs (in a grandchild of the shell) against a short limit.
    const auto bin = root.path() / "bin";
    std::filesystem::create_directories(bin);
    // The script finds this du before the real one because its directory is put at the front of
    // PATH, which the shell inherits. The 30 second sleep is far beyond the 500 ms limit set
    // below.
    std::ofstream(bin / "du") << "#!/bin/sh\nsleep 30\n";
    std::filesystem::permissions(bin / "du", std::filesystem::perms::owner_all);
    // Copied into a string because setenv may invalidate the pointer that getenv returned. PATH
    // belongs to the whole process, so it is put back right after the command and before the
    // checks, otherwise later tests would run the hanging du.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
    Harness h;
    h.shell = std::make_shared<RecordingShell>(500ms);
    h.cache_dirs = {root.path().string(), root.path().string()};
    Dispatcher d = h.Build();
    const auto start = std::chrono::steady_clock::now();
    protocol::CommandResponse r = d.HandleCommand(MakeCommand("CLEAN_CACHE", ""));
    const auto took = std::chrono::steady_clock::now() - start;
    ::setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(r.Status, "ERROR");
    EXPECT_EQ(r.Error, "failed to clean cache: script execution timeout");
    EXPECT_TRUE(r.Data.is_null());
    // Well above the 500 ms limit, to allow for a slow machine, and well below 30 seconds. A run
    // that killed the shell but then waited for the sleeping grandchild to close the output pipe
    // would exceed it.
    EXPECT_LT(took, 15s);
  }
}

TEST(DispatcherTest, CustomScriptThroughTheDispatcher) {
  Harness h;
  Dispatcher d = h.Build();
  struct Case {
    std::string name, script, extra;
    std::string status, output, errorOutput;
    int64_t exitCode;
    bool timedOut;
  };
  // With nothing on stderr, a non-zero exit is described in error_output as "exit status 3"; with
  // exit 0, stderr is passed on and the status remains success. A time-out keeps the output
  // produced so far and reports exit code -1.
  const Case cases[] = {
      {"success", "echo hello", "{}", "success", "hello\n", "", 0, false},
      {"exit 3", "echo partial; exit 3", "{}", "failed", "partial\n", "exit status 3", 3, false},
      {"stderr with exit 0", "echo warn >&2", "{}", "success", "", "warn\n", 0, false},
      {"time-out", "echo started; sleep 20", R"({"max_execution_seconds":1})", "timeout", "started\n",
       "Script execution timed out after 1 seconds", -1, true},
      {"0.5 truncates to 0: immediate time-out", "echo never", R"({"max_execution_seconds":0.5})", "timeout", "",
       "Script execution timed out after 0 seconds", -1, true},
  };
  for (const Case& c : cases) {
    protocol::CommandResponse r =
        d.HandleCommand(MakeCommand("DEVICE_RUN_CUSTOM_SHELL", ScriptPayload(c.script, c.extra)));
    ASSERT_EQ(r.Status, "SUCCESS") << c.name << ": a failed script is still a successful command; " << r.Error;
    const Json data = WireData(r);
    EXPECT_EQ(data["status"], c.status) << c.name;
    EXPECT_EQ(data["output"], c.output) << c.name;
    EXPECT_EQ(data["error_output"], c.errorOutput) << c.name;
    EXPECT_EQ(data["exit_code"], c.exitCode) << c.name;
    EXPECT_EQ(data["timed_out"], c.timedOut) << c.name;
    EXPECT_EQ(data["mode"], "allow_changes");
    EXPECT_EQ(data["intent"], "unit test");
    EXPECT_EQ(data["initiator_user_upn"], "admin@corp.example");
    EXPECT_EQ(data["device_id"], "dev-42");
    // The hash is taken over the script text as sent, so a caller can match the result to its own
    // copy.
    EXPECT_EQ(data["script_hash"], computeScriptHash(c.script));
    // The ten fields checked above and one more. A field added to the result has to be reflected
    // here.
    EXPECT_EQ(r.Data.size(), 11u);
  }
  // One call per case in the order of the table: 30 seconds is the default when no limit is given,
  // and 0.5 reaches the shell as 0.
  EXPECT_EQ(h.shell->calls,
            (std::vector<std::string>{"ExecuteWithTimeout:30", "ExecuteWithTimeout:30", "ExecuteWithTimeout:30",
                                      "ExecuteWithTimeout:1", "ExecuteWithTimeout:0"}));
}

TEST(DispatcherTest, CustomScriptTimeoutParameter) {
  // The recorded call has the form ExecuteWithTimeout:seconds or ExecuteAsUser:seconds:target
  // user:user session flag.
  struct Case {
    std::string extra;
    std::string call;
  };
  // A fraction is cut off, so 45.9 becomes 45. A string or null counts as absent and gives the
  // default of 30. Either a logged_in_user context or run_in_user_session set to true moves the
  // run to ExecuteAsUser, where the target user is empty if none was named.
  const Case cases[] = {
      {R"({"max_execution_seconds":45.9})", "ExecuteWithTimeout:45"},
      {R"({"max_execution_seconds":"60"})", "ExecuteWithTimeout:30"},
      {R"({"max_execution_seconds":300})", "ExecuteWithTimeout:300"},
      {R"({"max_execution_seconds":null})", "ExecuteWithTimeout:30"},
      // Fallback path: 0.5 -> 0 -> clamped to 30 by ExecuteAsUser.
      {R"({"max_execution_seconds":0.5,"run_as_context":"logged_in_user"})", "ExecuteAsUser:0::false"},
      {R"({"run_in_user_session":true,"target_user_upn":"bob@corp.example"})",
       "ExecuteAsUser:30:bob@corp.example:true"},
  };
  for (const Case& c : cases) {
    // A new harness for each case, so that calls holds just the one entry being compared.
    Harness h;
    Dispatcher d = h.Build();
    protocol::CommandResponse r =
        d.HandleCommand(MakeCommand("DEVICE_RUN_CUSTOM_SHELL", ScriptPayload("true", c.extra)));
    ASSERT_EQ(r.Status, "SUCCESS") << c.extra << ": " << r.Error;
    EXPECT_EQ(r.Data["status"], "success") << c.extra << " (0.5 on the fallback path runs with 30 s)";
    EXPECT_EQ(h.shell->calls, std::vector<std::string>{c.call}) << c.extra;
  }
  const std::string log = LogEnvironment::Contents();
  EXPECT_NE(log.find("[INFO] Executing custom script: mode=allow_changes, timeout=45s, initiator=admin@corp.example, "
                     "intent=unit test, runAsContext=system, runInUserSession=false"),
            std::string::npos);
  // The session flag leaves the context at its default, so the two settings are logged
  // independently even though either one leads to ExecuteAsUser.
  EXPECT_NE(log.find("runAsContext=system, runInUserSession=true"), std::string::npos);
  EXPECT_NE(log.find("[INFO] IPC not available, falling back to platform-specific user execution"), std::string::npos);
  // The log carries a shortened hash of the script, computed here with the same helpers.
  EXPECT_NE(log.find("[INFO] Executing custom shell script: mode=allow_changes, timeout=45s, "
                     "initiator=admin@corp.example, intent=unit test, hash=" +
                     shortHash(computeScriptHash("true"))),
            std::string::npos);
}

TEST(DispatcherTest, ScriptOutputExtremes) {
  Harness h;
  Dispatcher d = h.Build();
  // Invalid UTF-8 on both streams: the response stays valid JSON.
  protocol::CommandResponse r = d.HandleCommand(
      MakeCommand("DEVICE_RUN_CUSTOM_SHELL", ScriptPayload(R"(printf 'ok \377\376 end'; printf '\300' >&2)")));
  ASSERT_EQ(r.Status, "SUCCESS") << r.Error;
  Json data = WireData(r);
  // Each invalid byte becomes one replacement character U+FFFD, which is EF BF BD in UTF-8. The
  // octal bytes 377 and 376 therefore give two of them, and the valid text around them is
  // unchanged.
  EXPECT_EQ(data["output"], "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_EQ(data["error_output"], "\xEF\xBF\xBD");
}

TEST(DispatcherTest, ScriptOutputOf50MB) {
  Harness h;
  Dispatcher d = h.Build();
  // 50 MB of output: the run ends as it would, and the answer carries the
  // first MiB with the marker that says what was discarded.
  protocol::CommandResponse r =
      d.HandleCommand(MakeCommand("DEVICE_RUN_CUSTOM_SHELL", ScriptPayload("head -c 52428800 /dev/zero | tr '\\0' a")));
  ASSERT_EQ(r.Status, "SUCCESS") << r.Error;
  EXPECT_EQ(r.Data["status"], "success");
  EXPECT_EQ(r.Data["exit_code"], 0);
  // 52428800 bytes are written and 1048576 kept, which leaves 51380224 discarded. Exit code 0
  // shows that the pipe is still drained after the limit is reached. Stopping there would block
  // the writer or end it with a broken pipe.
  EXPECT_EQ(r.Data["output"].get_ref<const std::string&>(),
            std::string(kMaxChildOutput, 'a') + "\n[output cut at 1048576 bytes: 51380224 more bytes discarded]");
}

TEST(DispatcherTest, ScriptOf10MB) {
  Harness h;
  Dispatcher d = h.Build();
  // A 10 MB script cannot be passed as one argument: a clean "failed" result.
  const std::string big = "# " + std::string(10 * 1024 * 1024, 'q') + "\necho done";
  protocol::Command c = MakeCommand("DEVICE_RUN_CUSTOM_SHELL", "");
  c.Payload = ScriptPayloadJson(big);
  protocol::CommandResponse r = d.HandleCommand(c);
  // A script that cannot be started is reported like one that ran and failed: the command succeeds
  // and the data says "failed". The hash still covers the full text.
  ASSERT_EQ(r.Status, "SUCCESS") << r.Error;
  EXPECT_EQ(r.Data["status"], "failed");
  EXPECT_EQ(r.Data["error_output"], "fork/exec /bin/bash: argument list too long");
  EXPECT_EQ(r.Data["script_hash"], computeScriptHash(big));
}

TEST(DispatcherTest, ConcurrentCommands) {
  Harness h;
  Dispatcher d = h.Build();
  // Counted atomically by the threads and checked once after they have been joined.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run.
    // Everything else is captured by reference, which holds only because the threads are joined
    // before these locals go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const char* action = (i % 2 == 0) ? "DIAGNOSTIC_DISK_SPACE" : "GET_SYSTEM_INFO";
        protocol::CommandResponse r = d.HandleCommand(MakeCommand(action, ""));
        if (r.Status == "SUCCESS") ++ok;
      }
      // One thread also runs a script, so that a child process is started while the others may
      // still be sending commands.
      if (t == 0) {
        auto r = d.HandleCommand(MakeCommand("DEVICE_RUN_CUSTOM_SHELL", ScriptPayload("echo par")));
        if (r.Status == "SUCCESS" && r.Data["output"] == "par\n") ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads with 25 commands each make 100, plus the one script.
  EXPECT_EQ(ok.load(), 101);
}

}  // namespace
}  // namespace ostra::executor
