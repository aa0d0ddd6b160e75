#pragma once

// JSON value model (nlohmann) plus our own writer, which produces the exact
// bytes the cloud and the IPC peers expect.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ostra {

using Json = nlohmann::json;                 // objects with keys in ascending byte order
using OrderedJson = nlohmann::ordered_json;  // objects with keys in insertion (field) order

// Compact JSON text. Inside strings "<", ">", "&" become \u003c \u003e \u0026,
// U+2028/U+2029 are escaped, control bytes use \n \r \t or \u00XX, and invalid
// UTF-8 becomes U+FFFD. Doubles are written in the shortest form that reads back
// to the same value, integral ones without ".0", exponent form only below 1e-6 or
// from 1e21 ("1e-7", "1e+21"). NaN and infinities, which JSON cannot
// carry, are written as null. Never throws.
std::string WriteJson(const Json& value);
std::string WriteJson(const OrderedJson& value);

// The number text alone, as WriteJson writes a double.
std::string FormatJsonNumber(double value);

// Replaces every invalid UTF-8 sequence in `bytes` with U+FFFD.
std::string SanitizeUtf8(std::string_view bytes);

// Parses JSON text (invalid UTF-8 inside is replaced with U+FFFD first).
// Never throws; the error carries the parser's message.
Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

// The name of a JSON value's kind as a Go decoder writes it in "cannot
// unmarshal <kind> into ..." errors: "object", "array", "string", "number",
// "bool", and "null" for null.
const char* JsonKindName(Json::value_t kind);

// Returns a copy of `value` in which every integer number has become a double
// (the way a generic decoder reads numbers), objects keep their keys.
Json NumbersAsDoubles(const Json& value);

}  // namespace ostra
