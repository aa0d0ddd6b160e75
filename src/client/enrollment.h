#pragma once

// Device enrollment: exchanges the tenant enrollment token for the device's own
// credentials in one HTTPS POST to "<base>/api/device-agent/register".

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "client/hardware_fingerprint.h"
#include "common/error.h"
#include "common/json.h"
#include "common/stop_token.h"
#include "config/config.h"
#include "platform/tools.h"

namespace ostra::client {

struct DeviceInfo {
  std::string Architecture;  // architecture
  std::string OS;            // os
  std::string Version;       // version
};

struct EnrollmentRequest {
  std::string EnrollmentToken;                                     // enrollment_token
  std::string InstanceID;                                          // instance_id, omitted when empty
  std::string PublicKey;                                           // public_key (PEM)
  std::string Hostname;                                            // hostname
  DeviceInfo Info;                                                 // device_info
  std::optional<client::HardwareFingerprint> HardwareFingerprint;  // hardware_fingerprint, omitted when absent
};

struct EnrollmentResponse {
  std::string DeviceID;      // deviceId
  std::string DeviceSecret;  // deviceSecret (a credential: never logged)
  std::string TenantUuid;    // tenantUuid
};

struct EnrollmentOptions {
  // Overall limit of the exchange: connection, TLS, headers and body.
  std::chrono::milliseconds timeout{30000};
  // Largest response body read; a larger one fails the enrollment.
  std::size_t max_response_bytes = std::size_t{1} << 20;
  // The tools the hardware fingerprint asks (ioreg, sysctl).
  platform::SystemToolsPtr tools = platform::DefaultSystemTools();
};

// Enrolls the device. `ctx` cancels the HTTP exchange. The caller stores the
// returned credentials. Honours SSL_CERT_FILE (a CA bundle) and always
// verifies the server's certificate and host name.
Result<EnrollmentResponse> RegisterDevice(ostra::StopToken ctx, const config::Config& config);
Result<EnrollmentResponse> RegisterDevice(ostra::StopToken ctx, const config::Config& config,
                                          const EnrollmentOptions& options);

// The request body as sent: keys in field order, compact.
OrderedJson EnrollmentRequestJson(const EnrollmentRequest& request);
OrderedJson HardwareFingerprintJson(const HardwareFingerprint& fingerprint);

// Reads a response body into the record: keys matched without regard to case,
// unknown keys ignored, null leaves a field empty, another type is an error.
Result<EnrollmentResponse> ParseEnrollmentResponse(std::string_view body);

// A new RSA-2048 public key as PEM SubjectPublicKeyInfo text ("PUBLIC KEY").
// Errors: "failed to generate RSA key: ..." / "failed to marshal public key: ...".
Result<std::string> GeneratePublicKeyPEM();

}  // namespace ostra::client
