// The YAML configuration loader: any file bytes load or fail cleanly, and a
// loaded record saved and loaded again is the same record (what the agent
// writes back after giving itself an instance identifier loses nothing). The
// only record that is not saved is one holding text that is not UTF-8.

#include "config/config.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "fuzz_support.h"

using namespace ostra;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  return 0;
}

namespace {

// The keys whose text is not valid UTF-8: saving refuses such a record with
// "<key> is not valid UTF-8", since the file could not give the text back.
std::vector<std::string> KeysWithoutUtf8(const config::Config& c) {
  const std::pair<const char*, const std::string*> texts[] = {
      {"base_url", &c.CloudService.BaseURL},
      {"enrollment_token", &c.CloudService.EnrollmentToken},
      {"device_secret", &c.CloudService.DeviceSecret},
      {"tenant_uuid", &c.CloudService.TenantUuid},
      {"endpoint", &c.CloudService.Endpoint},
      {"api_key", &c.CloudService.APIKey},
      {"device_id", &c.Agent.DeviceID},
      {"instance_id", &c.Agent.InstanceID},
      {"log_level", &c.Agent.LogLevel},
      {"work_dir", &c.Agent.WorkDir},
      {"user_upn_override", &c.Agent.UserUPNOverride},
  };
  std::vector<std::string> keys;
  for (const auto& [key, text] : texts) {
    if (SanitizeUtf8(*text) != *text) keys.emplace_back(key);
  }
  for (const auto& path : c.Security.AllowedPaths) {
    if (SanitizeUtf8(path) != path) keys.emplace_back("allowed_paths");
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto loaded = config::ParseConfigYAML(input);
  if (!loaded) return 0;
  auto saved = config::MarshalConfigYAML(*loaded);
  const std::vector<std::string> refused = KeysWithoutUtf8(*loaded);
  if (!saved) {
    // The one refusal there is, naming one of the keys at fault.
    const std::string& why = saved.error().message;
    const bool documented = std::any_of(refused.begin(), refused.end(),
                                        [&](const std::string& key) { return why == key + " is not valid UTF-8"; });
    fuzz::Require(documented, "saving failed other than by refusing text that is not UTF-8");
    return 0;
  }
  fuzz::Require(refused.empty(), "text that is not UTF-8 was saved");
  auto reloaded = config::ParseConfigYAML(*saved);
  fuzz::Require(reloaded.has_value(), "saved configuration does not load");
  fuzz::Require(*reloaded == *loaded, "saved configuration loads as a different record");
  return 0;
}
