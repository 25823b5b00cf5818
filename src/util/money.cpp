/*
 * Converts to and from Money's integer units of 0.0001. A stored double price is scaled and
 * rounded as SQLite rounds it, then saturated to the int64 range. Decimal text is split at its
 * first comma or point and checked so that no step can overflow. Format writes units back with
 * four decimals.
 */
#include "util/money.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "util/text.h"

Money Money::FromPrice(double price) {
  // SQLite's ROUND(x) with no digits adds a half and truncates (within the
  // span where a double still has a fraction), then CAST saturates. std::llround
  // differs from it just below a half: 0.49999999999999994 + 0.5 rounds to 1.
  double r = price * 10000;
  if (std::isnan(r)) return Money();
  // ±2^52: beyond this every double is already an integer, and adding a half could move it to a
  // neighbouring double. Example: 1.23456 gives r = 12345.6, plus 0.5 is 12346.1, truncated to
  // 12346; -1.23455 gives -12345.5 and rounds away from zero to -12346.
  if (r >= -4503599627370496.0 && r <= 4503599627370496.0) {
    r = static_cast<double>(static_cast<int64_t>(r + (r < 0 ? -0.5 : 0.5)));
  }
  if (r <= static_cast<double>(std::numeric_limits<int64_t>::min())) {
    return Money(std::numeric_limits<int64_t>::min());
  }
  // The int64 maximum converts to 2^63 as a double, so `>=` catches every value too large to cast
  // back.
  if (r >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return Money(std::numeric_limits<int64_t>::max());
  }
  return Money(static_cast<int64_t>(r));
}

std::string Money::Format() const {
  // The negation is done in unsigned arithmetic so that INT64_MIN has a magnitude: 2^63 fits
  // uint64_t but not int64_t. Example: -12345 units give "-1.2345", and 5 units give "0.0005".
  uint64_t magnitude = units_ < 0 ? 0 - static_cast<uint64_t>(units_) : static_cast<uint64_t>(units_);
  return fmt::format("{}{}.{:04}", units_ < 0 ? "-" : "", magnitude / 10000, magnitude % 10000);
}

std::optional<Money> ParseMoney(std::string_view text) {
  constexpr int64_t kUnit = 10000;
  // Only the first comma or point splits the text. A second one falls into the fraction, where
  // IsDigits refuses it.
  size_t point = text.find_first_of(",.");
  std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  // IsDigits refuses empty text, so ",5" fails here, and "12." fails on its empty fraction below.
  if (!IsDigits(whole)) return std::nullopt;
  if (point != std::string_view::npos && (!IsDigits(fraction) || fraction.size() > 4)) return std::nullopt;
  auto units = ParseDecimal(whole);
  if (!units || *units > std::numeric_limits<int64_t>::max() / kUnit) return std::nullopt;
  int64_t fraction_units = 0;
  // The fraction is padded on the right to four digits: "12,5" gives 5000, and 12 * 10000 + 5000
  // is 125000 units.
  for (size_t i = 0; i < 4; ++i) fraction_units = fraction_units * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  // The check before it keeps the multiplication in range. This one does the same for the added
  // fraction.
  if (*units * kUnit > std::numeric_limits<int64_t>::max() - fraction_units) return std::nullopt;
  return Money::FromUnits(*units * kUnit + fraction_units);
}
