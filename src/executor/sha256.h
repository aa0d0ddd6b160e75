#pragma once

#include <string>
#include <string_view>

namespace ostra::executor {

// 64 lower-case hexadecimal digits of the SHA-256 digest of `data`.
std::string Sha256Hex(std::string_view data);

}  // namespace ostra::executor
