#pragma once

// JSON text appended to a string being built, for a document written piece by
// piece around a large value (a response frame around a script's output), so
// the value is written once and never copied into a bigger object first.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"

namespace ostra {

// WriteJson's text of `value` appended to `out`. Never throws.
void AppendJson(std::string& out, const OrderedJson& value);

// WriteJson's text of the JSON string `text` (quotes and escapes included)
// appended to `out`, without making a JSON value first.
void AppendJsonString(std::string& out, std::string_view text);

// The length of WriteJson's text of `value`, without writing it: a document
// built around a large value is reserved at its exact size, not grown by
// doubling (which leaves up to twice its size allocated).
std::size_t JsonSize(const OrderedJson& value);

}  // namespace ostra
