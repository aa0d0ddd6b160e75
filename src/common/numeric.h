#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace ostra {

// A number to int64 by truncation toward zero, the way a float64 is
// converted; NaN is 0 and values outside the int64 range saturate instead of
// being undefined.
inline int64_t TruncToInt64(double value) {
  if (std::isnan(value)) return 0;
  const double t = std::trunc(value);
  // 2^63 is exactly representable; anything at or beyond it saturates.
  if (t >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

}  // namespace ostra
