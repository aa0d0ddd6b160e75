// The managed preferences: what an administrator pushes through a profile,
// read with `defaults` from the managed-preferences plist.

#include <chrono>
#include <string>

#include "common/process.h"
#include "common/text.h"
#include "config/config.h"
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

ManagedPrefs ReadManagedPrefs() {
  const std::string plist = naming::ManagedPrefsPath();
  ManagedPrefs p;
  p.BaseURL = readDefaultsKey(plist, "BaseURL");
  p.EnrollmentToken = readDefaultsKey(plist, "EnrollmentToken");
  p.UserUPNOverride = readDefaultsKey(plist, "UserUPNOverride");
  p.ProxyURL = readDefaultsKey(plist, "ProxyURL");
  return p;
}

void applyManagedPrefs(Config& config) {
  ManagedPrefs p = ReadManagedPrefs();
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
