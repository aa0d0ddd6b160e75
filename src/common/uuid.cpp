#include "common/uuid.h"

#include <sys/random.h>

#include <cerrno>

#include "common/fs.h"

namespace ostra {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// getentropy(2) reads the kernel's random source on both systems (Linux
// since glibc 2.25, macOS since 10.12: Apple's getentropy(2) manual page),
// so nothing that only needs an identifier links a crypto library.
Result<std::string> NewUuidV4() {
  unsigned char b[16];
  if (::getentropy(b, sizeof b) != 0) {
    return Failf("failed to read random bytes: {}", ErrnoText(errno));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace ostra
