#include "web/filter.h"

#include <limits>

#include "util/time.h"

int64_t parseQueryInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // Accumulated as a negative number, which reaches the lower bound.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    int digit = c - '0';
    if (value < (kMin + digit) / 10) overflow = true;
    if (!overflow) value = value * 10 - digit;
  }
  if (overflow) return negative ? kMin : std::numeric_limits<int64_t>::max();
  if (negative) return value;
  return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}

CallFilter parseFilter(std::string_view query, TimePoint now) {
  CallFilter f;
  f.From = StartOfLocalMonth(now);
  f.To = AddLocalDate(now, 0, 0, 1);
  if (auto from = ParseLocalDate(QueryValue(query, "from"))) f.From = *from;
  if (auto to = ParseLocalDate(QueryValue(query, "to"))) f.To = AddLocalDate(*to, 0, 0, 1);
  f.Ext = QueryValue(query, "ext");
  f.Direction = QueryValue(query, "dir");
  f.Trunk = QueryValue(query, "trunk");
  f.Search = QueryValue(query, "q");
  f.Limit = parseQueryInt(QueryValue(query, "limit"));
  f.Offset = parseQueryInt(QueryValue(query, "offset"));
  return f;
}

CallFilter parseFilter(const Request& r) { return parseFilter(r.query, std::chrono::system_clock::now()); }
