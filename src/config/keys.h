#pragma once

// Every configuration key in one table: where an administrator may set it
// besides the file (a managed preference, an environment variable), whether
// it carries a credential, and whether anything reads it. The loader, --doctor
// and the filter of the children's environment all work from this table, so a
// new key is one new row.

#include <span>
#include <string>
#include <string_view>

#include "config/config.h"

namespace ostra::config {

struct ConfigKey {
  // "<section>.<key>", as in the file.
  std::string_view name;
  // The key in the managed-preferences plist; empty when there is none.
  std::string_view managed_pref;
  // The environment variable that overrides the value; empty when there is none.
  std::string_view env;
  // The value is a credential: never shown, never logged, and its environment
  // variable never reaches a child process.
  bool secret = false;
  // Something in the agent reads the value; false for keys that are kept in
  // the file for compatibility and read by nothing.
  bool has_effect = true;
  // The value, for the keys that hold text (the ones managed preferences and
  // the environment can set); nullptr for numbers, flags and lists.
  std::string* (*text)(Config&) = nullptr;
};

// The keys in the order --doctor lists them.
std::span<const ConfigKey> ConfigKeys();

// The row named `name` ("cloud_service.base_url"), or nullptr.
const ConfigKey* FindConfigKey(std::string_view name);

// The environment variables of secret keys: the program reads them, and no
// child it starts gets them.
std::vector<std::string> SecretEnvironmentVariables();

}  // namespace ostra::config
