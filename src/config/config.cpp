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

#include "common/json.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/text.h"
#include "config/atomic_file.h"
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

std::string& ConfigGroupName() {
  static std::string* name = new std::string("admin");
  return *name;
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
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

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

void GetString(const YAML::Node& section, const char* key, std::string& out) {
  const YAML::Node v = Field(section, key);
  if (Absent(v)) return;
  out = v.as<std::string>();
}

void GetInt(const YAML::Node& section, const char* key, int64_t& out) {
  const YAML::Node v = Field(section, key);
  if (Absent(v)) return;
  out = v.as<int64_t>();
}

void GetBool(const YAML::Node& section, const char* key, bool& out) {
  const YAML::Node v = Field(section, key);
  if (Absent(v)) return;
  out = v.as<bool>();
}

void GetStringList(const YAML::Node& section, const char* key, std::vector<std::string>& out) {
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
void PutString(YAML::Emitter& e, const char* key, const std::string& v) {
  RequireUtf8(key, v);
  e << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << v;
}
void PutInt(YAML::Emitter& e, const char* key, int64_t v) {
  e << YAML::Key << key << YAML::Value << static_cast<long long>(v);
}
void PutBool(YAML::Emitter& e, const char* key, bool v) { e << YAML::Key << key << YAML::Value << v; }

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

    auto cloud = Section(root, "cloud_service");
    if (!cloud) return std::unexpected(cloud.error());
    if (*cloud) {
      const YAML::Node& s = **cloud;
      auto& cs = c.CloudService;
      GetString(s, "base_url", cs.BaseURL);
      GetString(s, "enrollment_token", cs.EnrollmentToken);
      GetString(s, "device_secret", cs.DeviceSecret);
      GetString(s, "tenant_uuid", cs.TenantUuid);
      GetInt(s, "retry_attempts", cs.RetryAttempts);
      GetInt(s, "retry_delay", cs.RetryDelay);
      GetString(s, "endpoint", cs.Endpoint);
      GetString(s, "api_key", cs.APIKey);
      GetInt(s, "poll_interval", cs.PollInterval);
      GetBool(s, "use_websocket", cs.UseWebSocket);
    }
    auto agent = Section(root, "agent");
    if (!agent) return std::unexpected(agent.error());
    if (*agent) {
      const YAML::Node& s = **agent;
      auto& a = c.Agent;
      GetString(s, "device_id", a.DeviceID);
      GetString(s, "instance_id", a.InstanceID);
      GetInt(s, "heartbeat_rate", a.HeartbeatRate);
      GetInt(s, "user_check_interval", a.UserCheckInterval);
      GetString(s, "log_level", a.LogLevel);
      GetString(s, "work_dir", a.WorkDir);
      GetString(s, "user_upn_override", a.UserUPNOverride);
    }
    auto security = Section(root, "security");
    if (!security) return std::unexpected(security.error());
    if (*security) {
      const YAML::Node& s = **security;
      auto& sec = c.Security;
      GetBool(s, "allow_registry_write", sec.AllowRegistryWrite);
      GetBool(s, "allow_scripts", sec.AllowScripts);
      GetStringList(s, "allowed_paths", sec.AllowedPaths);
      GetInt(s, "rate_limit_rps", sec.RateLimitRPS);
    }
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

    e << YAML::Key << "cloud_service" << YAML::Value << YAML::BeginMap;
    const auto& cs = c.CloudService;
    PutString(e, "base_url", cs.BaseURL);
    PutString(e, "enrollment_token", cs.EnrollmentToken);
    PutString(e, "device_secret", cs.DeviceSecret);
    PutString(e, "tenant_uuid", cs.TenantUuid);
    PutInt(e, "retry_attempts", cs.RetryAttempts);
    PutInt(e, "retry_delay", cs.RetryDelay);
    PutString(e, "endpoint", cs.Endpoint);
    PutString(e, "api_key", cs.APIKey);
    PutInt(e, "poll_interval", cs.PollInterval);
    PutBool(e, "use_websocket", cs.UseWebSocket);
    e << YAML::EndMap;

    e << YAML::Key << "agent" << YAML::Value << YAML::BeginMap;
    const auto& a = c.Agent;
    PutString(e, "device_id", a.DeviceID);
    PutString(e, "instance_id", a.InstanceID);
    PutInt(e, "heartbeat_rate", a.HeartbeatRate);
    PutInt(e, "user_check_interval", a.UserCheckInterval);
    PutString(e, "log_level", a.LogLevel);
    PutString(e, "work_dir", a.WorkDir);
    PutString(e, "user_upn_override", a.UserUPNOverride);
    e << YAML::EndMap;

    e << YAML::Key << "security" << YAML::Value << YAML::BeginMap;
    const auto& s = c.Security;
    PutBool(e, "allow_registry_write", s.AllowRegistryWrite);
    PutBool(e, "allow_scripts", s.AllowScripts);
    e << YAML::Key << "allowed_paths" << YAML::Value;
    if (s.AllowedPaths.empty()) {
      e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    } else {
      e << YAML::BeginSeq;
      for (const auto& p : s.AllowedPaths) {
        RequireUtf8("allowed_paths", p);
        e << YAML::DoubleQuoted << p;
      }
      e << YAML::EndSeq;
    }
    PutInt(e, "rate_limit_rps", s.RateLimitRPS);
    e << YAML::EndMap;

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
  auto set = [](const char* name, std::string& field) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') field = v;
  };
  set("BASE_URL", config.CloudService.BaseURL);
  set("ENROLLMENT_TOKEN", config.CloudService.EnrollmentToken);
  set("DEVICE_SECRET", config.CloudService.DeviceSecret);
  set("TENANT_UUID", config.CloudService.TenantUuid);
  set("DEVICE_AGENT_ID", config.Agent.DeviceID);
  set("USER_UPN_OVERRIDE", config.Agent.UserUPNOverride);
  set("CLOUD_ENDPOINT", config.CloudService.Endpoint);
  set("CLOUD_API_KEY", config.CloudService.APIKey);
}

Result<ConfigPtr> LoadConfig(const std::string& path_in) {
  const std::string path = path_in.empty() ? DefaultConfigPath() : path_in;
  auto bytes = ReadConfigFile(path);
  if (!bytes) return FailWrap("failed to read config file", bytes.error());
  if (!*bytes) {
    ConfigPtr c = GetDefaultConfig();
    applyManagedPrefs(*c);
    applyEnvOverrides(*c);
    return c;
  }
  auto parsed = ParseConfigYAML(**bytes);
  if (!parsed) return FailWrap("failed to parse config file", parsed.error());
  auto c = std::make_shared<Config>(std::move(*parsed));
  applyManagedPrefs(*c);
  applyEnvOverrides(*c);
  Remembered() = c;
  return c;
}

Status SaveConfig(const Config& config, const std::string& path_in) {
  const std::string path = path_in.empty() ? DefaultConfigPath() : path_in;
  if (auto s = MakeDirs(DirOf(path), 0755); !s) return FailWrap("failed to create config directory", s.error());
  auto text = MarshalConfigYAML(config);
  if (!text) return FailWrap("failed to marshal config", text.error());
  if (auto s = WriteSecretFileAtomically(path, *text, ConfigGroupName()); !s) {
    return FailWrap("failed to write config file", s.error());
  }
  return Ok();
}

void ResetRememberedConfigForTest() { Remembered().reset(); }

void SetConfigGroupForTest(const std::string& group_name) { ConfigGroupName() = group_name; }

}  // namespace ostra::config
