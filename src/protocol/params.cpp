/*
 * Typed lookups in a command's JSON arguments. CommandArguments picks the map, Get finds a key in
 * it, and the typed readers add a type check on top of Get.
 */
#include "protocol/params.h"

namespace ostra::protocol::params {

// The pointer refers into `command`, so it is valid only while that command lives and its maps
// stay unchanged.
const Json* CommandArguments(const Command& command) {
  if (command.Payload.has_value() && !command.Payload->is_null()) return &*command.Payload;
  if (command.Parameters.has_value() && !command.Parameters->is_null()) return &*command.Parameters;
  return nullptr;
}

const Json* Get(const Json* args, const std::string& key) {
  if (args == nullptr || !args->is_object()) return nullptr;
  auto it = args->find(key);
  if (it == args->end()) return nullptr;
  return &*it;
}

// A key holding JSON null counts as present here, though String, Number and Bool read it as
// absent.
bool Has(const Json* args, const std::string& key) { return Get(args, key) != nullptr; }

std::optional<std::string> String(const Json* args, const std::string& key) {
  const Json* v = Get(args, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string StringOr(const Json* args, const std::string& key, std::string fallback) {
  auto s = String(args, key);
  return s ? std::move(*s) : std::move(fallback);
}

std::optional<double> Number(const Json* args, const std::string& key) {
  const Json* v = Get(args, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<bool> Bool(const Json* args, const std::string& key) {
  const Json* v = Get(args, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

}  // namespace ostra::protocol::params
