#include "config/keys.h"

#include <algorithm>
#include <array>
#include <utility>

namespace ostra::config {

namespace {

// Overridable rows come first, in the order --doctor lists them (and the
// managed preferences are read).
const std::array kKeys = {
    ConfigKey{.name = "cloud_service.base_url",
              .managed_pref = "BaseURL",
              .env = {"BASE_URL"},
              .text = [](Config& c) { return &c.CloudService.BaseURL; }},
    ConfigKey{.name = "cloud_service.endpoint",
              .env = {"CLOUD_ENDPOINT"},
              .text = [](Config& c) { return &c.CloudService.Endpoint; }},
    ConfigKey{.name = "cloud_service.enrollment_token",
              .managed_pref = "EnrollmentToken",
              .env = {"ENROLLMENT_TOKEN"},
              .secret = true,
              .text = [](Config& c) { return &c.CloudService.EnrollmentToken; }},
    ConfigKey{.name = "cloud_service.device_secret",
              .env = {"DEVICE_SECRET"},
              .secret = true,
              .text = [](Config& c) { return &c.CloudService.DeviceSecret; }},
    ConfigKey{.name = "cloud_service.tenant_uuid",
              .env = {"TENANT_UUID"},
              .text = [](Config& c) { return &c.CloudService.TenantUuid; }},
    ConfigKey{.name = "cloud_service.api_key",
              .env = {"CLOUD_API_KEY"},
              .secret = true,
              .has_effect = false,
              .text = [](Config& c) { return &c.CloudService.APIKey; }},
    ConfigKey{
        .name = "agent.device_id", .env = {"DEVICE_AGENT_ID"}, .text = [](Config& c) { return &c.Agent.DeviceID; }},
    ConfigKey{.name = "agent.instance_id", .text = [](Config& c) { return &c.Agent.InstanceID; }},
    ConfigKey{.name = "agent.user_upn_override",
              .managed_pref = "UserUPNOverride",
              .env = {"USER_UPN_OVERRIDE"},
              .text = [](Config& c) { return &c.Agent.UserUPNOverride; }},
    ConfigKey{.name = "agent.log_level", .text = [](Config& c) { return &c.Agent.LogLevel; }},
    // The managed preference and the environment change only the setting in
    // effect; the file keeps (and a save writes) its own. NO_PROXY is no key
    // of the file: the loader reads it beside this one.
    ConfigKey{.name = "cloud_service.proxy_url",
              .managed_pref = "ProxyURL",
              .env = {"HTTPS_PROXY", "https_proxy"},
              .url_credentials = true,
              .text = [](Config& c) { return &c.CloudService.ProxyURL; },
              .in_effect =
                  [](Config& c) {
                    return ValueInEffect{&c.CloudService.EffectiveProxyURL, &c.CloudService.ProxySource};
                  }},
    ConfigKey{.name = "agent.work_dir", .has_effect = false, .text = [](Config& c) { return &c.Agent.WorkDir; }},
    ConfigKey{.name = "cloud_service.retry_attempts", .has_effect = false},
    ConfigKey{.name = "cloud_service.retry_delay"},
    ConfigKey{.name = "cloud_service.poll_interval", .has_effect = false},
    ConfigKey{.name = "cloud_service.use_websocket", .has_effect = false},
    ConfigKey{.name = "agent.heartbeat_rate", .has_effect = false},
    ConfigKey{.name = "agent.user_check_interval"},
    ConfigKey{.name = "security.allow_registry_write", .has_effect = false},
    ConfigKey{.name = "security.allow_scripts"},
    ConfigKey{.name = "security.allowed_paths", .has_effect = false},
    ConfigKey{.name = "security.rate_limit_rps"},
};

}  // namespace

bool ConfigKey::Overridable() const {
  return !managed_pref.empty() || std::any_of(env.begin(), env.end(), [](std::string_view e) { return !e.empty(); });
}

std::span<const ConfigKey> ConfigKeys() { return kKeys; }

const ConfigKey* FindConfigKey(std::string_view name) {
  for (const ConfigKey& k : kKeys) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

std::string& ValueOf(const ConfigKey& key, Config& config) {
  return key.in_effect != nullptr ? *key.in_effect(config).value : *key.text(config);
}

void SetFromElsewhere(const ConfigKey& key, Config& config, std::string value, std::string_view source) {
  if (key.in_effect == nullptr) {
    *key.text(config) = std::move(value);
    return;
  }
  const ValueInEffect target = key.in_effect(config);
  *target.value = std::move(value);
  *target.source = source;
}

std::vector<std::string> SecretEnvironmentVariables() {
  std::vector<std::string> out;
  for (const ConfigKey& k : kKeys) {
    if (!k.secret) continue;
    for (std::string_view name : k.env) {
      if (!name.empty()) out.emplace_back(name);
    }
  }
  return out;
}

std::vector<std::string> WithheldEnvironmentVariables() {
  std::vector<std::string> out = SecretEnvironmentVariables();
  for (std::string& name : ProxyVariablesWithCredentials()) out.push_back(std::move(name));
  return out;
}

}  // namespace ostra::config
