#include "main/trunk_listing.h"

#include <fmt/format.h>

#include "core/config.h"
#include "util/quote.h"
#include "util/time.h"

std::string trunkListing(const std::vector<TrunkStat>& stats, const Config& cfg, int64_t months) {
  if (stats.empty()) {
    return fmt::format("Za poslednych {} mesiacov nebola v ustredni pouzita ziadna linka.\n", months);
  }
  std::string out = fmt::format("Linky pouzite za poslednych {} mesiacov:\n\n", months);
  out += fmt::format("  {:<20} {:>10} {:>10}   {}\n", "LINKA", "ODCHODZIE", "PRICHODZIE", "NAPOSLEDY");
  for (const TrunkStat& t : stats) {
    bool configured = cfg.Trunks && cfg.Trunks->contains(t.Name);
    out += fmt::format("  {:<20} {:>10} {:>10}   {}{}\n", t.Name, t.Out, t.In,
                       FormatLocal(t.LastSeen, "%d.%m.%Y"), configured ? "  (nastavena)" : "");
  }
  out += "\nDo config.json doplnte oddiel \"trunks\", napr.:\n\n  \"trunks\": {\n";
  for (size_t i = 0; i < stats.size(); ++i) {
    out += fmt::format("    {}: {{ \"operator\": \"\", \"pricelist\": \"\" }}{}\n", Quote(stats[i].Name),
                       i + 1 < stats.size() ? "," : "");
  }
  out += fmt::format("  }}\n\nPrazdny \"pricelist\" znamena predvoleny cennik ({}).\n", cfg.Pricelist);
  return out;
}
