// Prints the local-time answers of util/time for moments and wall-clock times
// around every daylight-saving change of 2000-2037 and for every day's
// midnight of those months. wine.sh builds it for Linux and for Windows and
// runs both in the same zone: the tables must be equal.

#include <cstdio>
#include <string>

#include "util/time.h"

namespace {

std::string Text(std::optional<TimePoint> t) { return t ? FormatUtcStamp(*t) : "-"; }

}  // namespace

int main() {
  using std::chrono::minutes;
  for (int year = 2000; year <= 2037; ++year) {
    for (int month : {3, 10, 11}) {
      std::string ym = std::to_string(year) + (month < 10 ? "-0" : "-") + std::to_string(month);
      for (int day = 1; day <= 31; ++day) {
        std::string date = ym + (day < 10 ? "-0" : "-") + std::to_string(day);
        auto midnight = ParseLocalDate(date);
        if (!midnight) continue;
        std::printf("%s midnight %s next %s month %s\n", date.c_str(), Text(midnight).c_str(),
                    Text(AddLocalDate(*midnight, 0, 0, 1)).c_str(), Text(StartOfLocalMonth(*midnight)).c_str());
        // The small hours of Sundays, where the changes fall.
        if (std::chrono::weekday{std::chrono::sys_days{*ParseIsoDate(date)}} != std::chrono::Sunday) continue;
        for (int quarter = 0; quarter < 24; ++quarter) {
          TimePoint t = *midnight + minutes(15 * quarter);
          LocalFields f = ToLocalFields(t);
          std::printf("  %s local %s %s offset %lld\n", FormatUtcStamp(t).c_str(), FormatRFC3339Local(t).c_str(),
                      FormatLocal(t, "%d.%m.%Y %H:%M:%S").c_str(), static_cast<long long>(LocalOffset(t).count()));
          LocalFields wall{f.year, f.month, f.day, quarter / 4, 15 * (quarter % 4), 0};
          std::printf("  wall %02d:%02d -> %s\n", wall.hour, wall.minute, Text(FromLocalFields(wall)).c_str());
        }
      }
    }
  }
  return 0;
}
