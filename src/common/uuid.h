#pragma once

#include <string>

#include "common/error.h"

namespace ostra {

// A random version-4 UUID in its 36-character lower-case 8-4-4-4-12 form,
// from OpenSSL's random source. Fails only when that source fails.
Result<std::string> NewUuidV4();

// 64 lower-case hexadecimal digits of the SHA-256 digest of `data`.
std::string Sha256Hex(std::string_view data);

}  // namespace ostra
