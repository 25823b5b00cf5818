/*
 * Removes old calls and conversations from the store through Store::PurgeBefore, in two settings.
 * RetentionPurge::RunIfDue is called by the service at start and between import passes; it turns
 * retention_months into a cutoff month and purges at most once per day. purgeBeforeMode is a
 * one-off command run: it opens the configured database itself, purges before a given day or only
 * counts, and prints the totals.
 */
#include "main/retention.h"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "main/config_file.h"
#include "store/store.h"
#include "util/file.h"
#include "util/log.h"

namespace {

// The spacing between scheduled purges. RunIfDue compares the current time with the last attempt
// plus this.
constexpr std::chrono::hours kEvery{24};

// How long a batch waits for the lock of another connection before the run
// gives up (the service's import pass is short).
constexpr std::chrono::seconds kBusyTimeout{60};

}  // namespace

TimePoint RetentionCutoff(TimePoint now, int64_t months) {
  // Goes back `months` whole months from the first of the current local month. With now in month 5
  // and months 3, the cutoff is the first of month 2. The cap of 12000 months keeps the negated
  // count inside int.
  return AddLocalDate(StartOfLocalMonth(now), 0, -static_cast<int>(std::min<int64_t>(months, 12 * 1000)), 0);
}

void RetentionPurge::RunIfDue(TimePoint now) {
  if (months_ <= 0 || (next_ && now < *next_)) return;
  // The next run is scheduled before the purge, so a failed purge is not retried until a day
  // later.
  next_ = now + kEvery;
  TimePoint cutoff = RetentionCutoff(now, months_);
  auto purged = store_.PurgeBefore(cutoff, false);
  if (!purged) {
    Logf("Mazanie starych hovorov zlyhalo: {}", purged.error().message);
    return;
  }
  // Nothing is logged when the purge removed nothing.
  if (purged->calls > 0 || purged->conversations > 0) {
    Logf("Vymazane hovory zacate pred {} (retention_months: {}): {} hovorov, {} rozhovorov; sucty zostavaju",
         FormatLocal(cutoff, "%Y-%m-%d"), months_, purged->calls, purged->conversations);
  }
}

void purgeBeforeMode(const std::string& cfg_path, const std::string& day, bool dry_run) {
  auto cfg = loadConfig(cfg_path);
  if (!cfg) Fatalf("Chyba konfiguracie: {}", cfg.error().message);
  auto cutoff = ParseLocalDate(day);
  if (!cutoff) Fatalf("Chybny den: {}", day);
  std::string db_path = JoinPath(cfg->DataDir, "kalvion.db");
  if (!std::filesystem::exists(NativePath(db_path))) Fatalf("Databaza {} neexistuje - nie je co vymazat", db_path);
  auto store = OpenStore(db_path);
  if (!store) Fatalf("Chyba databazy: {}", store.error().message);
  (*store)->SetBusyTimeout(kBusyTimeout);
  auto purged = (*store)->PurgeBefore(*cutoff, dry_run);
  if (!purged) Fatalf("Mazanie prerusene: {}", purged.error().message);
  std::string report =
      dry_run ? fmt::format("Hovory zacate pred {} (skusobne - nic sa nevymazalo): {} hovorov, {} rozhovorov\n", day,
                            purged->calls, purged->conversations)
              : fmt::format("Vymazane hovory zacate pred {}: {} hovorov, {} rozhovorov; sucty zostavaju\n", day,
                            purged->calls, purged->conversations);
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
}
