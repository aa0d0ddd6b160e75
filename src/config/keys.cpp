#include "config/keys.h"

#include <array>

namespace ostra::config {

namespace {

// Overridable rows come first, in the order --doctor lists them.
const std::array kKeys = {
    ConfigKey{"cloud_service.base_url", "BaseURL", "BASE_URL", false, true,
              [](Config& c) { return &c.CloudService.BaseURL; }},
    ConfigKey{"cloud_service.endpoint", "", "CLOUD_ENDPOINT", false, true,
              [](Config& c) { return &c.CloudService.Endpoint; }},
    ConfigKey{"cloud_service.enrollment_token", "EnrollmentToken", "ENROLLMENT_TOKEN", true, true,
              [](Config& c) { return &c.CloudService.EnrollmentToken; }},
    ConfigKey{"cloud_service.device_secret", "", "DEVICE_SECRET", true, true,
              [](Config& c) { return &c.CloudService.DeviceSecret; }},
    ConfigKey{"cloud_service.tenant_uuid", "", "TENANT_UUID", false, true,
              [](Config& c) { return &c.CloudService.TenantUuid; }},
    ConfigKey{"cloud_service.api_key", "", "CLOUD_API_KEY", true, false,
              [](Config& c) { return &c.CloudService.APIKey; }},
    ConfigKey{"agent.device_id", "", "DEVICE_AGENT_ID", false, true, [](Config& c) { return &c.Agent.DeviceID; }},
    ConfigKey{"agent.instance_id", "", "", false, true, [](Config& c) { return &c.Agent.InstanceID; }},
    ConfigKey{"agent.user_upn_override", "UserUPNOverride", "USER_UPN_OVERRIDE", false, true,
              [](Config& c) { return &c.Agent.UserUPNOverride; }},
    ConfigKey{"agent.log_level", "", "", false, true, [](Config& c) { return &c.Agent.LogLevel; }},
    ConfigKey{"agent.work_dir", "", "", false, false, [](Config& c) { return &c.Agent.WorkDir; }},
    ConfigKey{"cloud_service.retry_attempts", "", "", false, false},
    ConfigKey{"cloud_service.retry_delay", "", "", false, true},
    ConfigKey{"cloud_service.poll_interval", "", "", false, false},
    ConfigKey{"cloud_service.use_websocket", "", "", false, false},
    ConfigKey{"agent.heartbeat_rate", "", "", false, false},
    ConfigKey{"agent.user_check_interval", "", "", false, true},
    ConfigKey{"security.allow_registry_write", "", "", false, false},
    ConfigKey{"security.allow_scripts", "", "", false, true},
    ConfigKey{"security.allowed_paths", "", "", false, false},
    ConfigKey{"security.rate_limit_rps", "", "", false, true},
};

}  // namespace

std::span<const ConfigKey> ConfigKeys() { return kKeys; }

const ConfigKey* FindConfigKey(std::string_view name) {
  for (const ConfigKey& k : kKeys) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

std::vector<std::string> SecretEnvironmentVariables() {
  std::vector<std::string> out;
  for (const ConfigKey& k : kKeys) {
    if (k.secret && !k.env.empty()) out.emplace_back(k.env);
  }
  return out;
}

}  // namespace ostra::config
