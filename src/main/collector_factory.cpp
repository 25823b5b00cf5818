/*
 * Maps cfg.PBXType to a concrete collector, building the FreePBX one from its own settings and
 * ExtMaxLen and converting the result to the Collector interface.
 */
#include "main/collector_factory.h"

#include <fmt/format.h>

#include "core/config.h"
#include "freepbx/freepbx_collector.h"
#include "util/quote.h"

Result<std::unique_ptr<Collector>> NewCollector(const Config& cfg) {
  if (cfg.PBXType != "freepbx") {
    return Fail(fmt::format("neznamy typ ustredne: {} (podporovane: freepbx)", Quote(cfg.PBXType)));
  }
  auto collector = NewFreePBXCollector(cfg.FreePBX, cfg.ExtMaxLen);
  if (!collector) return std::unexpected(collector.error());
  return std::unique_ptr<Collector>(std::move(*collector));
}
