#pragma once
// The report filter of a request's query string, shared by the calls list,
// the totals and the CSV export.

#include <cstdint>
#include <string_view>

#include "departments/departments.h"
#include "store/store.h"
#include "web/http.h"

// Reads "from", "to", "ext", "dept", "dir", "trunk", "q", "limit" and
// "offset" (the first value of a repeated name; absent and empty are the
// same):
//   from  "YYYY-MM-DD", a real calendar day: its 00:00 local time; else
//         00:00 local time of the first day of the current month;
//   to    such a day: 00:00 local time of the next day (an exclusive end);
//         else the current moment plus one calendar day;
//   ext, dir, trunk, q  unchanged;
//   dept  the extensions of that department of `departments`
//         (Departments::Members: kNoDepartment those of none, an unknown
//         name no extension);
//   limit, offset  parseQueryInt.
// Reads the clock once for both defaults. Never fails.
CallFilter parseFilter(const Request& r, const Departments& departments);
// The same at the moment `now`.
CallFilter parseFilter(std::string_view query, TimePoint now, const Departments& departments);

// parseFilter, and "missed" and "unreturned": set by the value "1".
ConversationFilter parseConversationFilter(std::string_view query, TimePoint now, const Departments& departments);
ConversationFilter parseConversationFilter(const Request& r, const Departments& departments);

// A decimal integer with an optional sign; 0 when the text is empty or not
// such an integer; the nearest bound when it lies beyond the 64-bit range.
int64_t parseQueryInt(std::string_view text);
