#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "platform/tools.h"

namespace ostra::config {

struct CloudServiceConfig {
  std::string BaseURL;          // base_url
  std::string EnrollmentToken;  // enrollment_token
  std::string DeviceSecret;     // device_secret
  std::string TenantUuid;       // tenant_uuid
  int64_t RetryAttempts = 0;    // retry_attempts
  int64_t RetryDelay = 0;       // retry_delay (seconds)
  std::string Endpoint;         // endpoint
  std::string APIKey;           // api_key
  int64_t PollInterval = 0;     // poll_interval (seconds)
  bool UseWebSocket = false;    // use_websocket
  std::string ProxyURL{};       // proxy_url: "http://[user:password@]host[:port]" or "system"; written only when set

  // Not part of the file: the proxy setting in effect (ProxyURL, replaced by
  // the managed preference, replaced by HTTPS_PROXY), where it came from
  // ("config", "managed", "env"; empty when none is set) and the NO_PROXY list.
  std::string EffectiveProxyURL{};
  std::string ProxySource{};
  std::string NoProxy{};

  bool operator==(const CloudServiceConfig&) const = default;
};

struct AgentConfig {
  std::string DeviceID;           // device_id
  std::string InstanceID;         // instance_id
  int64_t HeartbeatRate = 0;      // heartbeat_rate (seconds)
  int64_t UserCheckInterval = 0;  // user_check_interval (seconds)
  std::string LogLevel;           // log_level
  std::string WorkDir;            // work_dir
  std::string UserUPNOverride;    // user_upn_override

  bool operator==(const AgentConfig&) const = default;
};

struct SecurityConfig {
  bool AllowRegistryWrite = false;        // allow_registry_write
  bool AllowScripts = false;              // allow_scripts
  std::vector<std::string> AllowedPaths;  // allowed_paths
  int64_t RateLimitRPS = 0;               // rate_limit_rps

  bool operator==(const SecurityConfig&) const = default;
};

// The configuration record. A default-constructed Config is the all-empty
// record that a file is read into; GetDefaultConfig() gives the defaults.
struct Config {
  CloudServiceConfig CloudService;  // cloud_service
  AgentConfig Agent;                // agent
  SecurityConfig Security;          // security

  bool operator==(const Config&) const = default;
};

using ConfigPtr = std::shared_ptr<Config>;

// The default base URL of the cloud service.
extern const char* const kDefaultBaseURL;

// File (or defaults when it does not exist), then managed preferences, then
// environment. An empty path means DefaultConfigPath(). A successful file load
// becomes the remembered record, which is the same object that is returned.
Result<ConfigPtr> LoadConfig(const std::string& path);
// The same, with the managed preferences read through `tools`.
Result<ConfigPtr> LoadConfigWith(const std::string& path, platform::SystemTools& tools);
// The remembered record if there is one, else a new record with the defaults.
ConfigPtr GetDefaultConfig();
// The group that may read the configuration file (mode 0640) when it exists;
// otherwise the file is 0600.
inline constexpr const char* kConfigFileGroup = "admin";
// Writes the file readable by kConfigFileGroup.
Status SaveConfig(const Config& config, const std::string& path);
// The same with the group named by the caller (the modes that write the file
// take it as a collaborator, so tests can name a group of their own).
Status SaveConfigForGroup(const Config& config, const std::string& path, const std::string& group_name);

// Longest time one `defaults read` may take before it counts as not set.
inline constexpr int kDefaultsReadTimeoutSeconds = 10;
inline constexpr std::chrono::seconds kDefaultsReadTimeout{kDefaultsReadTimeoutSeconds};

// The managed preferences of the keys that have one (config/keys.h), each
// trimmed; empty when not set.
struct ManagedPrefs {
  std::vector<std::pair<std::string, std::string>> values;  // managed key, value; in table order
  // The value of managed key `key` ("BaseURL"); empty when not set.
  std::string Get(std::string_view key) const;
  // Whether any of them is set.
  bool Any() const;
};
// The tools default to the real ones (tests answer `defaults` in-process).
ManagedPrefs ReadManagedPrefs(const std::string& plist_path, std::chrono::milliseconds timeout = kDefaultsReadTimeout,
                              platform::SystemTools& tools = *platform::DefaultSystemTools());
// The same from the product's own managed-preferences plist.
ManagedPrefs ReadManagedPrefs(platform::SystemTools& tools = *platform::DefaultSystemTools());
std::string readDefaultsKey(const std::string& plist_path, const std::string& key,
                            std::chrono::milliseconds timeout = kDefaultsReadTimeout,
                            platform::SystemTools& tools = *platform::DefaultSystemTools());
// Sets every text key that has a managed preference from it when it is set
// (for the proxy, only the setting in effect: the file's value stays).
void applyManagedPrefs(Config& config, platform::SystemTools& tools = *platform::DefaultSystemTools());
void applyManagedPrefs(Config& config, const ManagedPrefs& prefs);
// Sets every text key that has an environment variable from it when it is set
// and not empty (for the proxy, only the setting in effect), and the NO_PROXY
// list.
void applyEnvOverrides(Config& config);
std::string getEnvOrDefault(const char* name, const std::string& fallback);
// The NO_PROXY variables applyEnvOverrides reads, in the order they win (a
// later one over an earlier one, as curl reads them). The proxy's own are in
// the key table (config/keys.h).
inline constexpr const char* kNoProxyEnvironmentVariables[] = {"NO_PROXY", "no_proxy"};
// The proxy variables of the environment (HTTPS_PROXY, https_proxy and the
// http/all ones other programs read) whose value carries credentials
// ("user:password@"): no child the program starts gets them.
std::vector<std::string> ProxyVariablesWithCredentials();

std::string DefaultConfigPath();
std::string DefaultWorkDir();

// Test hook: forget the remembered record.
void ResetRememberedConfigForTest();

// Largest configuration file that LoadConfig reads (1 MiB).
inline constexpr int64_t kMaxConfigFileSize = 1 << 20;

// Parses configuration file bytes into a new all-empty record (no overrides).
// Errors carry the parser's message without the "failed to parse" prefix.
Result<Config> ParseConfigYAML(const std::string& bytes);
// The YAML text that SaveConfig writes for `config`.
Result<std::string> MarshalConfigYAML(const Config& config);

}  // namespace ostra::config
