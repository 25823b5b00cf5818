// The re-pricing mode: the stored calls of a period priced again by the
// pricelists as they are now.

#include <cstdio>
#include <filesystem>
#include <memory>

#include "core/config.h"
#include "importing/import.h"
#include "main/config_file.h"
#include "main/modes.h"
#include "main/reprice_period.h"
#include "rating/rating.h"
#include "store/store.h"
#include "util/file.h"
#include "util/log.h"
#include "util/time.h"

namespace {

// How long a batch waits for the lock of another connection (a long report
// of the running service) before the run gives up.
constexpr std::chrono::seconds kBusyTimeout{60};

// Calls whose conversations are rebuilt per transaction (about a second).
constexpr int64_t kConversationBatch = 5000;

}  // namespace

void repriceMode(const std::string& cfg_path, const std::string& from, const std::string& to, bool dry_run) {
  auto cfg = loadConfig(cfg_path);
  if (!cfg) Fatalf("Chyba konfiguracie: {}", cfg.error().message);
  // Checked by the command line; a day that does not exist in the local zone
  // (none does today) would still be caught here.
  auto first = ParseLocalDate(from);
  auto last = ParseLocalDate(to);
  if (!first || !last) Fatalf("Chybne obdobie: {} az {}", from, to);

  std::string db_path = JoinPath(cfg->DataDir, "kalvion.db");
  if (!std::filesystem::exists(NativePath(db_path))) Fatalf("Databaza {} neexistuje - nie je co precenit", db_path);
  auto store = OpenStore(db_path);
  if (!store) Fatalf("Chyba databazy: {}", store.error().message);
  (*store)->SetBusyTimeout(kBusyTimeout);

  // Unlike the service, a default pricelist that does not load is fatal: an
  // empty one would wipe the stored prices.
  auto pricelist = LoadPricelist(cfg->Pricelist);
  if (!pricelist) Fatalf("Chyba cennika: {}", pricelist.error().message);
  Logf("Cennik nacitany: {} ({} poloziek)", pricelist->Name(), pricelist->Rules().size());
  auto rating = NewTrunkRating(cfg->Trunks, cfg->Pricelist, std::make_shared<const Rater>(std::move(*pricelist)));
  if (!rating) Fatalf("Chyba cennikov pre linky: {}", rating.error().message);

  Logf("Precenujem spojene odchadzajuce hovory od {} do {}{}", from, to,
       dry_run ? " (skusobne - nic sa nezapise)" : "");
  StoreCalls calls(**store, *first, AddLocalDate(*last, 0, 0, 1));
  RepriceOutcome outcome = RepriceCalls(calls, *rating, RepriceOptions{.dry_run = dry_run});
  std::string report = repriceReport(outcome.trunks);
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
  if (outcome.error) {
    if (dry_run) Fatalf("Skusobne precenovanie prerusene: {}", outcome.error->message);
    Fatalf(
        "Precenovanie prerusene: {} (vypisane hovory su uz precenene, ostatne zostali bez zmeny; "
        "spustite ho znova)",
        outcome.error->message);
  }
  if (!dry_run) {
    // A conversation's price is that of its charges, each priced as one call.
    Log("Precenujem rozhovory obdobia...");
    auto rebuilt = RebuildStoredConversations(**store, *rating, cfg->ExtMaxLen, std::chrono::system_clock::now(),
                                              std::pair{*first, AddLocalDate(*last, 0, 0, 1)}, kConversationBatch);
    if (!rebuilt) {
      Fatalf("Precenovanie rozhovorov prerusene: {} (hovory su precenene; spustite ho znova)", rebuilt.error().message);
    }
  }
  Log(dry_run ? "Skusobny beh - do databazy sa nic nezapisalo" : "Precenovanie dokoncene");
}
