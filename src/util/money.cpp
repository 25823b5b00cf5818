#include "util/money.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

Money Money::FromPrice(double price) {
  // SQLite's ROUND(x) with no digits adds a half and truncates (within the
  // span where a double still has a fraction), then CAST saturates. std::llround
  // differs from it just below a half: 0.49999999999999994 + 0.5 rounds to 1.
  double r = price * 10000;
  if (std::isnan(r)) return Money();
  if (r >= -4503599627370496.0 && r <= 4503599627370496.0) {
    r = static_cast<double>(static_cast<int64_t>(r + (r < 0 ? -0.5 : 0.5)));
  }
  if (r <= static_cast<double>(std::numeric_limits<int64_t>::min())) {
    return Money(std::numeric_limits<int64_t>::min());
  }
  if (r >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return Money(std::numeric_limits<int64_t>::max());
  }
  return Money(static_cast<int64_t>(r));
}

std::string Money::Format() const {
  uint64_t magnitude = units_ < 0 ? 0 - static_cast<uint64_t>(units_) : static_cast<uint64_t>(units_);
  return fmt::format("{}{}.{:04}", units_ < 0 ? "-" : "", magnitude / 10000, magnitude % 10000);
}
