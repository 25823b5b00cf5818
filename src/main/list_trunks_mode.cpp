/*
 * Lists the trunks that the PBX reports. It loads the configuration, opens the PBX password,
 * builds the collector and requires it to be a TrunkLister, then writes the listing for the
 * requested months to standard output.
 */
#include <algorithm>
#include <cstdio>

#include "main/collector_factory.h"
#include "main/config_file.h"
#include "main/modes.h"
#include "main/password_stage.h"
#include "main/trunk_listing.h"
#include "util/log.h"
#include "util/time.h"

void listTrunksMode(const std::string& cfg_path, int64_t months) {
  auto cfg = loadConfig(cfg_path);
  if (!cfg) Fatalf("Chyba konfiguracie: {}", cfg.error().message);
  PreparePbxPassword(*cfg);
  auto collector = NewCollector(*cfg);
  if (!collector) Fatalf("Chyba kolektora: {}", collector.error().message);
  auto* lister = dynamic_cast<TrunkLister*>(collector->get());
  if (lister == nullptr) Fatalf("Kolektor {} zoznam liniek nepodporuje.", (*collector)->Name());
  // Beyond ten thousand years the date saturates anyway; the clamp keeps the
  // month count within the calendar arithmetic's range.
  int back = static_cast<int>(std::clamp<int64_t>(months, -120000, 120000));
  // With the default of 6, `since` is six months before now in local time; a negative count puts
  // it in the future.
  TimePoint since = AddLocalDate(std::chrono::system_clock::now(), 0, -back, 0);
  auto stats = lister->ListTrunks(since);
  if (!stats) Fatalf("Chyba pri citani liniek: {}", stats.error().message);
  // The listing gets the unclamped count as given on the command line.
  std::string listing = trunkListing(*stats, *cfg, months);
  std::fwrite(listing.data(), 1, listing.size(), stdout);
  std::fflush(stdout);
}
