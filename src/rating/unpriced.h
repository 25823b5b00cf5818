#pragma once
// The called numbers that no pricelist rule covered, grouped by their leading
// digits so that whoever completes the pricelist sees which rows are missing.
// Pure functions; any thread may call.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The calls to one number, as stored.
struct NumberCount {
  std::string_view number;  // the called number as the exchange wrote it
  int64_t calls = 0;
  int64_t billsec = 0;
};

// The calls to the numbers that share one leading part.
struct UnpricedGroup {
  std::string prefix;  // leading digits of the national form
  int64_t calls = 0;
  int64_t billsec = 0;
  std::vector<std::string> examples;  // up to three numbers as stored, most called first

  bool operator==(const UnpricedGroup&) const = default;
};

// The leading part of a number in national form that tells its operator or
// area: seven characters of an international number (00, the country code and
// the first digits after it), two of a Bratislava number (02), three of
// another area code (03 to 05), four of any other (09xx mobile operators,
// 08xx services, short numbers); a shorter number whole.
std::string_view unpricedPrefix(std::string_view national);

// `numbers` (each number once) grouped by unpricedPrefix of their national
// form: most calls first, then most answered seconds, then by prefix.
std::vector<UnpricedGroup> GroupUnpriced(std::span<const NumberCount> numbers);
