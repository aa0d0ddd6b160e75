#include "config/config.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/process.h"
#include "naming/naming.h"
#include "platform/host.h"
#include "support/config_fixtures.h"
#include "support/fake_system_tools.h"
#include "support/read_text.h"
#include "support/root_required.h"
#include "support/temp_dir.h"

namespace ostra::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::EnvGuard;
using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WriteFile;

const char* const kOverrideVars[] = {"BASE_URL",        "ENROLLMENT_TOKEN",  "DEVICE_SECRET",  "TENANT_UUID",
                                     "DEVICE_AGENT_ID", "USER_UPN_OVERRIDE", "CLOUD_ENDPOINT", "CLOUD_API_KEY",
                                     "HTTPS_PROXY",     "https_proxy",       "NO_PROXY",       "no_proxy"};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRememberedConfigForTest();
    for (const char* v : kOverrideVars) env_.Unset(v);
    // No `defaults` tool on PATH: a load through the real tools finds every
    // managed preference not set. The tests' own loads answer it in-process.
    env_.Set("PATH", tmp_ / "no-tools");
    config_path_ = tmp_ / "etc/config.yaml";
  }

  void TearDown() override { ResetRememberedConfigForTest(); }

  // Saves readable by `group_`: a group that does not exist unless a test
  // names a real one, so the outcome does not depend on the machine's groups.
  Status Save(const Config& c, const std::string& path) { return SaveConfigForGroup(c, path, group_); }

  // `defaults read <plist> <key>` answers each value as the tool prints it;
  // any other key is not set (the tool fails). Replaces earlier answers.
  void SetManagedPrefs(const std::map<std::string, std::string>& values) {
    tools_ = std::make_unique<testing_support::FakeSystemTools>();
    for (const auto& [key, value] : values) {
      tools_->Answer("defaults", "read " + naming::ManagedPrefsPath() + " " + key, value + "\n");
    }
  }

  ConfigPtr MustLoad(const std::string& path) {
    auto r = LoadConfigWith(path, *tools_);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : std::make_shared<Config>();
  }

  TempDir tmp_;
  EnvGuard env_;
  std::unique_ptr<testing_support::FakeSystemTools> tools_ = std::make_unique<testing_support::FakeSystemTools>();
  std::string config_path_;
  std::string group_ = testing_support::kNoSuchGroup;
};

// ---- defaults and file contents ----

TEST_F(ConfigTest, NoFileGivesDefaults) {
  ConfigPtr c = MustLoad(config_path_);
  std::string host;
  if (auto h = platform::Hostname()) host = *h;
  EXPECT_EQ(c->CloudService.BaseURL, kDefaultBaseURL);
  EXPECT_THAT(std::string(kDefaultBaseURL), StartsWith("https://"));
  EXPECT_EQ(c->CloudService.EnrollmentToken, "");
  EXPECT_EQ(c->CloudService.DeviceSecret, "");
  EXPECT_EQ(c->CloudService.TenantUuid, "");
  EXPECT_EQ(c->CloudService.RetryAttempts, 3);
  EXPECT_EQ(c->CloudService.RetryDelay, 5);
  EXPECT_EQ(c->CloudService.PollInterval, 30);
  EXPECT_FALSE(c->CloudService.UseWebSocket);
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(c->Agent.DeviceID, host);
  EXPECT_EQ(c->Agent.InstanceID, "");
  EXPECT_EQ(c->Agent.HeartbeatRate, 60);
  EXPECT_EQ(c->Agent.UserCheckInterval, 60);
  EXPECT_EQ(c->Agent.LogLevel, "INFO");
  EXPECT_EQ(c->Agent.WorkDir, naming::InstallDir());
  EXPECT_EQ(c->Agent.WorkDir, DefaultWorkDir());
  EXPECT_FALSE(c->Security.AllowRegistryWrite);
  EXPECT_TRUE(c->Security.AllowScripts);
  EXPECT_TRUE(c->Security.AllowedPaths.empty());
  EXPECT_EQ(c->Security.RateLimitRPS, 10);
  // A load without a file is not remembered.
  EXPECT_NE(GetDefaultConfig().get(), c.get());
}

TEST_F(ConfigTest, DefaultsTakeEnvironmentValues) {
  env_.Set("BASE_URL", "https://env.example");
  env_.Set("DEVICE_AGENT_ID", "dev-env");
  env_.Set("ENROLLMENT_TOKEN", "tok-env");
  ConfigPtr d = GetDefaultConfig();
  EXPECT_EQ(d->CloudService.BaseURL, "https://env.example");
  EXPECT_EQ(d->Agent.DeviceID, "dev-env");
  EXPECT_EQ(d->CloudService.EnrollmentToken, "tok-env");
}

TEST_F(ConfigTest, DefaultPathsAreTheNamingPaths) {
  EXPECT_EQ(DefaultConfigPath(), naming::ConfigPath());
  EXPECT_EQ(DefaultWorkDir(), naming::InstallDir());
}

TEST_F(ConfigTest, FileWithOnlyTokenLeavesOtherFieldsEmpty) {
  WriteFile(config_path_, "cloud_service:\n  enrollment_token: tok-123\n");
  ConfigPtr c = MustLoad(config_path_);
  Config expected;
  expected.CloudService.EnrollmentToken = "tok-123";
  EXPECT_EQ(*c, expected);
  EXPECT_EQ(c->CloudService.BaseURL, "");
  EXPECT_FALSE(c->Security.AllowScripts);
  EXPECT_EQ(c->Security.RateLimitRPS, 0);
  EXPECT_EQ(c->Agent.UserCheckInterval, 0);
  EXPECT_EQ(c->Agent.LogLevel, "");
}

TEST_F(ConfigTest, EmptyOrNullFilesGiveTheAllEmptyRecordPlusOverrides) {
  for (const std::string text : {"", "\n", "# only a comment\n", "~\n", "agent:\n", "agent: ~\nsecurity:\n"}) {
    ResetRememberedConfigForTest();
    WriteFile(config_path_, text);
    EXPECT_EQ(*MustLoad(config_path_), Config{}) << text;
  }
  env_.Set("TENANT_UUID", "t-1");
  WriteFile(config_path_, "");
  Config expected;
  expected.CloudService.TenantUuid = "t-1";
  EXPECT_EQ(*MustLoad(config_path_), expected);
}

TEST_F(ConfigTest, ReadsEveryKeyAndIgnoresUnknownOnes) {
  WriteFile(config_path_,
            "cloud_service:\n"
            "  base_url: https://b.example\n"
            "  enrollment_token: \"tok\"\n"
            "  device_secret: sec\n"
            "  tenant_uuid: ten\n"
            "  retry_attempts: 7\n"
            "  retry_delay: -2\n"
            "  endpoint: ep\n"
            "  api_key: key\n"
            "  poll_interval: 9223372036854775807\n"
            "  use_websocket: true\n"
            "  something_new: {a: 1}\n"
            "agent:\n"
            "  device_id: 12345\n"
            "  instance_id: inst\n"
            "  heartbeat_rate: 61\n"
            "  user_check_interval: 62\n"
            "  log_level: DEBUG\n"
            "  work_dir: /w\n"
            "  user_upn_override: u@x\n"
            "security:\n"
            "  allow_registry_write: true\n"
            "  allow_scripts: false\n"
            "  allowed_paths: [/a, \"/b c\", ~]\n"
            "  rate_limit_rps: 11\n"
            "extra_section:\n"
            "  - whatever\n");
  ConfigPtr c = MustLoad(config_path_);
  Config e;
  e.CloudService = {"https://b.example", "tok", "sec", "ten", 7, -2, "ep", "key", INT64_MAX, true};
  e.Agent = {"12345", "inst", 61, 62, "DEBUG", "/w", "u@x"};
  e.Security = {true, false, {"/a", "/b c", ""}, 11};
  EXPECT_EQ(*c, e);
}

TEST_F(ConfigTest, NullValueLeavesFieldEmpty) {
  WriteFile(config_path_, "cloud_service:\n  base_url:\n  retry_delay: ~\n  device_secret: null\n  api_key: \"\"\n");
  EXPECT_EQ(*MustLoad(config_path_), Config{});
}

// ---- precedence ----

TEST_F(ConfigTest, PrecedenceEnvOverManagedPrefsOverFile) {
  struct Case {
    const char* name;
    bool file;
    const char* prefs;  // nullptr: no managed preference
    const char* env;    // nullptr: unset
    const char* want;
  };
  const Case cases[] = {
      {"file only", true, nullptr, nullptr, "https://file.example"},
      {"prefs over file", true, "https://prefs.example", nullptr, "https://prefs.example"},
      {"env over prefs and file", true, "https://prefs.example", "https://env.example", "https://env.example"},
      {"env over file", true, nullptr, "https://env.example", "https://env.example"},
      {"empty env changes nothing", true, "https://prefs.example", "", "https://prefs.example"},
      {"prefs over defaults", false, "https://prefs.example", nullptr, "https://prefs.example"},
      {"env over defaults and prefs", false, "https://prefs.example", "https://env.example", "https://env.example"},
      {"defaults", false, nullptr, "", kDefaultBaseURL},
  };
  for (const auto& c : cases) {
    ResetRememberedConfigForTest();
    SetManagedPrefs({});
    std::filesystem::remove(config_path_);
    if (c.file) WriteFile(config_path_, "cloud_service:\n  base_url: https://file.example\n");
    if (c.prefs) SetManagedPrefs({{"BaseURL", c.prefs}});
    if (c.env) {
      env_.Set("BASE_URL", c.env);
    } else {
      env_.Unset("BASE_URL");
    }
    EXPECT_EQ(MustLoad(config_path_)->CloudService.BaseURL, c.want) << c.name;
  }
}

// The proxy: the file's value is what is saved; the managed preference and
// the environment change only the setting in effect, with its source.
TEST_F(ConfigTest, ProxySettingPrecedenceAndSaving) {
  struct Case {
    const char* name;
    const char* file;   // proxy_url in the file, or null
    const char* prefs;  // managed ProxyURL, or null
    const char* upper;  // HTTPS_PROXY
    const char* lower;  // https_proxy
    std::string want, source;
  };
  const std::vector<Case> cases = {
      {"none", nullptr, nullptr, nullptr, nullptr, "", ""},
      {"file", "http://file:1", nullptr, nullptr, nullptr, "http://file:1", "config"},
      {"managed over file", "http://file:1", "http://mdm:2", nullptr, nullptr, "http://mdm:2", "managed"},
      {"env over managed", "http://file:1", "http://mdm:2", "http://env:3", nullptr, "http://env:3", "env"},
      {"lower case wins", nullptr, nullptr, "http://env:3", "http://lower:4", "http://lower:4", "env"},
      {"system from the file", "system", nullptr, nullptr, nullptr, "system", "config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRememberedConfigForTest();
    SetManagedPrefs({});
    std::string text = "cloud_service:\n  base_url: https://b.example\n";
    if (c.file) text += std::string("  proxy_url: \"") + c.file + "\"\n";
    WriteFile(config_path_, text);
    if (c.prefs) SetManagedPrefs({{"ProxyURL", c.prefs}});
    for (auto [name, value] : {std::pair{"HTTPS_PROXY", c.upper}, std::pair{"https_proxy", c.lower}}) {
      if (value) {
        env_.Set(name, value);
      } else {
        env_.Unset(name);
      }
    }
    ConfigPtr cfg = MustLoad(config_path_);
    EXPECT_EQ(cfg->CloudService.ProxyURL, c.file ? c.file : "");
    EXPECT_EQ(cfg->CloudService.EffectiveProxyURL, c.want);
    EXPECT_EQ(cfg->CloudService.ProxySource, c.source);
    ASSERT_TRUE(Save(*cfg, config_path_));
    const std::string saved = ReadText(config_path_);
    if (c.file) {
      EXPECT_NE(saved.find(std::string("  proxy_url: \"") + c.file + "\"\n"), std::string::npos) << saved;
    } else {
      EXPECT_EQ(saved.find("proxy_url"), std::string::npos) << saved;
    }
    // Only the file's value is written: never the environment's.
    EXPECT_EQ(saved.find("env:3"), std::string::npos);
    EXPECT_EQ(saved.find("mdm:2"), std::string::npos);
  }
  env_.Unset("HTTPS_PROXY");
  env_.Unset("https_proxy");
  env_.Set("no_proxy", ".corp");
  env_.Set("NO_PROXY", ".ignored");
  ResetRememberedConfigForTest();
  EXPECT_EQ(MustLoad(config_path_)->CloudService.NoProxy, ".corp");
}

TEST_F(ConfigTest, ProxyVariablesWithCredentialsAreNamed) {
  env_.Set("HTTPS_PROXY", "http://u:p@proxy:1");
  env_.Set("https_proxy", "http://proxy:1");
  env_.Set("ALL_PROXY", "http://u@proxy:1");
  env_.Unset("HTTP_PROXY");
  env_.Unset("http_proxy");
  env_.Unset("all_proxy");
  EXPECT_EQ(ProxyVariablesWithCredentials(), (std::vector<std::string>{"HTTPS_PROXY", "ALL_PROXY"}));
}

TEST_F(ConfigTest, ManagedPrefsSetTheirThreeFieldsTrimmed) {
  SetManagedPrefs({{"BaseURL", "  https://mdm.example \n"},
                   {"EnrollmentToken", "\ttok-mdm\n\n"},
                   {"UserUPNOverride", "user@mdm.example  "},
                   {"DeviceSecret", "not-a-managed-key"}});
  WriteFile(config_path_, "cloud_service:\n  enrollment_token: tok-file\n  device_secret: sec-file\n");
  ConfigPtr c = MustLoad(config_path_);
  EXPECT_EQ(c->CloudService.BaseURL, "https://mdm.example");
  EXPECT_EQ(c->CloudService.EnrollmentToken, "tok-mdm");
  EXPECT_EQ(c->Agent.UserUPNOverride, "user@mdm.example");
  EXPECT_EQ(c->CloudService.DeviceSecret, "sec-file");

  // The managed-preferences plist asked for each managed key, in order.
  const std::string plist = naming::ManagedPrefsPath();
  std::vector<std::vector<std::string>> calls;
  for (const auto& call : tools_->Calls()) {
    EXPECT_EQ(call.tool, "defaults");
    calls.push_back(call.args);
  }
  const std::vector<std::vector<std::string>> want = {{"read", plist, "BaseURL"},
                                                      {"read", plist, "EnrollmentToken"},
                                                      {"read", plist, "UserUPNOverride"},
                                                      {"read", plist, "ProxyURL"}};
  EXPECT_EQ(calls, want);

  ManagedPrefs p = ReadManagedPrefs(*tools_);
  EXPECT_EQ(p.Get("BaseURL"), "https://mdm.example");
  EXPECT_EQ(p.Get("EnrollmentToken"), "tok-mdm");
  EXPECT_EQ(p.Get("UserUPNOverride"), "user@mdm.example");
}

TEST_F(ConfigTest, BlankManagedPrefCannotBlankAField) {
  SetManagedPrefs({{"BaseURL", "   "}, {"EnrollmentToken", ""}});
  WriteFile(config_path_, "cloud_service:\n  base_url: https://file.example\n  enrollment_token: tok\n");
  ConfigPtr c = MustLoad(config_path_);
  EXPECT_EQ(c->CloudService.BaseURL, "https://file.example");
  EXPECT_EQ(c->CloudService.EnrollmentToken, "tok");
}

TEST_F(ConfigTest, ReadDefaultsKeyFailuresAreEmpty) {
  testing_support::FakeSystemTools tools;
  const std::string plist = naming::ManagedPrefsPath();
  tools.Answer("defaults", "read " + plist + " BaseURL", " x \n");
  tools.Answer("defaults", "read " + plist + " NoSuchKey", "", 1,
               "The domain/default pair of (" + plist + ", NoSuchKey) does not exist\n");
  EXPECT_EQ(readDefaultsKey(plist, "BaseURL", kDefaultsReadTimeout, tools), "x");
  EXPECT_EQ(readDefaultsKey(plist, "NoSuchKey", kDefaultsReadTimeout, tools), "");
  EXPECT_EQ(readDefaultsKey("/no/such/file.plist", "BaseURL", kDefaultsReadTimeout, tools), "");
  for (const auto& c : tools.Calls()) {
    EXPECT_EQ(c.limits.timeout, std::chrono::nanoseconds(kDefaultsReadTimeout));
    EXPECT_EQ(c.limits.max_output_bytes, kMaxChildOutput);
  }

  // The tool cannot be started at all.
  tools.Missing("defaults");
  EXPECT_EQ(readDefaultsKey(plist, "BaseURL", kDefaultsReadTimeout, tools), "");
}

TEST_F(ConfigTest, HungDefaultsToolCountsAsNotSet) {
  testing_support::FakeSystemTools tools;
  tools.Answer("defaults", "*", "partial\n", 0, "", std::chrono::seconds(30));
  EXPECT_EQ(readDefaultsKey(naming::ManagedPrefsPath(), "BaseURL", std::chrono::milliseconds(300), tools), "");
  // The run ends at the deadline, not after the tool's 30 s.
  EXPECT_EQ(tools.clock().Now() - testing_support::ManualClock::kStart, std::chrono::milliseconds(300));
}

TEST_F(ConfigTest, EveryEnvironmentVariableOverridesItsField) {
  WriteFile(config_path_, "cloud_service:\n  base_url: f\n  api_key: f\nagent:\n  device_id: f\n");
  SetManagedPrefs({{"EnrollmentToken", "tok-mdm"}, {"UserUPNOverride", "upn-mdm"}});
  env_.Set("BASE_URL", "e-base");
  env_.Set("ENROLLMENT_TOKEN", "e-tok");
  env_.Set("DEVICE_SECRET", "e-sec");
  env_.Set("TENANT_UUID", "e-ten");
  env_.Set("DEVICE_AGENT_ID", "e-dev");
  env_.Set("USER_UPN_OVERRIDE", "e-upn");
  env_.Set("CLOUD_ENDPOINT", "e-ep");
  env_.Set("CLOUD_API_KEY", "e-key");
  ConfigPtr c = MustLoad(config_path_);
  Config e;
  e.CloudService.BaseURL = "e-base";
  e.CloudService.EnrollmentToken = "e-tok";
  e.CloudService.DeviceSecret = "e-sec";
  e.CloudService.TenantUuid = "e-ten";
  e.Agent.DeviceID = "e-dev";
  e.Agent.UserUPNOverride = "e-upn";
  e.CloudService.Endpoint = "e-ep";
  e.CloudService.APIKey = "e-key";
  EXPECT_EQ(*c, e);
}

TEST_F(ConfigTest, EmptyEnvironmentVariablesChangeNothing) {
  WriteFile(config_path_,
            "cloud_service:\n  base_url: b\n  enrollment_token: t\n  device_secret: s\n  tenant_uuid: u\n"
            "  endpoint: ep\n  api_key: k\nagent:\n  device_id: d\n  user_upn_override: o\n");
  Config before = *MustLoad(config_path_);
  ResetRememberedConfigForTest();
  for (const char* v : kOverrideVars) env_.Set(v, "");
  EXPECT_EQ(*MustLoad(config_path_), before);
}

TEST_F(ConfigTest, TenantUuidFromEnvironmentWithAndWithoutFile) {
  env_.Set("TENANT_UUID", "tenant-42");
  EXPECT_EQ(MustLoad(config_path_)->CloudService.TenantUuid, "tenant-42");
  WriteFile(config_path_, "cloud_service:\n  tenant_uuid: from-file\n");
  EXPECT_EQ(MustLoad(config_path_)->CloudService.TenantUuid, "tenant-42");
}

// ---- remembered record ----

TEST_F(ConfigTest, RememberedRecordSurvivesDeletedFile) {
  WriteFile(config_path_, "cloud_service:\n  enrollment_token: tok\nagent:\n  log_level: WARN\n");
  ConfigPtr first = MustLoad(config_path_);
  EXPECT_EQ(GetDefaultConfig().get(), first.get());

  std::filesystem::remove(config_path_);
  env_.Set("DEVICE_SECRET", "sec-later");
  ConfigPtr second = MustLoad(config_path_);
  EXPECT_EQ(second.get(), first.get());
  EXPECT_EQ(second->Agent.LogLevel, "WARN");  // not defaults
  EXPECT_EQ(second->CloudService.BaseURL, "");
  EXPECT_EQ(second->CloudService.DeviceSecret, "sec-later");  // overrides applied again

  // A later successful load replaces it.
  WriteFile(config_path_, "agent:\n  log_level: ERROR\n");
  ConfigPtr third = MustLoad(config_path_);
  EXPECT_NE(third.get(), first.get());
  EXPECT_EQ(GetDefaultConfig().get(), third.get());
}

TEST_F(ConfigTest, FailedLoadKeepsTheRememberedRecord) {
  WriteFile(config_path_, "agent:\n  log_level: WARN\n");
  ConfigPtr first = MustLoad(config_path_);
  WriteFile(config_path_, "agent:\n  heartbeat_rate: soon\n");
  EXPECT_FALSE(LoadConfig(config_path_).has_value());
  EXPECT_EQ(GetDefaultConfig().get(), first.get());
}

// ---- saving ----

Config FullRecord() {
  Config c;
  c.CloudService = {"https://cloud.example", "tok \"quoted\"", "sec\\ret", "", 3, 5, "ep: colon", "#hash", 30, true};
  c.Agent = {
      "host-1",          "0b7c1e36-9d0f-4c8e-a2b1-9a9f0e6f4d11", 60, 60, "INFO", "/Library/Application Support/X",
      "ünïcode\ttab\nnl"};
  c.Security = {false, true, {"/tmp", "yes", "123"}, 10};
  return c;
}

TEST_F(ConfigTest, SaveWritesEveryKeyInOrder) {
  ASSERT_TRUE(Save(FullRecord(), config_path_).has_value());
  EXPECT_EQ(ReadText(config_path_),
            "cloud_service:\n"
            "  base_url: \"https://cloud.example\"\n"
            "  enrollment_token: \"tok \\\"quoted\\\"\"\n"
            "  device_secret: \"sec\\\\ret\"\n"
            "  tenant_uuid: \"\"\n"
            "  retry_attempts: 3\n"
            "  retry_delay: 5\n"
            "  endpoint: \"ep: colon\"\n"
            "  api_key: \"#hash\"\n"
            "  poll_interval: 30\n"
            "  use_websocket: true\n"
            "agent:\n"
            "  device_id: \"host-1\"\n"
            "  instance_id: \"0b7c1e36-9d0f-4c8e-a2b1-9a9f0e6f4d11\"\n"
            "  heartbeat_rate: 60\n"
            "  user_check_interval: 60\n"
            "  log_level: \"INFO\"\n"
            "  work_dir: \"/Library/Application Support/X\"\n"
            "  user_upn_override: \"ünïcode\\ttab\\nnl\"\n"
            "security:\n"
            "  allow_registry_write: false\n"
            "  allow_scripts: true\n"
            "  allowed_paths:\n"
            "    - \"/tmp\"\n"
            "    - \"yes\"\n"
            "    - \"123\"\n"
            "  rate_limit_rps: 10\n");
}

TEST_F(ConfigTest, SaveOfEmptyRecordWritesEmptyValues) {
  ASSERT_TRUE(Save(Config{}, config_path_).has_value());
  EXPECT_EQ(ReadText(config_path_),
            "cloud_service:\n"
            "  base_url: \"\"\n"
            "  enrollment_token: \"\"\n"
            "  device_secret: \"\"\n"
            "  tenant_uuid: \"\"\n"
            "  retry_attempts: 0\n"
            "  retry_delay: 0\n"
            "  endpoint: \"\"\n"
            "  api_key: \"\"\n"
            "  poll_interval: 0\n"
            "  use_websocket: false\n"
            "agent:\n"
            "  device_id: \"\"\n"
            "  instance_id: \"\"\n"
            "  heartbeat_rate: 0\n"
            "  user_check_interval: 0\n"
            "  log_level: \"\"\n"
            "  work_dir: \"\"\n"
            "  user_upn_override: \"\"\n"
            "security:\n"
            "  allow_registry_write: false\n"
            "  allow_scripts: false\n"
            "  allowed_paths: []\n"
            "  rate_limit_rps: 0\n");
}

TEST_F(ConfigTest, SaveAndLoadRoundTrip) {
  std::vector<Config> records = {FullRecord(), Config{}, *GetDefaultConfig()};
  Config odd;
  odd.CloudService.EnrollmentToken = std::string("nul\0byte\x01\x7f\xc3\xa9", 12);
  odd.CloudService.RetryDelay = INT64_MIN;
  odd.Agent.DeviceID = "null";
  odd.Agent.InstanceID = "~";
  odd.Agent.WorkDir = "  spaced  ";
  odd.Security.AllowedPaths = {"", "- dash", "[x]", "{y: z}", "'single'"};
  records.push_back(odd);
  for (size_t i = 0; i < records.size(); ++i) {
    ResetRememberedConfigForTest();
    ASSERT_TRUE(Save(records[i], config_path_).has_value()) << i;
    EXPECT_EQ(*MustLoad(config_path_), records[i]) << i << "\n" << ReadText(config_path_);
  }
}

// A value that is not UTF-8 (read from a hand-edited file) would be saved as
// something else; saving fails instead and the file on disk stays as it was.
TEST_F(ConfigTest, SaveRefusesValuesThatAreNotUtf8AndKeepsTheOldFile) {
  ASSERT_TRUE(Save(FullRecord(), config_path_).has_value());
  const std::string before = ReadText(config_path_);
  struct Case {
    const char* field;
    void (*set)(Config&);
  };
  const std::vector<Case> cases = {
      {"device_secret",
       [](Config& c) {
         c.CloudService.DeviceSecret =
             "s\x81"
             "ecret";
       }},
      {"work_dir", [](Config& c) { c.Agent.WorkDir = "/Users/ren\xe9"; }},
      {"allowed_paths",
       [](Config& c) {
         c.Security.AllowedPaths = {"/ok", "/caf\xe9"};
       }},
  };
  for (const auto& c : cases) {
    Config record = FullRecord();
    c.set(record);
    auto saved = Save(record, config_path_);
    ASSERT_FALSE(saved.has_value()) << c.field;
    EXPECT_NE(saved.error().message.find(std::string(c.field) + " is not valid UTF-8"), std::string::npos)
        << saved.error().message;
    EXPECT_EQ(ReadText(config_path_), before) << c.field;
  }
  // Such a file still loads (the bytes are kept as they are).
  WriteFile(config_path_, "agent:\n  work_dir: \"/Users/ren\xe9\"\n");
  EXPECT_EQ(MustLoad(config_path_)->Agent.WorkDir, "/Users/ren\xe9");
}

TEST_F(ConfigTest, EnvironmentTokenIsSavedIntoTheFile) {
  env_.Set("ENROLLMENT_TOKEN", "tok-from-env");
  ConfigPtr c = MustLoad(config_path_);
  ASSERT_TRUE(Save(*c, config_path_).has_value());
  EXPECT_THAT(ReadText(config_path_), HasSubstr("  enrollment_token: \"tok-from-env\"\n"));
}

TEST_F(ConfigTest, SaveCreatesMissingDirectories0755AndLeavesNoTemporaryFiles) {
  const std::string path = tmp_ / "a/b/c/config.yaml";
  ::umask(022);
  ASSERT_TRUE(Save(Config{}, path).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_TRUE(Save(FullRecord(), path).has_value());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp_ / "a/b/c")) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::ElementsAre("config.yaml"));
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(ConfigTest, NewFileIsOwnerOnlyWithoutAdminGroup) {
  ::umask(0);
  ASSERT_TRUE(Save(FullRecord(), config_path_).has_value());
  EXPECT_EQ(ModeOf(config_path_), 0600u);
}

TEST_F(ConfigTest, NewFileIsGroupReadableByAdminGroup) {
  // Exercised with an existing system group standing in for "admin", as root
  // (only root can give a file to a group it is not a member of).
  struct group* gr = ::getgrnam("daemon");
  OSTRA_SKIP_UNLESS(::geteuid() == 0 && gr != nullptr, "needs root and a group named daemon");
  const gid_t gid = gr->gr_gid;
  group_ = "daemon";
  ASSERT_TRUE(Save(FullRecord(), config_path_).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(config_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, gid);
}

TEST_F(ConfigTest, ExistingFileModeIsTightenedNeverLoosened) {
  struct Case {
    mode_t before;
    bool admin_group;
    mode_t after;
  };
  const Case cases[] = {
      {0644, false, 0600}, {0666, false, 0600}, {0640, false, 0600},  {0604, false, 0600},
      {0600, false, 0600}, {0400, false, 0400}, {0644, true, 0640},   {0660, true, 0660},
      {0640, true, 0640},  {0600, true, 0600},  {04755, false, 0700},
  };
  const bool have_daemon = ::getgrnam("daemon") != nullptr;
  // As an ordinary user, the cases that need the group or a file we cannot
  // write are left out below; a run that requires root runs them all.
  if (testing_support::RootRunRequired()) {
    ASSERT_TRUE(::geteuid() == 0 && have_daemon) << "cannot run here: needs root and a group named daemon";
  }
  for (const auto& c : cases) {
    if (c.admin_group && !have_daemon) continue;
    group_ = c.admin_group ? "daemon" : testing_support::kNoSuchGroup;
    WriteFile(config_path_, "old: contents\n");
    ASSERT_EQ(::chmod(config_path_.c_str(), c.before), 0);
    if (::geteuid() != 0 && (c.before & 0200) == 0) continue;  // not writable for us
    ASSERT_TRUE(Save(FullRecord(), config_path_).has_value()) << std::oct << c.before;
    EXPECT_EQ(ModeOf(config_path_), c.after) << std::oct << c.before << " admin=" << c.admin_group;
    EXPECT_THAT(ReadText(config_path_), StartsWith("cloud_service:\n"));
  }
}

TEST_F(ConfigTest, ExistingFileKeepsItsOwnerAndGroup) {
  OSTRA_SKIP_UNLESS(::geteuid() == 0, "needs root to give the file to another owner");
  WriteFile(config_path_, "x: 1\n");
  ASSERT_EQ(::chown(config_path_.c_str(), 1, 1), 0);
  ASSERT_EQ(::chmod(config_path_.c_str(), 0640), 0);
  ASSERT_TRUE(Save(FullRecord(), config_path_).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(config_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1u);
  EXPECT_EQ(st.st_gid, 1u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, SymlinkAtThePathIsReplacedNotFollowed) {
  const std::string victim = tmp_ / "victim.txt";
  WriteFile(victim, "untouched\n");
  std::filesystem::create_directories(tmp_ / "etc");
  std::filesystem::create_symlink(victim, config_path_);
  ASSERT_TRUE(Save(FullRecord(), config_path_).has_value());
  EXPECT_EQ(ReadText(victim), "untouched\n");
  EXPECT_FALSE(std::filesystem::is_symlink(config_path_));
  EXPECT_EQ(ModeOf(config_path_), 0600u);
}

TEST_F(ConfigTest, SaveErrors) {
  WriteFile(tmp_ / "plainfile", "x");
  auto r1 = Save(Config{}, tmp_ / "plainfile/sub/config.yaml");
  ASSERT_FALSE(r1.has_value());
  EXPECT_THAT(r1.error().message, StartsWith("failed to create config directory: mkdir "));
  EXPECT_THAT(r1.error().message, HasSubstr("not a directory"));

  std::filesystem::create_directories(config_path_);
  auto r2 = Save(Config{}, config_path_);
  ASSERT_FALSE(r2.has_value());
  EXPECT_THAT(r2.error().message, StartsWith("failed to write config file: "));
  EXPECT_THAT(r2.error().message, HasSubstr("is a directory"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp_ / "etc")) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::ElementsAre("config.yaml"));  // no temporary file left behind
}

// ---- bad input ----

TEST_F(ConfigTest, BadFilesGiveClearErrors) {
  struct Case {
    const char* name;
    std::string contents;
    const char* prefix;
    const char* detail;
  };
  std::string deep(100000, '[');
  const std::vector<Case> cases = {
      {"text in retry_delay", "cloud_service:\n  retry_delay: soon\n",
       "failed to parse config file: ", "bad conversion"},
      {"fraction in rate_limit_rps", "security:\n  rate_limit_rps: 1.5\n",
       "failed to parse config file: ", "bad conversion"},
      {"integer overflow", "cloud_service:\n  retry_attempts: 99999999999999999999\n",
       "failed to parse config file: ", "bad conversion"},
      {"word in a boolean", "cloud_service:\n  use_websocket: maybe\n",
       "failed to parse config file: ", "bad conversion"},
      {"mapping for a string", "cloud_service:\n  base_url: {a: b}\n",
       "failed to parse config file: ", "bad conversion"},
      {"scalar for a list", "security:\n  allowed_paths: /tmp\n", "failed to parse config file: ", "bad conversion"},
      {"nested list item", "security:\n  allowed_paths: [[a]]\n", "failed to parse config file: ", "bad conversion"},
      {"sequence document", "- a\n- b\n", "failed to parse config file: ", "not a mapping"},
      {"scalar document", "just words\n", "failed to parse config file: ", "not a mapping"},
      {"section is a list", "cloud_service: [1, 2]\n",
       "failed to parse config file: ", "section cloud_service is not a mapping"},
      {"section is a scalar", "agent: yes\n", "failed to parse config file: ", "section agent is not a mapping"},
      {"broken syntax", "cloud_service:\n  base_url: [unclosed\n", "failed to parse config file: ", "yaml-cpp"},
      {"binary junk", std::string("\x00\xff\xfe\x01\x02{{{:\x80\n\t- ]", 15), "failed to parse config file: ", ""},
      {"deep nesting", deep, "failed to parse config file: ", ""},
      {"huge file", "# " + std::string(kMaxConfigFileSize, 'x') + "\n",
       "failed to read config file: ", "file too large"},
  };
  for (const auto& c : cases) {
    ResetRememberedConfigForTest();
    WriteFile(config_path_, c.contents);
    auto r = LoadConfig(config_path_);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r.error().message, StartsWith(c.prefix)) << c.name;
    EXPECT_THAT(r.error().message, HasSubstr(c.detail)) << c.name;
  }
}

TEST_F(ConfigTest, FileThatCannotBeReadGivesReadError) {
  // A directory at the path.
  std::filesystem::create_directories(config_path_);
  auto r = LoadConfig(config_path_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "failed to read config file: read " + config_path_ + ": is a directory");
  std::filesystem::remove(config_path_);

  // A path through a plain file.
  WriteFile(tmp_ / "plain", "x");
  r = LoadConfig(tmp_ / "plain/config.yaml");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "failed to read config file: open " + (tmp_ / "plain/config.yaml") + ": not a directory");

  // A FIFO: an error, without blocking on an absent writer.
  ASSERT_EQ(::mkfifo(config_path_.c_str(), 0600), 0);
  r = LoadConfig(config_path_);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, StartsWith("failed to read config file: "));
  EXPECT_THAT(r.error().message, HasSubstr("not a regular file"));
}

TEST_F(ConfigTest, UnreadableFileGivesPermissionError) {
  WriteFile(config_path_, "agent:\n  log_level: INFO\n");
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((tmp_ / "etc").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(config_path_.c_str(), 0), 0);
  const std::string want = "failed to read config file: open " + config_path_ + ": permission denied";
  auto check = [&] {
    auto r = LoadConfig(config_path_);
    return !r.has_value() && r.error().message == want;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  // Root reads any file: check as an unprivileged user in a child process.
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
        std::_Exit(check() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ConfigTest, FileAtTheSizeLimitIsRead) {
  std::string text = "agent:\n  log_level: WARN\n#";
  text += std::string(static_cast<size_t>(kMaxConfigFileSize) - text.size() - 1, 'x');
  text += "\n";
  ASSERT_EQ(static_cast<int64_t>(text.size()), kMaxConfigFileSize);
  WriteFile(config_path_, text);
  EXPECT_EQ(MustLoad(config_path_)->Agent.LogLevel, "WARN");
}

TEST_F(ConfigTest, GetEnvOrDefault) {
  env_.Unset("OSTRA_TEST_VAR");
  EXPECT_EQ(getEnvOrDefault("OSTRA_TEST_VAR", "fb"), "fb");
  env_.Set("OSTRA_TEST_VAR", "");
  EXPECT_EQ(getEnvOrDefault("OSTRA_TEST_VAR", "fb"), "fb");
  env_.Set("OSTRA_TEST_VAR", " v ");
  EXPECT_EQ(getEnvOrDefault("OSTRA_TEST_VAR", "fb"), " v ");
}

}  // namespace
}  // namespace ostra::config
