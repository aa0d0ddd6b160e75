// The managed preferences: what an administrator pushes through a profile,
// read with `defaults` from the managed-preferences plist.

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "common/process.h"
#include "common/text.h"
#include "config/config.h"
#include "config/keys.h"
#include "naming/naming.h"
#include "platform/tools.h"

namespace ostra::config {

std::string readDefaultsKey(const std::string& plist_path, const std::string& key, std::chrono::milliseconds timeout,
                            platform::SystemTools& tools) {
  platform::ToolLimits limits;
  // A hung tool must not hold up start-up for ever.
  limits.timeout = timeout;
  limits.max_output_bytes = kMaxChildOutput;
  ProcessResult r = tools.Defaults({"read", plist_path, key}, limits);
  if (!r.Success()) return "";
  return TrimSpace(r.out);
}

std::string ManagedPrefs::Get(std::string_view key) const {
  for (const auto& [k, v] : values) {
    if (k == key) return v;
  }
  return "";
}

bool ManagedPrefs::Any() const {
  return std::any_of(values.begin(), values.end(), [](const auto& kv) { return !kv.second.empty(); });
}

ManagedPrefs ReadManagedPrefs(const std::string& plist_path, std::chrono::milliseconds timeout,
                              platform::SystemTools& tools) {
  ManagedPrefs p;
  for (const ConfigKey& k : ConfigKeys()) {
    if (k.managed_pref.empty()) continue;
    const std::string key(k.managed_pref);
    p.values.emplace_back(key, readDefaultsKey(plist_path, key, timeout, tools));
  }
  return p;
}

ManagedPrefs ReadManagedPrefs(platform::SystemTools& tools) {
  return ReadManagedPrefs(naming::ManagedPrefsPath(), kDefaultsReadTimeout, tools);
}

void applyManagedPrefs(Config& config, const ManagedPrefs& prefs) {
  for (const ConfigKey& k : ConfigKeys()) {
    if (k.managed_pref.empty() || k.text == nullptr) continue;
    // For the proxy the file's value stays as it is (it is what a save writes
    // back); only the setting in effect changes.
    std::string v = prefs.Get(k.managed_pref);
    if (!v.empty()) SetFromElsewhere(k, config, std::move(v), "managed");
  }
}

void applyManagedPrefs(Config& config, platform::SystemTools& tools) {
  applyManagedPrefs(config, ReadManagedPrefs(tools));
}

}  // namespace ostra::config
