// Probe: std::format, which Apple's libc++ lacks before macOS 13.3.
#include <format>
#include <string>

std::string Probe() { return std::format("{}", 1); }
