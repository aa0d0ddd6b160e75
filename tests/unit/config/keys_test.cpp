#include "config/keys.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>
#include <string>

#include "config/config.h"

namespace ostra::config {
namespace {

// The keys the file holds, as "<section>.<key>", from the saved text.
std::set<std::string> FileKeys() {
  auto text = MarshalConfigYAML(Config{});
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
    if (k.env.empty() && k.managed_pref.empty()) continue;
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

TEST(ConfigKeys, FindByName) {
  const ConfigKey* k = FindConfigKey("cloud_service.base_url");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->managed_pref, "BaseURL");
  EXPECT_EQ(k->env, "BASE_URL");
  EXPECT_EQ(FindConfigKey("cloud_service.nope"), nullptr);
}

}  // namespace
}  // namespace ostra::config
