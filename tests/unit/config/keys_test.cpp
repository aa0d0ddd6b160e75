#include "config/keys.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "support/config_fixtures.h"

namespace ostra::config {
namespace {

// The keys the file holds, as "<section>.<key>", from the saved text (with
// the keys that are written only when set, set).
std::set<std::string> FileKeys() {
  Config c;
  c.CloudService.ProxyURL = "system";
  auto text = MarshalConfigYAML(c);
  EXPECT_TRUE(text.has_value());
  std::set<std::string> out;
  const YAML::Node root = YAML::Load(*text);
  for (const auto& section : root) {
    for (const auto& key : section.second) {
      out.insert(section.first.as<std::string>() + "." + key.first.as<std::string>());
    }
  }
  return out;
}

TEST(ConfigKeys, TheTableHoldsEveryKeyOfTheFileOnce) {
  std::set<std::string> table;
  for (const ConfigKey& k : ConfigKeys()) {
    EXPECT_TRUE(table.insert(std::string(k.name)).second) << k.name << " is listed twice";
  }
  EXPECT_EQ(table, FileKeys());
}

TEST(ConfigKeys, EveryOverridableKeyHoldsText) {
  for (const ConfigKey& k : ConfigKeys()) {
    if (!k.Overridable()) continue;
    EXPECT_NE(k.text, nullptr) << k.name << " can be overridden but holds no text";
  }
}

TEST(ConfigKeys, TextAccessorsReachTheNamedFields) {
  // Each text key, set through the table, comes back from the file under its
  // own name.
  Config c;
  for (const ConfigKey& k : ConfigKeys()) {
    if (k.text != nullptr) *k.text(c) = "v-" + std::string(k.name);
  }
  auto text = MarshalConfigYAML(c);
  ASSERT_TRUE(text.has_value());
  const YAML::Node root = YAML::Load(*text);
  for (const ConfigKey& k : ConfigKeys()) {
    if (k.text == nullptr) continue;
    const std::string name(k.name);
    const size_t dot = name.find('.');
    EXPECT_EQ(root[name.substr(0, dot)][name.substr(dot + 1)].as<std::string>(), "v-" + name);
  }
}

TEST(ConfigKeys, SecretVariablesAreTheCredentials) {
  std::vector<std::string> got = SecretEnvironmentVariables();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"CLOUD_API_KEY", "DEVICE_SECRET", "ENROLLMENT_TOKEN"}));
}

// The proxy's managed preference and variables set only the setting in
// effect, with its source; the file's value (what a save writes) stays.
TEST(ConfigKeys, TheProxyIsSetInEffectOnly) {
  const ConfigKey* k = FindConfigKey("cloud_service.proxy_url");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->managed_pref, "ProxyURL");
  EXPECT_EQ(k->env, (std::array<std::string_view, 2>{"HTTPS_PROXY", "https_proxy"}));
  EXPECT_FALSE(k->secret);
  EXPECT_TRUE(k->url_credentials);
  Config c;
  c.CloudService.ProxyURL = "http://file:1";
  SetFromElsewhere(*k, c, "http://env:3", "env");
  EXPECT_EQ(c.CloudService.ProxyURL, "http://file:1");
  EXPECT_EQ(c.CloudService.EffectiveProxyURL, "http://env:3");
  EXPECT_EQ(c.CloudService.ProxySource, "env");
  EXPECT_EQ(&ValueOf(*k, c), &c.CloudService.EffectiveProxyURL);

  // Every other key is replaced where it stands.
  const ConfigKey* url = FindConfigKey("cloud_service.base_url");
  ASSERT_NE(url, nullptr);
  SetFromElsewhere(*url, c, "https://mdm.example", "managed");
  EXPECT_EQ(c.CloudService.BaseURL, "https://mdm.example");
  EXPECT_EQ(&ValueOf(*url, c), &c.CloudService.BaseURL);
  EXPECT_EQ(c.CloudService.ProxySource, "env");
}

// Children get neither the credentials' variables nor a proxy variable that
// carries a password; a proxy variable without one stays.
TEST(ConfigKeys, WithheldVariablesAreTheSecretsAndProxiesWithCredentials) {
  testing_support::EnvGuard env;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) env.Unset(name);
  env.Set("HTTPS_PROXY", "http://proxy:1");
  env.Set("https_proxy", "http://u:p@proxy:1");
  std::vector<std::string> got = WithheldEnvironmentVariables();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"CLOUD_API_KEY", "DEVICE_SECRET", "ENROLLMENT_TOKEN", "https_proxy"}));
}

TEST(ConfigKeys, FindByName) {
  const ConfigKey* k = FindConfigKey("cloud_service.base_url");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->managed_pref, "BaseURL");
  EXPECT_EQ(k->env[0], "BASE_URL");
  EXPECT_EQ(k->env[1], "");
  EXPECT_EQ(FindConfigKey("cloud_service.nope"), nullptr);
}

}  // namespace
}  // namespace ostra::config
