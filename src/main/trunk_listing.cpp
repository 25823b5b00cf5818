/*
 * Builds the console text of the trunk listing from per-trunk statistics and the configuration.
 * The text holds a table of outgoing and incoming counts and last use, a mark on trunks already
 * configured, a warning for short all-digit names, and a "trunks" skeleton ready to paste into
 * config.json.
 */
#include "main/trunk_listing.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/config.h"
#include "util/quote.h"
#include "util/text.h"
#include "util/time.h"

namespace {

// Extensions are seldom longer than this; a longer all-digit name is more
// likely a trunk numbered by its provider.
constexpr size_t kLongestUsualExtension = 6;

// Joins with ", " the all-digit names of at most six characters. With none, the result is empty
// and the caller appends nothing.
std::string extensionLikeWarning(const std::vector<TrunkStat>& stats, int64_t ext_max_len) {
  std::string names;
  for (const TrunkStat& t : stats) {
    bool digits = IsDigits(t.Name);
    if (digits && t.Name.size() <= kLongestUsualExtension) names += names.empty() ? t.Name : ", " + t.Name;
  }
  if (names.empty()) return "";
  return fmt::format(
      "\nUPOZORNENIE: linky {} maju meno len z cislic, ako klapky.\n"
      "Ak su to klapky, skontrolujte \"ext_max_len\" v config.json (teraz {}): "
      "musi byt aspon dlzka najdlhsej klapky.\n",
      names, ext_max_len);
}

}  // namespace

std::string trunkListing(const std::vector<TrunkStat>& stats, const Config& cfg, int64_t months) {
  if (stats.empty()) {
    return fmt::format("Za poslednych {} mesiacov nebola v ustredni pouzita ziadna linka.\n", months);
  }
  std::string out = fmt::format("Linky pouzite za poslednych {} mesiacov:\n\n", months);
  // The header uses the same widths (20, 10, 10) as each row, so the columns line up.
  out += fmt::format("  {:<20} {:>10} {:>10}   {}\n", "LINKA", "ODCHODZIE", "PRICHODZIE", "NAPOSLEDY");
  for (const TrunkStat& t : stats) {
    bool configured = cfg.Trunks && cfg.Trunks->contains(t.Name);
    out += fmt::format("  {:<20} {:>10} {:>10}   {}{}\n", t.Name, t.Out, t.In, FormatLocal(t.LastSeen, "%d.%m.%Y"),
                       configured ? "  (nastavena)" : "");
  }
  out += extensionLikeWarning(stats, cfg.ExtMaxLen);
  out += "\nDo config.json doplnte oddiel \"trunks\", napr.:\n\n  \"trunks\": {\n";
  for (size_t i = 0; i < stats.size(); ++i) {
    // Every entry but the last ends in a comma, which keeps the pasted section valid JSON.
    out += fmt::format("    {}: {{ \"operator\": \"\", \"pricelist\": \"\" }}{}\n", Quote(stats[i].Name),
                       i + 1 < stats.size() ? "," : "");
  }
  // Doubled braces are fmt's escape for a literal brace.
  out += fmt::format("  }}\n\nPrazdny \"pricelist\" znamena predvoleny cennik ({}).\n", cfg.Pricelist);
  return out;
}
