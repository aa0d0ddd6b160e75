// Probe: portable code that every check passes.
#include <string>

std::string Probe() { return std::to_string(1); }
