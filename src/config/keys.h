#pragma once

// Every configuration key in one table: where an administrator may set it
// besides the file (a managed preference, environment variables), whether
// it carries a credential, and whether anything reads it. The loader, --doctor
// and the filter of the children's environment all work from this table, so a
// new key is one new row.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace ostra::config {

// Where the value in effect of a key lives when it is kept apart from the
// file's own, and where that value came from ("config", "managed", "env").
struct ValueInEffect {
  std::string* value = nullptr;
  std::string* source = nullptr;
};

struct ConfigKey {
  // "<section>.<key>", as in the file.
  std::string_view name{};
  // The key in the managed-preferences plist; empty when there is none.
  std::string_view managed_pref{};
  // The environment variables that override the value, a later one over an
  // earlier one (as curl reads HTTPS_PROXY and https_proxy); unused entries
  // are empty.
  std::array<std::string_view, 2> env{};
  // The value is a credential: never shown, never logged, and its environment
  // variables never reach a child process.
  bool secret = false;
  // The value is a URL that may carry a user name and password
  // ("http://user:password@host:port"): --doctor shows it with the password
  // masked. Its variables reach no child while they carry credentials
  // (ProxyVariablesWithCredentials).
  bool url_credentials = false;
  // Something in the agent reads the value; false for keys that are kept in
  // the file for compatibility and read by nothing.
  bool has_effect = true;
  // The file's value, for the keys that hold text (the ones managed
  // preferences and the environment can set); nullptr for numbers, flags and
  // lists.
  std::string* (*text)(Config&) = nullptr;
  // For a key whose value in effect is kept apart from the file's (a save
  // writes back only the file's own): where the managed preference and the
  // environment put it. nullptr: they replace `text` itself.
  ValueInEffect (*in_effect)(Config&) = nullptr;

  // Whether a managed preference or an environment variable can set it.
  bool Overridable() const;
};

// The keys in the order --doctor lists them.
std::span<const ConfigKey> ConfigKeys();

// The row named `name` ("cloud_service.base_url"), or nullptr.
const ConfigKey* FindConfigKey(std::string_view name);

// The value of text key `key` in effect in `config`.
std::string& ValueOf(const ConfigKey& key, Config& config);

// Sets text key `key` from a managed preference or the environment
// (`source` "managed" or "env").
void SetFromElsewhere(const ConfigKey& key, Config& config, std::string value, std::string_view source);

// The environment variables of secret keys: the program reads them, and no
// child it starts gets them.
std::vector<std::string> SecretEnvironmentVariables();

// Every variable no child the program starts gets: those of the secret keys
// and the proxy variables whose value carries credentials now.
std::vector<std::string> WithheldEnvironmentVariables();

}  // namespace ostra::config
