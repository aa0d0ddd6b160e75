// The managed preferences: what an administrator pushes through a profile,
// read with `defaults` from the managed-preferences plist.

#include <algorithm>
#include <chrono>
#include <string>

#include "common/process.h"
#include "common/text.h"
#include "config/config.h"
#include "config/keys.h"
#include "naming/naming.h"

namespace ostra::config {

std::string readDefaultsKey(const std::string& plist_path, const std::string& key, std::chrono::milliseconds timeout) {
  ProcessOptions opts;
  opts.argv = {"defaults", "read", plist_path, key};
  // A hung tool must not hold up start-up for ever.
  opts.timeout = timeout;
  opts.max_output_bytes = kMaxChildOutput;
  ProcessResult r = RunProcess(opts);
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

ManagedPrefs ReadManagedPrefs(const std::string& plist_path, std::chrono::milliseconds timeout) {
  ManagedPrefs p;
  for (const ConfigKey& k : ConfigKeys()) {
    if (k.managed_pref.empty()) continue;
    const std::string key(k.managed_pref);
    p.values.emplace_back(key, readDefaultsKey(plist_path, key, timeout));
  }
  return p;
}

ManagedPrefs ReadManagedPrefs() { return ReadManagedPrefs(naming::ManagedPrefsPath()); }

void applyManagedPrefs(Config& config, const ManagedPrefs& prefs) {
  for (const ConfigKey& k : ConfigKeys()) {
    if (k.managed_pref.empty() || k.text == nullptr) continue;
    std::string v = prefs.Get(k.managed_pref);
    if (!v.empty()) *k.text(config) = std::move(v);
  }
}

void applyManagedPrefs(Config& config) { applyManagedPrefs(config, ReadManagedPrefs()); }

}  // namespace ostra::config
