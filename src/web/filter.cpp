/*
 * Turns query-string text into call and conversation filters. The overloads that take a query and
 * a moment do all the work, and the Request overloads only supply the current clock, so a fixed
 * moment gives repeatable date defaults.
 */
#include "web/filter.h"

#include <limits>

#include "util/text.h"
#include "util/time.h"

int64_t parseQueryInt(std::string_view text) {
  auto value = ParseDecimal(text);
  if (value) return *value;
  // Only malformed text maps to 0. Any other fault is taken as out of range and clamped by its
  // sign, so "-99999999999999999999" gives the int64 minimum.
  if (value.error() == DecimalFault::kMalformed) return 0;
  return text.starts_with('-') ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

CallFilter parseFilter(std::string_view query, TimePoint now, const Departments& departments) {
  CallFilter f;
  f.From = StartOfLocalMonth(now);
  // The default end is one calendar day past now, so calls made earlier today fall before the
  // exclusive end.
  f.To = AddLocalDate(now, 0, 0, 1);
  if (auto from = ParseLocalDate(QueryValue(query, "from"))) f.From = *from;
  if (auto to = ParseLocalDate(QueryValue(query, "to"))) f.To = AddLocalDate(*to, 0, 0, 1);
  f.Ext = QueryValue(query, "ext");
  if (std::string dept = QueryValue(query, "dept"); !dept.empty()) f.Dept = departments.Members(dept);
  f.Direction = QueryValue(query, "dir");
  f.Trunk = QueryValue(query, "trunk");
  f.Search = QueryValue(query, "q");
  f.Limit = parseQueryInt(QueryValue(query, "limit"));
  f.Offset = parseQueryInt(QueryValue(query, "offset"));
  return f;
}

CallFilter parseFilter(const Request& r, const Departments& departments) {
  return parseFilter(r.query, std::chrono::system_clock::now(), departments);
}

ConversationFilter parseConversationFilter(std::string_view query, TimePoint now, const Departments& departments) {
  // The conversation filter starts from the call filter's fields, so both share the date defaults
  // and the department lookup.
  ConversationFilter f{parseFilter(query, now, departments)};
  f.Missed = QueryValue(query, "missed") == "1";
  f.Unreturned = QueryValue(query, "unreturned") == "1";
  return f;
}

ConversationFilter parseConversationFilter(const Request& r, const Departments& departments) {
  return parseConversationFilter(r.query, std::chrono::system_clock::now(), departments);
}
