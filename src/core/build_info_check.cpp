#include <chrono>

#include "core/build_info.h"

bool isValidBuildDate(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
  int parts[3] = {0, 0, 0};
  int index = 0;
  for (size_t i = 0; i < date.size(); ++i) {
    if (i == 4 || i == 7) {
      ++index;
      continue;
    }
    if (date[i] < '0' || date[i] > '9') return false;
    parts[index] = parts[index] * 10 + (date[i] - '0');
  }
  std::chrono::year_month_day ymd{std::chrono::year{parts[0]}, std::chrono::month{static_cast<unsigned>(parts[1])},
                                  std::chrono::day{static_cast<unsigned>(parts[2])}};
  return ymd.ok();
}
