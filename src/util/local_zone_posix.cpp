// The local time zone from the C library, so that `TZ` is honoured.

#include <cerrno>
#include <ctime>

#include "util/local_zone.h"

int64_t LocalOffsetAt(int64_t utc) {
  std::time_t tt = static_cast<std::time_t>(utc);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

std::optional<int64_t> UtcOfWallClock(int64_t wall) {
  std::time_t tt = static_cast<std::time_t>(wall);
  std::tm tm{};
  if (gmtime_r(&tt, &tm) == nullptr) return std::nullopt;
  tm.tm_isdst = -1;
  errno = 0;
  std::time_t utc = std::mktime(&tm);
  if (utc == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<int64_t>(utc);
}
