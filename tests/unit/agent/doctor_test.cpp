// --doctor's checks against real files, a real Unix socket and a loopback port
// in a temporary directory, and the parsers behind them.

#include "agent/doctor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/status.h"
#include "common/text.h"
#include "config/config.h"
#include "support/config_fixtures.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace ostra::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DoctorParseTest, BaseURLs) {
  struct Ok {
    std::string url, scheme, host, port;
  };
  // Without a port, https gives "443"; a path such as /api/ is dropped, and an IPv6 host loses its
  // brackets. Plain http parses here, yet the "url" check still reports it as a failure.
  const std::vector<Ok> ok = {
      {"https://cloud.example", "https", "cloud.example", "443"},
      {"https://cloud.example:8443/api/", "https", "cloud.example", "8443"},
      {"http://127.0.0.1:41000", "http", "127.0.0.1", "41000"},
      {"https://[::1]:9443", "https", "::1", "9443"},
  };
  for (const auto& c : ok) {
    auto p = ParseBaseURL(c.url);
    ASSERT_TRUE(p.has_value()) << c.url << ": " << p.error().message;
    EXPECT_EQ(p->scheme, c.scheme) << c.url;
    EXPECT_EQ(p->host, c.host) << c.url;
    EXPECT_EQ(p->port, c.port) << c.url;
  }
  // The agent's own rules decide: an upper-case scheme is not turned into a
  // stream address, and the dialer's parser has the last word.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"cloud.example", "it has no scheme (https://...)"},
      {"ftp://cloud.example", "the scheme \"ftp\" is not https (written in lower case)"},
      {"HTTPS://Cloud.Example", "the scheme \"HTTPS\" is not https (written in lower case)"},
      {"https://", "missing address"},
      {"https://u:p@cloud.example", "malformed ws or wss URL"},
      {"https://cloud.example:99999", "invalid port \"99999\""},
      {"https://cloud .example", "invalid control character or space in URL"},
      {"https://[::1", "malformed ws or wss URL"},
  };
  for (const auto& [url, why] : bad) {
    auto p = ParseBaseURL(url);
    ASSERT_FALSE(p.has_value()) << url;
    EXPECT_EQ(p.error().message, why) << url;
  }
}

TEST(DoctorAdviceTest, TlsAdviceFitsTheTrustStore) {
  http::TrustStoreInfo keychain;
  keychain.kind = http::TrustStoreKind::kKeychain;
  http::TrustStoreInfo file;
  file.kind = http::TrustStoreKind::kOverride;
  file.cert_file = "/x/ca.pem";
  http::TrustStoreInfo dir;
  dir.kind = http::TrustStoreKind::kOverride;
  dir.cert_dir = "/x/certs";
  http::TrustStoreInfo openssl;
  openssl.kind = http::TrustStoreKind::kOpenSslDefault;

  struct Case {
    const char* what;
    std::optional<http::TrustStoreInfo> store;
    bool verify_failed;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  const std::vector<Case> cases = {
      {"keychain",
       keychain,
       true,
       {"install the CA that issued it as trusted in the System keychain", "-k /Library/Keychains/System.keychain",
        "configuration profile", "TLS-inspecting proxy", "restart the service"},
       {"SSL_CERT_FILE", "update-ca-certificates"}},
      {"SSL_CERT_FILE",
       file,
       true,
       {"check that the file /x/ca.pem (SSL_CERT_FILE) exists", "install the CA that issued it",
        "unset SSL_CERT_FILE / SSL_CERT_DIR"},
       {"keychain", "update-ca-certificates", "(SSL_CERT_DIR"}},
      {"SSL_CERT_DIR",
       dir,
       true,
       {"check that the directory /x/certs (SSL_CERT_DIR, hashed names: c_rehash) exists"},
       {"keychain", "(SSL_CERT_FILE)"}},
      {"OpenSSL's default paths",
       openssl,
       true,
       {"install the CA that issued it in the operating system's CA bundle", "update-ca-certificates", "SSL_CERT_FILE"},
       {"keychain"}},
      {"not a certificate problem", keychain, false, {"did not complete", "serves HTTPS"}, {"install the CA"}},
      {"no trust store", std::nullopt, true, {"could not be loaded"}, {"install the CA"}},
  };
  for (const auto& c : cases) {
    const std::string advice = TlsAdvice(c.store, c.verify_failed);
    for (const auto& want : c.has) EXPECT_NE(advice.find(want), std::string::npos) << c.what << ": " << advice;
    for (const auto& not_want : c.lacks) {
      EXPECT_EQ(advice.find(not_want), std::string::npos) << c.what << ": " << advice;
    }
  }
}

// Every check once, on an installation laid out in a temporary directory: a
// configuration file, both property lists and the staged program, a
// listening discovery socket, a log directory and a state file; the cloud is
// a loopback port nothing listens on.
class DoctorTest : public ::testing::Test {
 protected:
  // Environment variables override the file's values and, like the remembered configuration,
  // outlast a single test, so both are cleared first. All paths then point below the temporary
  // directory, so that no check looks at a real installation.
  void SetUp() override {
    for (const char* v : {"BASE_URL", "ENROLLMENT_TOKEN", "DEVICE_SECRET", "TENANT_UUID", "DEVICE_AGENT_ID",
                          "USER_UPN_OVERRIDE", "CLOUD_ENDPOINT", "CLOUD_API_KEY"})
      ::unsetenv(v);
    config::ResetRememberedConfigForTest();
    InstallNames& n = env_.names;
    n.install_dir = (dir_ / "install").string();
    n.binary_name = "OstraDeviceAgent";
    n.daemon_label = "com.brennix.ostradeviceagent";
    n.helper_label = "com.brennix.ostradeviceagent.helper";
    n.daemon_plist = (dir_ / "LaunchDaemons/d.plist").string();
    n.helper_plist = (dir_ / "LaunchAgents/h.plist").string();
    env_.config_path = (dir_ / "install/config.yaml").string();
    env_.status_path = (dir_ / "install/status.json").string();
    env_.ipc_dir = (dir_ / "ipc").string();
    env_.discovery_socket = (dir_ / "ipc/discovery.sock").string();
    env_.log_dir = (dir_ / "logs").string();
    env_.managed_prefs_path = (dir_ / "prefs/none.plist").string();
    // This limit appears in the expected TCP finding as "(limit 2s)", so the two must change
    // together.
    env_.step_limit = 2s;
    env_.defaults_limit = 2s;
    // One byte is enough, so results do not depend on how full the disk is.
    env_.min_free_bytes = 1;
    // Reports root by default; a test replaces it to see the failure.
    env_.euid = [] { return uid_t{0}; };
  }
  void TearDown() override {
    // Still -1 in tests that do not call Install, where there is nothing to close.
    if (listener_ >= 0) ::close(listener_);
  }

  // Call it once per test: copy_file throws when its target already exists. A failed ASSERT in
  // here leaves only this function, and the calling test carries on.
  void Install() {
    fs::create_directories(env_.names.install_dir);
    const std::string program = env_.names.StagedProgramPath();
    // Any existing executable will do, as the test needs a program file at the staged path.
    fs::copy_file("/bin/true", program);
    ASSERT_TRUE(installDaemonPlist(env_.names, program, env_.config_path).has_value());
    ASSERT_TRUE(installHelperPlist(env_.names, program).has_value());
    fs::create_directories(env_.log_dir);
    fs::create_directories(env_.ipc_dir);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the array holds keeps the final zero from `addr{}`. Socket paths
    // are limited to roughly a hundred bytes, so the temporary directory's path has to stay short.
    std::strncpy(addr.sun_path, env_.discovery_socket.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Nothing accepts connections, and nothing needs to: the kernel completes a connect as long as
    // the backlog has room.
    ASSERT_EQ(::listen(listener_, 4), 0);
  }
  // The default mode is 0600, as the "config" check fails for a file everyone can read.
  // Permissions are set after writing, so the umask has no say, and a second call also resets the
  // mode left by the first.
  void WriteConfig(const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(fs::path(env_.config_path).parent_path());
    std::ofstream(env_.config_path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(env_.config_path, mode);
  }
  // The result refers into `checks`, so the vector must outlive it. An unknown id records a
  // failure and returns a static empty check, which keeps the reference valid.
  const DoctorCheck& Check(const std::vector<DoctorCheck>& checks, const std::string& id) {
    for (const auto& c : checks) {
      if (c.id == id) return c;
    }
    static DoctorCheck none;
    ADD_FAILURE() << "no check " << id;
    return none;
  }

  testing_support::TempDir tmp_{"agent-doctor"};
  // Initialised from `tmp_`, so it has to stay declared after it.
  const fs::path dir_ = tmp_.path();
  DoctorEnv env_;
  int listener_ = -1;
};

TEST_F(DoctorTest, ChecksRunInOrderWithFindingsAndFixes) {
  Install();
  // With no listener on the port the connection is refused at once, so the TCP check fails the
  // same way on every run without waiting for its limit.
  const int port = testing_support::ClosedLoopbackPort();
  // A literal address lets the "dns" check pass without a name server. The https scheme satisfies
  // "url", and the secret, tenant and device ID stand for an enrolled device.
  WriteConfig("cloud_service:\n  base_url: \"https://127.0.0.1:" + std::to_string(port) +
              "\"\n  device_secret: \"very-secret\"\n  tenant_uuid: \"t-1\"\nagent:\n  device_id: \"dev-9\"\n");
  ::setenv("ENROLLMENT_TOKEN", "tok-from-env", 1);
  StatusRecord r;
  // The process ID is a live one, so the service check cannot pass just because some process has
  // that number.
  r.pid = ::getpid();  // this process is never "the service"
  r.state = "connected";
  fs::create_directories(fs::path(env_.status_path).parent_path());
  std::ofstream(env_.status_path) << WriteJson(StatusToJson(r));

  const auto checks = RunDoctorChecks(env_);
  ::unsetenv("ENROLLMENT_TOKEN");
  std::vector<std::string> ids;
  for (const auto& c : checks) ids.push_back(c.id);
  // The order matters beyond this line: the JSON assertions below find "values" at index 2 and
  // "tcp" at index 5.
  EXPECT_EQ(ids, (std::vector<std::string>{"root", "config", "values", "url", "dns", "tcp", "tls", "clock",
                                           "credentials", "service", "launchd", "ipc", "logs"}));
  auto result = [&](const std::string& id) { return Check(checks, id).result; };
  for (const char* id : {"root", "config", "values", "url", "dns", "credentials", "launchd", "ipc", "logs"}) {
    EXPECT_EQ(result(id), CheckResult::kPass) << id << ": " << Check(checks, id).finding;
  }
  EXPECT_EQ(result("tcp"), CheckResult::kFail);
  EXPECT_EQ(Check(checks, "tcp").finding,
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused (limit 2s)");
  EXPECT_NE(Check(checks, "tcp").fix.find("allow outgoing TCP to 127.0.0.1 port " + std::to_string(port)),
            std::string::npos);
  // Both of these need the TCP connection, so they are skipped, not failed, and one cause is not
  // reported three times.
  EXPECT_EQ(result("tls"), CheckResult::kSkip);
  EXPECT_EQ(result("clock"), CheckResult::kSkip);
  EXPECT_EQ(result("service"), CheckResult::kFail);
  EXPECT_TRUE(StartsWith(Check(checks, "service").finding, "not running (process "))
      << Check(checks, "service").finding;

  // Secrets are shown as set or unset only, with their source.
  const auto& values = Check(checks, "values").details;
  // "(missing)" means the key is not listed at all, which differs from "unset" for a secret
  // without a value and "(empty)" for an ordinary setting without one.
  auto value = [&](const std::string& key) {
    for (const auto& [k, v] : values) {
      if (k == key) return v;
    }
    return std::string("(missing)");
  };
  EXPECT_EQ(value("cloud_service.device_secret"), "set (file)");
  // The file names no token, so this value can only come from the variable set above, and the
  // source says so.
  EXPECT_EQ(value("cloud_service.enrollment_token"), "set (environment ENROLLMENT_TOKEN)");
  EXPECT_EQ(value("cloud_service.api_key"), "unset");
  EXPECT_EQ(value("agent.device_id"), "\"dev-9\" (file)");
  EXPECT_EQ(value("agent.log_level"), "(empty)");

  std::ostringstream text;
  // A single failed check is enough for exit status 1, in the text form here and in the JSON form
  // below.
  EXPECT_EQ(PrintDoctorReport(checks, false, text), 1);
  EXPECT_EQ(text.str().find("very-secret"), std::string::npos);
  EXPECT_EQ(text.str().find("tok-from-env"), std::string::npos);
  EXPECT_NE(text.str().find("✗ TCP connection: dial tcp 127.0.0.1:"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("- TLS handshake: no TCP connection\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("    cloud_service.device_secret = set (file)\n"), std::string::npos);
  // The nine passes are the ids looped over above; "tcp" and "service" fail, "tls" and "clock" are
  // skipped: 9 + 2 + 2 = 13.
  EXPECT_NE(text.str().find("9 of 13 checks passed, 2 failed, 2 skipped\n"), std::string::npos) << text.str();

  std::ostringstream json;
  EXPECT_EQ(PrintDoctorReport(checks, true, json), 1);
  auto j = ParseJson(json.str());
  ASSERT_TRUE(j.has_value()) << json.str();
  EXPECT_EQ((*j)["passed"], false);
  EXPECT_EQ((*j)["exit_status"], 1);
  ASSERT_EQ((*j)["checks"].size(), 13u);
  EXPECT_EQ((*j)["checks"][5]["id"], "tcp");
  EXPECT_EQ((*j)["checks"][5]["result"], "fail");
  EXPECT_EQ((*j)["checks"][2]["details"]["cloud_service.device_secret"], "set (file)");
}

// A warning (a part the running service does without) is shown with its
// fix but does not fail the report; a failure next to it still does.
TEST(DoctorReportTest, WarningsAreShownAndDoNotFailTheReport) {
  auto check = [](const std::string& id, CheckResult result) {
    DoctorCheck c;
    c.id = id;
    c.title = "Check " + id;
    c.result = result;
    c.finding = "found " + id;
    c.fix = "fix " + id;
    return c;
  };
  struct Case {
    std::vector<DoctorCheck> checks;
    int status;
    std::string summary;
  };
  const Case cases[] = {
      {{check("a", CheckResult::kPass), check("w", CheckResult::kWarn)}, 0, "1 of 2 checks passed, 1 with a warning\n"},
      {{check("f", CheckResult::kFail), check("w", CheckResult::kWarn)},
       1,
       "0 of 2 checks passed, 1 failed, 1 with a warning\n"},
      {{check("a", CheckResult::kPass)}, 0, "1 of 1 checks passed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    std::ostringstream text;
    EXPECT_EQ(PrintDoctorReport(c.checks, false, text), c.status);
    const std::string out = text.str();
    EXPECT_TRUE(out.size() >= c.summary.size() && out.substr(out.size() - c.summary.size()) == c.summary) << out;
    const bool warns = c.checks.back().result == CheckResult::kWarn;
    EXPECT_EQ(text.str().find("! Check w: found w -> fix w\n") != std::string::npos, warns) << text.str();
    std::ostringstream json;
    EXPECT_EQ(PrintDoctorReport(c.checks, true, json), c.status);
    auto j = ParseJson(json.str());
    ASSERT_TRUE(j.has_value()) << json.str();
    EXPECT_EQ((*j)["passed"], c.status == 0);
    EXPECT_EQ((*j)["checks"].back()["result"], warns ? "warn" : "pass");
  }
}

// The Service step's verdict on a running service's record: a link the cloud
// stopped answering is not "connected", and answers the outbox still holds
// are named.
TEST(DoctorServiceTest, TheRecordOfARunningServiceIsJudgedByItsLink) {
  const int64_t now = 1700000000;
  auto record = [&](const std::string& state) {
    StatusRecord r;
    r.pid = 42;
    r.state = state;
    r.state_since = now - 600;
    r.updated_at = now - 1;
    return r;
  };
  struct Case {
    std::string name;
    StatusRecord r;
    CheckResult result;
    std::string finding_has;
    std::string fix_has;
  };
  StatusRecord waiting = record("connected");
  waiting.responses_waiting = 3;
  StatusRecord unanswered = record("connected");
  unanswered.unresponsive_since = now - 7;
  unanswered.responses_waiting = 1;
  StatusRecord down = record("reconnecting");
  down.last_error = "the cloud stopped answering: no PONG within 10s of a PING";
  const Case cases[] = {
      {"answered", record("connected"), CheckResult::kPass, "running (pid 42), connected since ", ""},
      {"answers waiting", waiting, CheckResult::kPass, "; 3 answers waiting for the cloud to confirm them", ""},
      {"unanswered", unanswered, CheckResult::kFail, "but the cloud has not answered a PING since ",
       "holds the connection open without answering"},
      {"reconnecting", down, CheckResult::kFail, "but not connected: ", "the link to the cloud is down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DoctorCheck check = ServiceRecordCheck(c.r, now, "/Library/Application Support/x/status.json");
    EXPECT_EQ(check.id, "service");
    EXPECT_EQ(check.result, c.result) << check.finding;
    EXPECT_NE(check.finding.find(c.finding_has), std::string::npos) << check.finding;
    EXPECT_NE(check.fix.find(c.fix_has), std::string::npos) << check.fix;
  }
  EXPECT_NE(ServiceRecordCheck(unanswered, now, "/x/status.json").finding.find("; 1 answer waiting"),
            std::string::npos);
}

// A server that takes the TCP connection and never answers: the TLS step
// gives up at the step limit (here a short one), the clock step is skipped,
// and the run as a whole ends soon after.
TEST_F(DoctorTest, StalledTlsHandshakeEndsAtTheStepLimit) {
  testing_support::LoopbackListener silent;
  WriteConfig("cloud_service:\n  base_url: \"https://127.0.0.1:" + std::to_string(silent.port()) + "\"\n");
  env_.step_limit = 300ms;
  const auto t0 = std::chrono::steady_clock::now();
  const auto checks = RunDoctorChecks(env_);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_EQ(Check(checks, "tcp").result, CheckResult::kPass) << Check(checks, "tcp").finding;
  const auto& tls = Check(checks, "tls");
  EXPECT_EQ(tls.result, CheckResult::kFail) << tls.finding;
  // Its own limit, not the default 4 s; the upper bound leaves room for a
  // loaded machine and still catches a step that ignores the limit.
  EXPECT_GE(tls.elapsed_ms, 290) << tls.finding;
  EXPECT_LT(tls.elapsed_ms, 2000) << tls.finding;
  EXPECT_EQ(Check(checks, "clock").result, CheckResult::kSkip);
  EXPECT_LT(took, 3000ms) << took.count();
}

// The proxy is one of the values: shown with its source, its password masked,
// the file's value replaced in effect by the managed preference or the
// environment (the lower-case variable last); NO_PROXY beside it.
TEST_F(DoctorTest, ProxyValueWithItsSourceAndNoPassword) {
  const std::string closed = std::to_string(testing_support::ClosedLoopbackPort());
  struct Case {
    const char* name;
    const char* file;   // proxy_url in the file, or null
    const char* upper;  // HTTPS_PROXY, or null
    const char* lower;  // https_proxy, or null
    const char* no_proxy;
    std::string shown;
    bool overridden;
  };
  const std::vector<Case> cases = {
      {"none", nullptr, nullptr, nullptr, nullptr, "(empty)", false},
      {"file", "http://bob:hunter2@127.0.0.1:9", nullptr, nullptr, nullptr, "\"http://bob:***@127.0.0.1:9\" (file)",
       false},
      {"env over file", "http://bob:hunter2@127.0.0.1:9", "http://127.0.0.1:8", nullptr, nullptr,
       "\"http://127.0.0.1:8\" (environment HTTPS_PROXY)", true},
      {"lower case wins", nullptr, "http://127.0.0.1:8", "http://eve:pw@127.0.0.1:7", ".corp",
       "\"http://eve:***@127.0.0.1:7\" (environment https_proxy)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::EnvGuard env;
    for (auto [name, value] :
         {std::pair{"HTTPS_PROXY", c.upper}, std::pair{"https_proxy", c.lower}, std::pair{"NO_PROXY", c.no_proxy},
          std::pair{"no_proxy", static_cast<const char*>(nullptr)}}) {
      if (value) {
        env.Set(name, value);
      } else {
        env.Unset(name);
      }
    }
    std::string text = "cloud_service:\n  base_url: \"http://127.0.0.1:" + closed + "\"\n";
    if (c.file) text += std::string("  proxy_url: \"") + c.file + "\"\n";
    WriteConfig(text);
    const auto checks = RunDoctorChecks(env_);
    const DoctorCheck& values = Check(checks, "values");
    std::map<std::string, std::string> details(values.details.begin(), values.details.end());
    EXPECT_EQ(details["cloud_service.proxy_url"], c.shown);
    EXPECT_EQ(details.count("NO_PROXY"), c.no_proxy ? 1u : 0u);
    if (c.no_proxy) {
      EXPECT_EQ(details["NO_PROXY"], std::string("\"") + c.no_proxy + "\"");
    }
    EXPECT_EQ(values.finding.find("overridden: cloud_service.proxy_url") != std::string::npos, c.overridden)
        << values.finding;
    bool has_proxy_step = false;
    for (const auto& check : checks) {
      has_proxy_step = has_proxy_step || check.id == "proxy";
      for (const auto& [k, v] : check.details) EXPECT_EQ((k + v).find("hunter2"), std::string::npos) << k;
      EXPECT_EQ(check.finding.find("hunter2"), std::string::npos) << check.finding;
      EXPECT_EQ(check.finding.find(":pw@"), std::string::npos) << check.finding;
    }
    EXPECT_EQ(has_proxy_step, c.file != nullptr || c.upper != nullptr) << c.name;
  }
}

TEST_F(DoctorTest, InstallationProblemsAreFindings) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testing_support::ClosedLoopbackPort());
  // Install is not called, so apart from this file the installation is absent. The mode adds read
  // access for others to the owner's 0600, which gives the 0604 in the finding.
  WriteConfig("cloud_service:\n  base_url: \"" + url + "\"\n",
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  env_.euid = [] { return uid_t{501}; };
  const auto checks = RunDoctorChecks(env_);
  struct Want {
    const char* id;
    CheckResult result;
    std::string finding;  // its start
  };
  // Only the start of each finding is compared, since some go on after it: the "launchd" one names
  // both missing property lists and continues after the last semicolon.
  const std::vector<Want> wants = {
      {"root", CheckResult::kFail, "no (user ID 501)"},
      {"config", CheckResult::kFail, env_.config_path + " is readable by every user (mode 0604)"},
      {"url", CheckResult::kFail, Quote(url) + " does not use https"},
      {"credentials", CheckResult::kFail, "not enrolled and no enrollment token is configured"},
      {"service", CheckResult::kFail, "not running: it has not run since it was installed (no state file)"},
      {"launchd", CheckResult::kFail,
       env_.names.daemon_plist + " is missing; " + env_.names.helper_plist + " is missing; "},
      {"ipc", CheckResult::kFail, env_.ipc_dir + " does not exist"},
      {"logs", CheckResult::kFail, env_.log_dir + " does not exist"},
  };
  for (const auto& w : wants) {
    const DoctorCheck& c = Check(checks, w.id);
    EXPECT_EQ(c.result, w.result) << w.id << ": " << c.finding;
    EXPECT_TRUE(StartsWith(c.finding, w.finding)) << w.id << ": " << c.finding;
    // Every failure listed here must also tell the user what to do about it.
    EXPECT_FALSE(c.fix.empty()) << w.id;
  }
  // Broken YAML is a finding too, and the later checks still run.
  WriteConfig("cloud_service:\n  retry_delay: soon\n");
  // Rewriting the file set its mode back to 0600, so this time "config" fails for its content and
  // not for its permissions.
  const auto broken = RunDoctorChecks(env_);
  EXPECT_EQ(Check(broken, "config").result, CheckResult::kFail);
  EXPECT_NE(Check(broken, "config").finding.find("cannot be parsed: "), std::string::npos);
  EXPECT_EQ(broken.size(), 13u);
}

}  // namespace
}  // namespace ostra::agent
