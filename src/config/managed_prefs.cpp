// The managed preferences: what an administrator pushes through a profile,
// read with `defaults` from the managed-preferences plist.

#include <chrono>
#include <string>

#include "common/process.h"
#include "common/text.h"
#include "config/config.h"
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

ManagedPrefs ReadManagedPrefs(platform::SystemTools& tools) {
  const std::string plist = naming::ManagedPrefsPath();
  ManagedPrefs p;
  p.BaseURL = readDefaultsKey(plist, "BaseURL", kDefaultsReadTimeout, tools);
  p.EnrollmentToken = readDefaultsKey(plist, "EnrollmentToken", kDefaultsReadTimeout, tools);
  p.UserUPNOverride = readDefaultsKey(plist, "UserUPNOverride", kDefaultsReadTimeout, tools);
  p.ProxyURL = readDefaultsKey(plist, "ProxyURL", kDefaultsReadTimeout, tools);
  return p;
}

void applyManagedPrefs(Config& config, platform::SystemTools& tools) {
  ManagedPrefs p = ReadManagedPrefs(tools);
  if (!p.BaseURL.empty()) config.CloudService.BaseURL = p.BaseURL;
  if (!p.EnrollmentToken.empty()) config.CloudService.EnrollmentToken = p.EnrollmentToken;
  if (!p.UserUPNOverride.empty()) config.Agent.UserUPNOverride = p.UserUPNOverride;
  // The file's value stays as it is (it is what a save writes back); only the
  // setting in effect changes.
  if (!p.ProxyURL.empty()) {
    config.CloudService.EffectiveProxyURL = p.ProxyURL;
    config.CloudService.ProxySource = "managed";
  }
}

}  // namespace ostra::config
