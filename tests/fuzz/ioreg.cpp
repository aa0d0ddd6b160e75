// Hardware fingerprint: reading values out of `ioreg` lines.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/hardware_fingerprint.h"
#include "fuzz_support.h"

using namespace ostra;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // "=" is also the separator `ioreg` prints between a key and its value, so this lookup can match
  // where no key stands.
  for (std::string_view key : {"IOPlatformUUID", "IOPlatformSerialNumber", "="}) {
    auto value = client::findRegistryValue(input, key);
    // Arbitrary bytes need not hold the key, so no value is a valid result; only a returned value
    // has limits to check.
    if (!value) continue;
    fuzz::Require(value->size() <= input.size(), "registry value longer than the output it came from");
    fuzz::Require(value->find('\n') == std::string::npos, "registry value spans lines");
  }
  return 0;
}
