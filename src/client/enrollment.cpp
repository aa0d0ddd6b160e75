#include "client/enrollment.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "common/text.h"
#include "logger/logger.h"
#include "platform/host.h"
#include "platform/metrics.h"

namespace ostra::client {
namespace {

constexpr const char* kRegisterPath = "/api/device-agent/register";

std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
  std::stop_token ctx;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > t->limit) {
    t->too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  t->body.append(data, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx.stop_requested() ? 1 : 0;
}

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// One POST. Errors carry the final message text.
Result<HttpAnswer> postJSON(std::stop_token ctx, const std::string& url, const std::string& json,
                            const EnrollmentOptions& options) {
  initCurlOnce();
  {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (!parsed) return Fail("failed to create request: out of memory");
    if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
      return Failf("failed to create request: parse {}: {}", Quote(url), curl_url_strerror(uc));
    }
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!easy || !multi) return Fail("failed to create request: cannot initialise the HTTP client");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), &curl_slist_free_all);
  if (!headers) return Fail("failed to create request: out of memory");

  Transfer transfer;
  transfer.limit = options.max_response_bytes;
  transfer.ctx = ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.get();
  bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, json.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (!ok) return Failf("failed to create request: unsupported URL {}", Quote(url));

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return Fail("failed to create request: cannot start the transfer");
  }
  // Cancellation wakes the poll below at once; the progress callback then
  // aborts the transfer (or the loop gives up before the next perform).
  std::stop_callback wake(ctx, [m = multi.get()] { curl_multi_wakeup(m); });
  CURLcode result = CURLE_OK;
  bool done = false;
  bool canceled = false;
  while (!done) {
    if (ctx.stop_requested()) {
      canceled = true;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (!done && running == 0) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (!done) curl_multi_poll(multi.get(), nullptr, 0, 200, nullptr);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi.get(), h);

  if (canceled || result == CURLE_ABORTED_BY_CALLBACK) {
    return Fail("failed to send enrollment request: context canceled");
  }
  if (transfer.too_large) return Fail("failed to read response: response too large");
  if (result != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    // A failure after the status line arrived (other than the overall time-out)
    // happened while reading the body.
    if (status != 0 && result != CURLE_OPERATION_TIMEDOUT) return Failf("failed to read response: {}", detail);
    return Failf("failed to send enrollment request: {}", detail);
  }
  return HttpAnswer{status, std::move(transfer.body)};
}

Result<std::string> stringField(const OrderedJson& value, const char* name) {
  if (value.is_null()) return std::string();
  if (!value.is_string()) return Failf("cannot unmarshal {} into field {} of type string", value.type_name(), name);
  return value.get<std::string>();
}

}  // namespace

Result<std::string> GeneratePublicKeyPEM() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  if (!key) return Failf("failed to generate RSA key: {}", opensslError());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
    return Failf("failed to marshal public key: {}", opensslError());
  }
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

Result<EnrollmentResponse> ParseEnrollmentResponse(std::string_view body) {
  auto parsed = ParseOrderedJson(body);
  if (!parsed) return std::unexpected(parsed.error());
  const OrderedJson& doc = *parsed;
  EnrollmentResponse out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Failf("cannot unmarshal {} into the enrollment response object", doc.type_name());
  // Keys in document order; a later key that matches the same field wins.
  for (const auto& [key, value] : doc.items()) {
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
    if (!value.is_null()) *field = std::move(*text);
  }
  return out;
}

Result<EnrollmentResponse> RegisterDevice(std::stop_token ctx, const config::Config& config) {
  return RegisterDevice(std::move(ctx), config, EnrollmentOptions{});
}

Result<EnrollmentResponse> RegisterDevice(std::stop_token ctx, const config::Config& config,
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

  HardwareFingerprint fp = GetHardwareFingerprint(config.Agent.InstanceID);
  logger::Info("Hardware fingerprint collected - Instance ID: {}, Machine GUID: {}, Entra Device ID: {}",
               fp.InstanceID, fp.MachineGUID, fp.EntraDeviceID);
  request.HardwareFingerprint = std::move(fp);

  const std::string& base =
      config.CloudService.BaseURL.empty() ? config.CloudService.Endpoint : config.CloudService.BaseURL;
  std::string url = base + kRegisterPath;
  std::string body = WriteJson(EnrollmentRequestJson(request));

  auto answer = postJSON(ctx, url, body, options);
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
  return Failf("enrollment failed with status {}: {}", answer->status, answer->body);
}

}  // namespace ostra::client
