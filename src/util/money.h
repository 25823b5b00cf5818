#pragma once
// Amounts of money in whole units of 0.0001 of the currency, the precision of
// a stored price, so that any sum of prices is exact.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class Money {
 public:
  constexpr Money() = default;
  static constexpr Money FromUnits(int64_t units) { return Money(units); }
  // A price as stored (a double): rounded to the nearest unit, half-way cases
  // away from zero, exactly as SQLite's CAST(ROUND(price*10000) AS INTEGER)
  // rounds it (the store's SQL form, kCostUnits), so that sums in SQL and in
  // C++ agree; NaN (a stored price that is not a number) is 0.
  static Money FromPrice(double price);

  constexpr int64_t Units() const { return units_; }
  // The amount as a double, as JSON and the workbook show it.
  constexpr double Value() const { return static_cast<double>(units_) / 10000; }
  // Four decimals and a minus sign when negative: "-1.2345".
  std::string Format() const;

  constexpr Money& operator+=(Money other) {
    units_ += other.units_;
    return *this;
  }
  constexpr Money& operator-=(Money other) {
    units_ -= other.units_;
    return *this;
  }
  friend constexpr Money operator+(Money a, Money b) { return a += b; }
  friend constexpr Money operator-(Money a, Money b) { return a -= b; }
  constexpr auto operator<=>(const Money&) const = default;

 private:
  constexpr explicit Money(int64_t units) : units_(units) {}
  int64_t units_ = 0;
};

// An amount as people write it in the system's files: digits, then optionally
// a decimal comma or point and one to four digits ("12", "12,5", "0.0001").
// No sign, no blanks, no digit grouping; nullopt for any other text and for
// amounts beyond the range of Money.
std::optional<Money> ParseMoney(std::string_view text);
