// The YAML configuration loader: any file bytes load or fail cleanly, and a
// loaded record saved and loaded again is the same record (what the agent
// writes back after giving itself an instance identifier loses nothing).

#include "config/config.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"

using namespace ostra;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto loaded = config::ParseConfigYAML(input);
  if (!loaded) return 0;
  auto saved = config::MarshalConfigYAML(*loaded);
  if (!saved) return 0;
  auto reloaded = config::ParseConfigYAML(*saved);
  fuzz::Require(reloaded.has_value(), "saved configuration does not load");
  fuzz::Require(*reloaded == *loaded, "saved configuration loads as a different record");
  return 0;
}
