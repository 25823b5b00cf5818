// The report filter of a query string. Checked against a plain reading of
// the query: pairs split at "&", a pair with ";" or a broken escape skipped,
// "+" a blank, the first value of a name counting; limit and offset as
// integers saturated at the 64-bit bounds. The reading is written apart from
// the server's own decoder, so that a fault of that one is not copied here.

#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "util/time.h"
#include "web/filter.h"

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Value(std::string_view query, std::string_view name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (key && *key == name && value) return *value;
  }
  return {};
}

int64_t Integer(std::string_view text) {
  bool negative = text.starts_with('-');
  if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    if (value <= __int128(1) << 64) value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (value < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

bool IsCalendarDay(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  auto number = [&](size_t at, size_t n) { return std::stoi(std::string(text.substr(at, n))); };
  std::chrono::year_month_day day{std::chrono::year(number(0, 4)), std::chrono::month(unsigned(number(5, 2))),
                                  std::chrono::day(unsigned(number(8, 2)))};
  return day.ok();
}

// Days that the time type holds (it ends in 2262; later days read as its end)
// and that the C library's "%Y" writes with four digits.
bool IsCheckableDay(std::string_view text) { return IsCalendarDay(text) && text >= "1970" && text < "2262"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view query = AsText(data, size);
  const TimePoint now = std::chrono::sys_days(std::chrono::year(2026) / 3 / 15) + std::chrono::hours(12);
  CallFilter f = parseFilter(query, now, Departments());
  FUZZ_CHECK(f.Ext == Value(query, "ext"), "ext");
  FUZZ_CHECK(f.Direction == Value(query, "dir"), "dir");
  FUZZ_CHECK(f.Trunk == Value(query, "trunk"), "trunk");
  FUZZ_CHECK(f.Search == Value(query, "q"), "q");
  FUZZ_CHECK(f.Limit == Integer(Value(query, "limit")), "limit");
  FUZZ_CHECK(f.Offset == Integer(Value(query, "offset")), "offset");
  std::string from = Value(query, "from");
  std::string to = Value(query, "to");
  if (IsCheckableDay(from)) {
    FUZZ_CHECK(FormatLocal(f.From, "%Y-%m-%d") == from, "from " + from);
  } else if (!IsCalendarDay(from)) {
    FUZZ_CHECK(f.From == StartOfLocalMonth(now), "from " + from + " is no day, yet not the default");
  }
  if (IsCheckableDay(to)) {
    FUZZ_CHECK(FormatLocal(AddLocalDate(f.To, 0, 0, -1), "%Y-%m-%d") == to, "to " + to);
  } else if (!IsCalendarDay(to)) {
    FUZZ_CHECK(f.To == AddLocalDate(now, 0, 0, 1), "to " + to + " is no day, yet not the default");
  }
  return 0;
}
