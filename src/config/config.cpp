#include "config/config.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>

#include "common/atomic_file.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/process.h"
#include "common/scope_guard.h"
#include "common/text.h"
#include "config/keys.h"
#include "naming/naming.h"
#include "platform/host.h"

namespace ostra::config {

const char* const kDefaultBaseURL = "https://cloud.ostra.example";

namespace {

// The remembered record: set by every successful file load, never cleared
// (except by the test hook). Never destroyed, like the record it holds.
ConfigPtr& Remembered() {
  static ConfigPtr* remembered = new ConfigPtr;
  return *remembered;
}

// ---- reading ----

// The file's bytes; nullopt when it does not exist.
Result<std::optional<std::string>> ReadConfigFile(const std::string& path) {
  // O_NONBLOCK: a FIFO at the path must not block the open; it has no effect
  // on a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return std::optional<std::string>();
    return std::unexpected(PathError("open", path, err));
  }
  ScopeGuard closer([fd] { ::close(fd); });

  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(PathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(PathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Failf("read {}: not a regular file", path);
  if (st.st_size > kMaxConfigFileSize) {
    return Failf("read {}: file too large ({} bytes, limit {})", path, static_cast<int64_t>(st.st_size),
                 kMaxConfigFileSize);
  }

  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(data.size()) > kMaxConfigFileSize) {
      return Failf("read {}: file too large (limit {} bytes)", path, kMaxConfigFileSize);
    }
  }
  return std::optional<std::string>(std::move(data));
}

// ---- YAML decoding ----

// A key's value, or an undefined node when the key is absent. Const access
// never inserts into the mapping.
YAML::Node Field(const YAML::Node& section, const char* key) { return section[key]; }

bool Absent(const YAML::Node& v) { return !v.IsDefined() || v.IsNull(); }

void Get(const YAML::Node& section, const char* key, std::string& out) {
  const YAML::Node v = Field(section, key);
  if (Absent(v)) return;
  out = v.as<std::string>();
}

void Get(const YAML::Node& section, const char* key, int64_t& out) {
  const YAML::Node v = Field(section, key);
  if (Absent(v)) return;
  out = v.as<int64_t>();
}

void Get(const YAML::Node& section, const char* key, bool& out) {
  const YAML::Node v = Field(section, key);
  if (Absent(v)) return;
  out = v.as<bool>();
}

void Get(const YAML::Node& section, const char* key, std::vector<std::string>& out) {
  const YAML::Node v = Field(section, key);
  if (Absent(v)) return;
  if (!v.IsSequence()) throw YAML::TypedBadConversion<std::vector<std::string>>(v.Mark());
  std::vector<std::string> items;
  for (const YAML::Node& item : v) {
    items.push_back(item.IsNull() ? std::string() : item.as<std::string>());
  }
  out = std::move(items);
}

std::string MarkText(const YAML::Mark& m) {
  if (m.is_null()) return "";
  return fmt::format("line {}, column {}: ", m.line + 1, m.column + 1);
}

// The section's node when it is present and a mapping; an error when it is
// present but something else.
Result<std::optional<YAML::Node>> Section(const YAML::Node& root, const char* name) {
  const YAML::Node v = Field(root, name);
  if (Absent(v)) return std::optional<YAML::Node>();
  if (!v.IsMap()) return Failf("{}section {} is not a mapping", MarkText(v.Mark()), name);
  return std::optional<YAML::Node>(v);
}

// ---- YAML encoding ----

// The emitter replaces bytes that are not UTF-8, so such a value would come
// back changed from the saved file; saving refuses it instead (the file on
// disk stays as it was).
void RequireUtf8(const char* key, const std::string& v) {
  if (SanitizeUtf8(v) != v) throw std::runtime_error(fmt::format("{} is not valid UTF-8", key));
}
void Put(YAML::Emitter& e, const char* key, const std::string& v) {
  RequireUtf8(key, v);
  e << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << v;
}
void Put(YAML::Emitter& e, const char* key, int64_t v) {
  e << YAML::Key << key << YAML::Value << static_cast<long long>(v);
}
void Put(YAML::Emitter& e, const char* key, bool v) { e << YAML::Key << key << YAML::Value << v; }
// A list is written in block style, each item double-quoted; an empty one as [].
void Put(YAML::Emitter& e, const char* key, const std::vector<std::string>& v) {
  e << YAML::Key << key << YAML::Value;
  if (v.empty()) {
    e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    return;
  }
  e << YAML::BeginSeq;
  for (const auto& item : v) {
    RequireUtf8(key, item);
    e << YAML::DoubleQuoted << item;
  }
  e << YAML::EndSeq;
}

// ---- the file's layout ----

// Each section is one list of its keys in file order, read by the decoder and
// the encoder alike.
template <typename Record, typename T>
struct Key {
  const char* name;
  T Record::*member;
};

template <typename Record, typename T>
constexpr Key<Record, T> key(const char* name, T Record::*member) {
  return {name, member};
}

constexpr auto kCloudServiceKeys = std::make_tuple(
    key("base_url", &CloudServiceConfig::BaseURL), key("enrollment_token", &CloudServiceConfig::EnrollmentToken),
    key("device_secret", &CloudServiceConfig::DeviceSecret), key("tenant_uuid", &CloudServiceConfig::TenantUuid),
    key("retry_attempts", &CloudServiceConfig::RetryAttempts), key("retry_delay", &CloudServiceConfig::RetryDelay),
    key("endpoint", &CloudServiceConfig::Endpoint), key("api_key", &CloudServiceConfig::APIKey),
    key("poll_interval", &CloudServiceConfig::PollInterval), key("use_websocket", &CloudServiceConfig::UseWebSocket));

constexpr auto kAgentKeys = std::make_tuple(
    key("device_id", &AgentConfig::DeviceID), key("instance_id", &AgentConfig::InstanceID),
    key("heartbeat_rate", &AgentConfig::HeartbeatRate), key("user_check_interval", &AgentConfig::UserCheckInterval),
    key("log_level", &AgentConfig::LogLevel), key("work_dir", &AgentConfig::WorkDir),
    key("user_upn_override", &AgentConfig::UserUPNOverride));

constexpr auto kSecurityKeys = std::make_tuple(key("allow_registry_write", &SecurityConfig::AllowRegistryWrite),
                                               key("allow_scripts", &SecurityConfig::AllowScripts),
                                               key("allowed_paths", &SecurityConfig::AllowedPaths),
                                               key("rate_limit_rps", &SecurityConfig::RateLimitRPS));

// Reads section `name` of `root` into `out`; an absent section leaves it as it is.
template <typename Record, typename Keys>
Status GetSection(const YAML::Node& root, const char* name, Record& out, const Keys& keys) {
  auto section = Section(root, name);
  if (!section) return std::unexpected(section.error());
  if (!*section) return Ok();
  std::apply([&](const auto&... k) { (Get(**section, k.name, out.*k.member), ...); }, keys);
  return Ok();
}

template <typename Record, typename Keys>
void PutSection(YAML::Emitter& e, const char* name, const Record& in, const Keys& keys) {
  e << YAML::Key << name << YAML::Value << YAML::BeginMap;
  std::apply([&](const auto&... k) { (Put(e, k.name, in.*k.member), ...); }, keys);
  // Keys written only when set, so a file without them stays as it was.
  if constexpr (std::is_same_v<Record, CloudServiceConfig>) {
    if (!in.ProxyURL.empty()) Put(e, "proxy_url", in.ProxyURL);
  }
  e << YAML::EndMap;
}

// The proxy setting in effect starts from the file's own.
void resetProxyToFile(CloudServiceConfig& c) {
  c.EffectiveProxyURL = c.ProxyURL;
  c.ProxySource = c.ProxyURL.empty() ? "" : "config";
  c.NoProxy.clear();
}

}  // namespace

// ---- public ----

std::string DefaultConfigPath() { return naming::ConfigPath(); }
std::string DefaultWorkDir() { return naming::InstallDir(); }

std::string getEnvOrDefault(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v != '\0') return v;
  return fallback;
}

ConfigPtr GetDefaultConfig() {
  if (Remembered()) return Remembered();
  auto c = std::make_shared<Config>();
  c->CloudService.BaseURL = getEnvOrDefault("BASE_URL", kDefaultBaseURL);
  c->CloudService.EnrollmentToken = getEnvOrDefault("ENROLLMENT_TOKEN", "");
  c->CloudService.DeviceSecret = getEnvOrDefault("DEVICE_SECRET", "");
  c->CloudService.RetryAttempts = 3;
  c->CloudService.RetryDelay = 5;
  c->CloudService.Endpoint = getEnvOrDefault("CLOUD_ENDPOINT", "");
  c->CloudService.APIKey = getEnvOrDefault("CLOUD_API_KEY", "");
  c->CloudService.PollInterval = 30;
  c->CloudService.UseWebSocket = false;

  std::string host;
  if (auto h = platform::Hostname()) host = *h;
  c->Agent.DeviceID = getEnvOrDefault("DEVICE_AGENT_ID", host);
  c->Agent.HeartbeatRate = 60;
  c->Agent.UserCheckInterval = 60;
  c->Agent.LogLevel = "INFO";
  c->Agent.WorkDir = DefaultWorkDir();
  c->Agent.UserUPNOverride = getEnvOrDefault("USER_UPN_OVERRIDE", "");

  c->Security.AllowRegistryWrite = false;
  c->Security.AllowScripts = true;
  c->Security.AllowedPaths = {};
  c->Security.RateLimitRPS = 10;
  return c;
}

Result<Config> ParseConfigYAML(const std::string& bytes) {
  Config c;
  try {
    const YAML::Node root = YAML::Load(bytes);
    if (!root.IsDefined() || root.IsNull()) return c;
    if (!root.IsMap()) return Failf("{}the document is not a mapping", MarkText(root.Mark()));

    if (auto st = GetSection(root, "cloud_service", c.CloudService, kCloudServiceKeys); !st) {
      return std::unexpected(st.error());
    }
    if (auto section = Section(root, "cloud_service"); section && *section) {
      Get(**section, "proxy_url", c.CloudService.ProxyURL);
    }
    resetProxyToFile(c.CloudService);
    if (auto st = GetSection(root, "agent", c.Agent, kAgentKeys); !st) return std::unexpected(st.error());
    if (auto st = GetSection(root, "security", c.Security, kSecurityKeys); !st) return std::unexpected(st.error());
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return c;
}

Result<std::string> MarshalConfigYAML(const Config& c) {
  try {
    YAML::Emitter e;
    e.SetIndent(2);
    e.SetBoolFormat(YAML::TrueFalseBool);
    e << YAML::BeginMap;

    PutSection(e, "cloud_service", c.CloudService, kCloudServiceKeys);
    PutSection(e, "agent", c.Agent, kAgentKeys);
    PutSection(e, "security", c.Security, kSecurityKeys);

    e << YAML::EndMap;
    if (!e.good()) return Fail(e.GetLastError());
    std::string out(e.c_str(), e.size());
    out.push_back('\n');
    return out;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

void applyEnvOverrides(Config& config) {
  for (const ConfigKey& k : ConfigKeys()) {
    if (k.text == nullptr) continue;
    for (std::string_view name : k.env) {
      if (name.empty()) continue;
      const char* v = std::getenv(std::string(name).c_str());
      if (v != nullptr && *v != '\0') SetFromElsewhere(k, config, v, "env");
    }
  }
  for (const char* name : kNoProxyEnvironmentVariables) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') config.CloudService.NoProxy = v;
  }
}

std::vector<std::string> ProxyVariablesWithCredentials() {
  static const char* const kNames[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                       "http_proxy",  "ALL_PROXY",   "all_proxy"};
  std::vector<std::string> out;
  for (const char* name : kNames) {
    const char* v = std::getenv(name);
    if (v != nullptr && std::strchr(v, '@') != nullptr) out.emplace_back(name);
  }
  return out;
}

Result<ConfigPtr> LoadConfig(const std::string& path_in) {
  return LoadConfigWith(path_in, *platform::DefaultSystemTools());
}

Result<ConfigPtr> LoadConfigWith(const std::string& path_in, platform::SystemTools& tools) {
  const std::string path = path_in.empty() ? DefaultConfigPath() : path_in;
  auto bytes = ReadConfigFile(path);
  if (!bytes) return FailWrap("failed to read config file", bytes.error());
  if (!*bytes) {
    ConfigPtr c = GetDefaultConfig();
    resetProxyToFile(c->CloudService);
    applyManagedPrefs(*c, tools);
    applyEnvOverrides(*c);
    return c;
  }
  auto parsed = ParseConfigYAML(**bytes);
  if (!parsed) return FailWrap("failed to parse config file", parsed.error());
  auto c = std::make_shared<Config>(std::move(*parsed));
  applyManagedPrefs(*c, tools);
  applyEnvOverrides(*c);
  Remembered() = c;
  return c;
}

Status SaveConfigForGroup(const Config& config, const std::string& path_in, const std::string& group_name) {
  const std::string path = path_in.empty() ? DefaultConfigPath() : path_in;
  if (auto s = MakeDirs(DirOf(path), 0755); !s) return FailWrap("failed to create config directory", s.error());
  auto text = MarshalConfigYAML(config);
  if (!text) return FailWrap("failed to marshal config", text.error());
  if (auto s = WriteSecretFileAtomically(path, *text, group_name); !s) {
    return FailWrap("failed to write config file", s.error());
  }
  return Ok();
}

Status SaveConfig(const Config& config, const std::string& path) {
  return SaveConfigForGroup(config, path, kConfigFileGroup);
}

void ResetRememberedConfigForTest() { Remembered().reset(); }

}  // namespace ostra::config
