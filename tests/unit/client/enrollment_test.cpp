#include "client/enrollment.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/stop_token.h"
#include "common/text.h"
#include "fake_tools_env.h"
#include "platform/host.h"
#include "platform/metrics.h"
#include "support/cloudsim_process.h"
#include "support/loopback_http.h"

namespace ostra::client {
namespace {

using ostra::testing::CloudSimProcess;
using ostra::testing::FakeTools;
using ostra::testing::IoregFixture;
using ostra::testing::kIoregArgs;
using ostra::testing::kSysctlArgs;
using namespace std::chrono_literals;

// Returns the keys in the order of the document, so comparing the list also checks the order in
// which the request was written.
std::vector<std::string> Keys(const OrderedJson& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// The bits of an RSA key given as PEM SubjectPublicKeyInfo, 0 if it is not one.
int RsaBits(const std::string& pem) {
  // BIO_new_mem_buf does not copy: the BIO reads straight from pem, which has to outlive it. The
  // deleters free BIO and key on both return paths.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  // The null check comes first because text that is no PEM public key yields a null key, which
  // must not reach the calls that inspect it.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return 0;
  return EVP_PKEY_get_bits(key.get());
}

class EnrollmentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    http_ = new CloudSimProcess({.tls = false, .tokens = {"tok-1"}, .devices = {}});
    https_ = new CloudSimProcess({.tls = true, .tokens = {"tok-1"}, .devices = {}});
  }
  static void TearDownTestSuite() {
    delete http_;
    delete https_;
    http_ = https_ = nullptr;
  }
  void SetUp() override {
    tools_.Answer("ioreg", kIoregArgs, IoregFixture());
    tools_.Answer("sysctl", kSysctlArgs, "Apple M2\n");
    tools_.env().Set("SSL_CERT_FILE", https_->ca_file());
    tools_.env().Unset("SSL_CERT_DIR");
    for (auto* sim : {http_, https_}) sim->ClearEnrollOverride();
    config_.CloudService.EnrollmentToken = "tok-1";
    config_.CloudService.BaseURL = http_->base_url();
  }
  // For cases about the exchange alone: the probes fail at once (no tool found).
  void SkipProbes() { tools_.HideTools(); }
  // The options of a default enrollment, with the in-process tools.
  EnrollmentOptions Options() const {
    EnrollmentOptions options;
    options.tools = tools_.sysPtr();
    return options;
  }
  // Enrolls and returns the result plus the raw text of the recorded request.
  Result<EnrollmentResponse> Enroll(const CloudSimProcess& sim, EnrollmentOptions options = {}) {
    options.tools = tools_.sysPtr();
    before_ = sim.Enrollments().size();
    return RegisterDevice(ostra::StopToken{}, config_, options);
  }
  // The single request the simulator recorded since Enroll().
  Json LastRequest(const CloudSimProcess& sim) {
    Json all = sim.Enrollments();
    EXPECT_EQ(all.size(), before_ + 1);
    return all.empty() ? Json() : all.back();
  }

  static CloudSimProcess* http_;
  static CloudSimProcess* https_;
  FakeTools tools_;
  config::Config config_;
  size_t before_ = 0;
};
CloudSimProcess* EnrollmentTest::http_ = nullptr;
CloudSimProcess* EnrollmentTest::https_ = nullptr;

TEST_F(EnrollmentTest, SucceedsOverHttpAndHttpsWithTheExactRequestBody) {
  for (CloudSimProcess* sim : {http_, https_}) {
    SCOPED_TRACE(sim->base_url());
    // SetUp points at the plain simulator, so the second round has to redirect the configuration
    // to the TLS one.
    config_.CloudService.BaseURL = sim->base_url();
    auto result = Enroll(*sim);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(StartsWith(result->DeviceID, "dev-"));
    EXPECT_GE(result->DeviceSecret.size(), 32u);
    // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(result->TenantUuid.size(), 36u);

    Json rec = LastRequest(*sim);
    EXPECT_EQ(rec["path"], "/api/device-agent/register");
    EXPECT_EQ(rec["method"], "POST");
    EXPECT_EQ(rec["headers"]["Content-Type"], "application/json");
    // The device has no credentials yet; the enrollment token travels in the body and not in a
    // header.
    EXPECT_FALSE(rec["headers"].contains("Authorization"));
    const std::string raw = rec["raw"].get<std::string>();
    auto body = ParseOrderedJson(raw);
    ASSERT_TRUE(body.has_value()) << raw;
    EXPECT_EQ(WriteJson(*body), raw);  // compact, exactly as we write it
    // With no instance ID configured, the top-level "instance_id" key is left out. The fingerprint
    // further down keeps its own "instance_id" with an empty value.
    EXPECT_EQ(Keys(*body), (std::vector<std::string>{"enrollment_token", "public_key", "hostname", "device_info",
                                                     "hardware_fingerprint"}));
    EXPECT_EQ((*body)["enrollment_token"], "tok-1");
    auto host = platform::Hostname();
    EXPECT_EQ((*body)["hostname"], host ? *host : "unknown");
    // Compares the serialized text, so the order of the keys counts as well.
    EXPECT_EQ(WriteJson((*body)["device_info"]),
              R"({"architecture":")" + platform::BuildArchitecture() + R"(","os":"darwin","version":"darwin"})");
    EXPECT_EQ(WriteJson((*body)["hardware_fingerprint"]),
              R"({"instance_id":"","machine_guid":"3F1C2A7B-9D4E-5F60-8A1B-2C3D4E5F6A7B",)"
              R"("motherboard_sn":"C02XG4FHQ1W7","bios_serial":"","cpu_id":"Apple M2","entra_device_id":"",)"
              R"("entra_tenant_id":""})");

    const std::string pem = (*body)["public_key"].get<std::string>();
    EXPECT_EQ(RsaBits(pem), 2048);
    EXPECT_TRUE(StartsWith(pem, "-----BEGIN PUBLIC KEY-----\n")) << pem;
    EXPECT_TRUE(pem.ends_with("\n-----END PUBLIC KEY-----\n")) << pem;
    auto lines = Split(pem, '\n');
    // Skips the header and the last three pieces: the final base64 line, which may be shorter, the
    // footer and the empty text after the last newline. An RSA-2048 public key usually takes 294
    // bytes, so 392 base64 characters: six lines of 64 and one of 8. Writing i + 3 on the left
    // avoids an unsigned wrap if there are fewer than three lines.
    for (size_t i = 1; i + 3 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << i;

    // The secret is returned, never logged.
    const std::string log = tools_.Log();
    EXPECT_NE(log.find("Device enrolled successfully. Device ID: " + result->DeviceID), std::string::npos);
    EXPECT_NE(log.find("Hardware fingerprint collected - Instance ID: , Machine GUID: "
                       "3F1C2A7B-9D4E-5F60-8A1B-2C3D4E5F6A7B, Entra Device ID: "),
              std::string::npos);
    // Searches the whole log for the secret just received, so a leak in any message fails the
    // test.
    EXPECT_EQ(log.find(result->DeviceSecret), std::string::npos);
  }
}

// A configured instance ID appears twice: as a key of its own right after the token, and inside
// the fingerprint.
TEST_F(EnrollmentTest, InstanceIdIsSentInBodyAndFingerprint) {
  config_.Agent.InstanceID = "inst-7";
  auto result = Enroll(*http_);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  auto body = ParseOrderedJson(LastRequest(*http_)["raw"].get<std::string>());
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(Keys(*body), (std::vector<std::string>{"enrollment_token", "instance_id", "public_key", "hostname",
                                                   "device_info", "hardware_fingerprint"}));
  EXPECT_EQ((*body)["instance_id"], "inst-7");
  EXPECT_EQ((*body)["hardware_fingerprint"]["instance_id"], "inst-7");
}

TEST_F(EnrollmentTest, AnswersThatFail) {
  SkipProbes();
  const std::string valid = R"({"deviceId":"d","deviceSecret":"s","tenantUuid":"t"})";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // exact, or a prefix when it ends with "..."
  };
  // Only status 200 counts as success: a 201 fails even with a usable body. For a 200, JSON of the
  // wrong shape or type is a parse error, while null parses and then fails for lack of an ID and
  // secret. The 503 case is compared exactly, because its text ends with the size and not with the
  // dots.
  const Case cases[] = {
      {"201 with a valid body", 201, valid, "enrollment failed with status 201: " + valid},
      {"401 with a body", 401, "token revoked", "enrollment failed with status 401: token revoked"},
      {"500 without body", 500, "", "enrollment failed with status 500: "},
      // A long error body is cut to a bounded excerpt that names its size.
      {"503 with a 100 kB body", 503, std::string(100000, 'x'),
       "enrollment failed with status 503: " + std::string(512, 'x') + "... (100000 bytes)"},
      {"missing secret", 200, R"({"deviceId":"d"})", "invalid enrollment response: missing deviceId or deviceSecret"},
      {"empty secret", 200, R"({"deviceId":"d","deviceSecret":""})",
       "invalid enrollment response: missing deviceId or deviceSecret"},
      {"missing id", 200, R"({"deviceSecret":"s"})", "invalid enrollment response: missing deviceId or deviceSecret"},
      {"null body", 200, "null", "invalid enrollment response: missing deviceId or deviceSecret"},
      {"not JSON", 200, "<html>ok</html>", "failed to parse enrollment response: ..."},
      {"empty 200", 200, "", "failed to parse enrollment response: ..."},
      {"array", 200, "[1]", "failed to parse enrollment response: ..."},
      {"number for deviceId", 200, R"({"deviceId":5,"deviceSecret":"s"})", "failed to parse enrollment response: ..."},
      {"object for tenant", 200, R"({"deviceId":"d","deviceSecret":"s","tenantUuid":{}})",
       "failed to parse enrollment response: ..."},
  };
  for (const auto& c : cases) {
    http_->EnrollOverride(c.status, c.body);
    auto result = Enroll(*http_);
    ASSERT_FALSE(result.has_value()) << c.name;
    // The dots are a marker of this table and not part of the message, so three characters are cut
    // off before the prefix is compared.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(StartsWith(result.error().message, c.want.substr(0, c.want.size() - 3)))
          << c.name << ": " << result.error().message;
      EXPECT_GT(result.error().message.size(), c.want.size() - 3) << c.name;  // carries the parser's message
    } else {
      EXPECT_EQ(result.error().message, c.want) << c.name;
    }
  }
}

// No forced answer here: the simulator itself rejects the token, as it accepts only "tok-1". The
// error quotes the server's body unchanged, down to the space after the colon.
TEST_F(EnrollmentTest, UnknownTokenIsRefusedByTheServer) {
  SkipProbes();
  config_.CloudService.EnrollmentToken = "wrong";
  auto result = Enroll(*http_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, R"(enrollment failed with status 401: {"error": "invalid enrollment token"})");
}

TEST_F(EnrollmentTest, AnswersThatSucceed) {
  SkipProbes();
  struct Case {
    const char* name;
    std::string body;
    EnrollmentResponse want;
  };
  // The tenant is optional, and both a missing key and null give an empty string. Keys match in
  // any case, and unknown ones are skipped even when their values are nested.
  const Case cases[] = {
      {"no tenant", R"({"deviceId":"d1","deviceSecret":"s1"})", {"d1", "s1", ""}},
      {"null tenant", R"({"deviceId":"d1","deviceSecret":"s1","tenantUuid":null})", {"d1", "s1", ""}},
      {"keys in any case", R"({"DEVICEID":"d2","devicesecret":"s2","TenantUUID":"t2"})", {"d2", "s2", "t2"}},
      {"extra keys ignored",
       R"({"deviceId":"d3","deviceSecret":"s3","tenantUuid":"t3","x":[1,{}]})",
       {"d3", "s3", "t3"}},
  };
  for (const auto& c : cases) {
    http_->EnrollOverride(200, c.body);
    auto result = Enroll(*http_);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
    EXPECT_EQ(result->DeviceID, c.want.DeviceID) << c.name;
    EXPECT_EQ(result->DeviceSecret, c.want.DeviceSecret) << c.name;
    EXPECT_EQ(result->TenantUuid, c.want.TenantUuid) << c.name;
  }
}

TEST_F(EnrollmentTest, UrlFromEndpointOrBaseVerbatim) {
  SkipProbes();
  // With an empty base URL the endpoint is used in its place.
  config_.CloudService.BaseURL = "";
  config_.CloudService.Endpoint = http_->base_url();
  ASSERT_TRUE(Enroll(*http_).has_value());
  EXPECT_EQ(LastRequest(*http_)["path"], "/api/device-agent/register");

  // The path is appended without trimming, so the trailing slash shows up as a double slash in the
  // recorded path. Had the endpoint been used instead, the request would not have reached this
  // simulator.
  config_.CloudService.BaseURL = https_->base_url() + "/";
  config_.CloudService.Endpoint = "http://127.0.0.1:1";  // base URL wins
  ASSERT_TRUE(Enroll(*https_).has_value());
  EXPECT_EQ(LastRequest(*https_)["path"], "//api/device-agent/register");
}

// The probes are left enabled on purpose: the empty list of tool calls then proves that the token
// is checked before the fingerprint is collected, not just before the request.
TEST_F(EnrollmentTest, EmptyTokenFailsAtOnceWithoutNetwork) {
  config_.CloudService.EnrollmentToken = "";
  auto result = Enroll(*http_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "enrollment token is required");
  EXPECT_EQ(http_->Enrollments().size(), before_);
  EXPECT_EQ(tools_.Calls(), Json::array());  // no fingerprint probes either
}

TEST_F(EnrollmentTest, TransportFailures) {
  SkipProbes();
  // Nothing listening.
  config_.CloudService.BaseURL = "http://127.0.0.1:" + std::to_string(testing_support::ClosedLoopbackPort());
  auto refused = RegisterDevice(ostra::StopToken{}, config_, Options());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(StartsWith(refused.error().message, "failed to send enrollment request: ")) << refused.error().message;

  // A server that never answers: the overall time-out ends the exchange.
  http_->EnrollOverride(200, R"({"deviceId":"d","deviceSecret":"s"})", 30);
  config_.CloudService.BaseURL = http_->base_url();
  auto start = std::chrono::steady_clock::now();
  auto hung = RegisterDevice(
      ostra::StopToken{}, config_,
      {.timeout = 300ms, .max_response_bytes = EnrollmentOptions{}.max_response_bytes, .tools = tools_.sysPtr()});
  ASSERT_FALSE(hung.has_value());
  EXPECT_TRUE(StartsWith(hung.error().message, "failed to send enrollment request: ")) << hung.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // A URL that does not parse never leaves the process.
  for (const char* base : {"", "https://exa mple.com", "http://127.0.0.1:99999"}) {
    config_.CloudService.BaseURL = base;
    auto bad = RegisterDevice(ostra::StopToken{}, config_, Options());
    ASSERT_FALSE(bad.has_value()) << base;
    EXPECT_TRUE(StartsWith(bad.error().message, "failed to create request: parse ")) << bad.error().message;
  }

  // The token never leaves the machine in clear text.
  config_.CloudService.BaseURL = "http://cloud.example";
  auto clear = RegisterDevice(ostra::StopToken{}, config_, Options());
  ASSERT_FALSE(clear.has_value());
  EXPECT_TRUE(StartsWith(clear.error().message,
                         "failed to send enrollment request: refusing to send device "
                         "credentials in clear text to \"cloud.example\""))
      << clear.error().message;

  // A scheme that is neither http nor https is not tried.
  config_.CloudService.BaseURL = "file:///etc";
  auto file = RegisterDevice(ostra::StopToken{}, config_, Options());
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(StartsWith(file.error().message, "failed to send enrollment request: ")) << file.error().message;
}

TEST_F(EnrollmentTest, HttpsVerifiesTheServerCertificate) {
  SkipProbes();
  config_.CloudService.BaseURL = https_->base_url();
  tools_.env().Unset("SSL_CERT_FILE");  // the system bundle does not know the test CA
  auto result = Enroll(*https_);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(StartsWith(result.error().message, "failed to send enrollment request: ")) << result.error().message;
  // The certificate is checked during the TLS handshake, before the request is sent, so neither
  // the token nor anything else of it was recorded.
  EXPECT_EQ(https_->Enrollments().size(), before_);  // no request reached the server

  // With the CA the host name is checked too: "localhost" is in the certificate.
  tools_.env().Set("SSL_CERT_FILE", https_->ca_file());
  std::string port = https_->base_url().substr(https_->base_url().rfind(':'));
  config_.CloudService.BaseURL = "https://localhost" + port;
  EXPECT_TRUE(Enroll(*https_).has_value());
}

TEST_F(EnrollmentTest, CancellationEndsTheExchange) {
  SkipProbes();
  http_->EnrollOverride(200, R"({"deviceId":"d","deviceSecret":"s"})", 30);
  ostra::StopSource source;
  ostra::JThread canceller([&] {
    std::this_thread::sleep_for(300ms);
    source.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto result = RegisterDevice(source.get_token(), config_, Options());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "failed to send enrollment request: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  ostra::StopSource already;
  already.request_stop();
  auto early = RegisterDevice(already.get_token(), config_, Options());
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message, "failed to send enrollment request: context canceled");
}

TEST_F(EnrollmentTest, ResponseBodyIsCapped) {
  SkipProbes();
  http_->EnrollOverride(200, std::string(64 * 1024, 'x'));
  // A 64 KiB body against a cap of 1 KiB. The message is about the size and not about bad JSON,
  // although the body is no JSON either: the cap takes effect before parsing.
  auto small = Enroll(*http_, {.timeout = 30s, .max_response_bytes = 1024});
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().message, "failed to read response: response too large");

  // The default cap is 1 MiB; a body just under it is read whole (the error
  // quotes only its start, with the whole body's size).
  http_->EnrollOverride(500, std::string((1 << 20) - 10, 'y'));
  // The body has 1048576 - 10 = 1048566 bytes. Status 500 is used because its error names the
  // body's full size, which shows that nothing was cut off while reading.
  auto big = Enroll(*http_);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().message.starts_with("enrollment failed with status 500: yyy")) << big.error().message;
  EXPECT_TRUE(big.error().message.ends_with(fmt::format("... ({} bytes)", (1 << 20) - 10))) << big.error().message;
}

TEST(EnrollmentJsonTest, RequestWithoutFingerprintOmitsTheKey) {
  EnrollmentRequest r;
  r.EnrollmentToken = "t<&>";
  r.PublicKey = "k\n";
  r.Hostname = "h";
  r.Info = {"arm64", "darwin", "darwin"};
  EXPECT_EQ(WriteJson(EnrollmentRequestJson(r)),
            R"({"enrollment_token":"t\u003c\u0026\u003e","public_key":"k\n","hostname":"h",)"
            R"("device_info":{"architecture":"arm64","os":"darwin","version":"darwin"}})");
}

TEST(EnrollmentJsonTest, GeneratedKeysAreFreshRsa2048) {
  auto a = GeneratePublicKeyPEM();
  auto b = GeneratePublicKeyPEM();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(RsaBits(*a), 2048);
  // Two calls must give different keys, so neither a fixed nor a cached key would pass.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace ostra::client
