#pragma once

// Reading command parameters. The argument map of a command is its Payload, or
// its Parameters when the Payload is absent (not sent or JSON null); a present
// payload, even {}, is used unchanged. A value counts only with the expected
// JSON type; anything else reads as absent. Lookups in a missing map or a
// value that is not an object find nothing. The validator and the handlers of
// commands read parameters only through these.

#include <optional>
#include <string>

#include "common/json.h"
#include "common/numeric.h"
#include "protocol/protocol.h"

namespace ostra::protocol::params {

const Json* CommandArguments(const Command& command);
bool Has(const Json* args, const std::string& key);
const Json* Get(const Json* args, const std::string& key);
std::optional<std::string> String(const Json* args, const std::string& key);
// The string, or `fallback` ("" by default) when absent or not a string.
std::string StringOr(const Json* args, const std::string& key, std::string fallback = "");
std::optional<double> Number(const Json* args, const std::string& key);
std::optional<bool> Bool(const Json* args, const std::string& key);
// Truncates toward zero, saturating at the int64 range (NaN gives 0).
using ostra::TruncToInt64;

}  // namespace ostra::protocol::params
