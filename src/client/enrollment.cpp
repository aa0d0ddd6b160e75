#include "client/enrollment.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <utility>

#include "client/cloud_proxy.h"
#include "client/websocket_url.h"
#include "common/stop_token.h"
#include "common/text.h"
#include "http/http_client.h"
#include "logger/logger.h"
#include "platform/host.h"
#include "platform/metrics.h"

namespace ostra::client {
namespace {

constexpr const char* kRegisterPath = "/api/device-agent/register";

// Reports the oldest error in the thread's OpenSSL queue and clears the rest, so that a later
// failure is not explained by a leftover entry. Call it right after the failed call.
std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// One POST. Errors carry the final message text. Redirects are not followed:
// a 3xx answer is an enrollment failure with its status.
Result<HttpAnswer> postJSON(ostra::StopToken ctx, const std::string& url, const std::string& json,
                            const EnrollmentOptions& options, http::ProxySetting proxy) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json;
  http::Options http_options;
  http_options.timeout = options.timeout;
  http_options.max_body_bytes = options.max_response_bytes;
  http_options.proxy = std::move(proxy);
  auto answer = http::Do(request, http_options, ctx);
  if (!answer) {
    switch (answer.error().stage) {
      case http::Stage::kCreate:
        return Failf("failed to create request: {}", answer.error().message);
      case http::Stage::kSend:
        return Failf("failed to send enrollment request: {}", answer.error().message);
      case http::Stage::kRead:
        return Failf("failed to read response: {}", answer.error().message);
    }
  }
  return HttpAnswer{answer->status, std::move(answer->body)};
}

// Null reads as an empty string, any other non-string is an error. The name serves only the
// message: a number under deviceId gives "cannot unmarshal number into field deviceId of type
// string".
Result<std::string> stringField(const OrderedJson& value, const char* name) {
  if (value.is_null()) return std::string();
  if (!value.is_string()) return Failf("cannot unmarshal {} into field {} of type string", value.type_name(), name);
  return value.get<std::string>();
}

}  // namespace

// Each call makes a new 2048-bit RSA pair, so two enrollments send different keys. Only the public
// half is returned; the pair itself is freed on return.
Result<std::string> GeneratePublicKeyPEM() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  if (!key) return Failf("failed to generate RSA key: {}", opensslError());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
    return Failf("failed to marshal public key: {}", opensslError());
  }
  // The pointer refers to the BIO's own buffer, which has no terminating zero. The text is
  // therefore copied by length, before the BIO is freed on return.
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  if (len <= 0 || data == nullptr) return Fail("failed to marshal public key: empty PEM output");
  return std::string(data, static_cast<size_t>(len));
}

OrderedJson HardwareFingerprintJson(const HardwareFingerprint& fp) {
  OrderedJson j = OrderedJson::object();
  j["instance_id"] = fp.InstanceID;
  j["machine_guid"] = fp.MachineGUID;
  j["motherboard_sn"] = fp.MotherboardSN;
  j["bios_serial"] = fp.BIOSSerial;
  j["cpu_id"] = fp.CPUID;
  j["entra_device_id"] = fp.EntraDeviceID;
  j["entra_tenant_id"] = fp.EntraTenantID;
  return j;
}

OrderedJson EnrollmentRequestJson(const EnrollmentRequest& request) {
  OrderedJson j = OrderedJson::object();
  j["enrollment_token"] = request.EnrollmentToken;
  // An empty instance ID leaves the key out here, while the fingerprint object writes all its
  // keys, empty or not.
  if (!request.InstanceID.empty()) j["instance_id"] = request.InstanceID;
  j["public_key"] = request.PublicKey;
  j["hostname"] = request.Hostname;
  OrderedJson info = OrderedJson::object();
  info["architecture"] = request.Info.Architecture;
  info["os"] = request.Info.OS;
  info["version"] = request.Info.Version;
  j["device_info"] = std::move(info);
  if (request.HardwareFingerprint) j["hardware_fingerprint"] = HardwareFingerprintJson(*request.HardwareFingerprint);
  return j;
}

// Checks shape and types only. A null body or missing keys give empty fields without an error;
// RegisterDevice then rejects an answer that lacks the ID or secret.
Result<EnrollmentResponse> ParseEnrollmentResponse(std::string_view body) {
  auto parsed = ParseOrderedJson(body);
  if (!parsed) return std::unexpected(parsed.error());
  const OrderedJson& doc = *parsed;
  EnrollmentResponse out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Failf("cannot unmarshal {} into the enrollment response object", doc.type_name());
  // Keys in document order; a later key that matches the same field wins.
  for (const auto& [key, value] : doc.items()) {
    // Keys match without regard to case, so "DeviceID" and "deviceId" fill the same field. Unknown
    // keys are skipped before their type is looked at, so the server can add some freely.
    std::string lower = ToLower(key);
    std::string* field = nullptr;
    const char* name = nullptr;
    if (lower == "deviceid") {
      field = &out.DeviceID;
      name = "deviceId";
    } else if (lower == "devicesecret") {
      field = &out.DeviceSecret;
      name = "deviceSecret";
    } else if (lower == "tenantuuid") {
      field = &out.TenantUuid;
      name = "tenantUuid";
    } else {
      continue;
    }
    auto text = stringField(value, name);
    if (!text) return std::unexpected(text.error());
    // A null never erases an earlier value: "deviceId": "a" followed by "DeviceID": null keeps
    // "a", while a following "b" would replace it.
    if (!value.is_null()) *field = std::move(*text);
  }
  return out;
}

Result<EnrollmentResponse> RegisterDevice(ostra::StopToken ctx, const config::Config& config) {
  return RegisterDevice(std::move(ctx), config, EnrollmentOptions{});
}

Result<EnrollmentResponse> RegisterDevice(ostra::StopToken ctx, const config::Config& config,
                                          const EnrollmentOptions& options) {
  if (config.CloudService.EnrollmentToken.empty()) return Fail("enrollment token is required");

  auto pem = GeneratePublicKeyPEM();
  if (!pem) return std::unexpected(pem.error());

  auto host = platform::Hostname();
  std::string hostname = host ? *host : "unknown";

  EnrollmentRequest request;
  request.EnrollmentToken = config.CloudService.EnrollmentToken;
  request.InstanceID = config.Agent.InstanceID;
  request.PublicKey = std::move(*pem);
  request.Hostname = std::move(hostname);
  request.Info = DeviceInfo{platform::BuildArchitecture(), "darwin", "darwin"};

  HardwareFingerprint fp = GetHardwareFingerprint(config.Agent.InstanceID, kProbeTimeout,
                                                  options.tools ? *options.tools : *platform::DefaultSystemTools());
  logger::Info("Hardware fingerprint collected - Instance ID: {}, Machine GUID: {}, Entra Device ID: {}", fp.InstanceID,
               fp.MachineGUID, fp.EntraDeviceID);
  request.HardwareFingerprint = std::move(fp);

  const std::string& base =
      config.CloudService.BaseURL.empty() ? config.CloudService.Endpoint : config.CloudService.BaseURL;
  std::string url = base + kRegisterPath;
  // The request carries the enrollment token: never in clear text off this machine.
  if (auto st = CheckCredentialTransport(url); !st) return FailWrap("failed to send enrollment request", st.error());
  std::string body = WriteJson(EnrollmentRequestJson(request));

  http::ProxySetting proxy = ProxySettingOf(config);
  if (proxy.Set()) {
    logger::Info("Enrollment uses the proxy setting {} ({})", http::RedactProxyValue(proxy.value), proxy.source);
  }
  auto answer = postJSON(ctx, url, body, options, std::move(proxy));
  if (!answer) return std::unexpected(answer.error());

  if (answer->status == 200) {
    auto parsed = ParseEnrollmentResponse(answer->body);
    if (!parsed) return FailWrap("failed to parse enrollment response", parsed.error());
    if (parsed->DeviceID.empty() || parsed->DeviceSecret.empty()) {
      return Fail("invalid enrollment response: missing deviceId or deviceSecret");
    }
    logger::Info("Device enrolled successfully. Device ID: {}", parsed->DeviceID);
    return std::move(*parsed);
  }
  // The body is the server's own text: a bounded excerpt is enough to diagnose.
  constexpr size_t kMaxErrorBody = 512;
  std::string excerpt = answer->body.substr(0, kMaxErrorBody);
  if (answer->body.size() > kMaxErrorBody) {
    while (!excerpt.empty() && (static_cast<unsigned char>(excerpt.back()) & 0xC0) == 0x80) excerpt.pop_back();
    if (!excerpt.empty() && static_cast<unsigned char>(excerpt.back()) >= 0xC0) excerpt.pop_back();
    excerpt += fmt::format("... ({} bytes)", answer->body.size());
  }
  return Failf("enrollment failed with status {}: {}", answer->status, excerpt);
}

}  // namespace ostra::client
