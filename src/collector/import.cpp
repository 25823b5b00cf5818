#include "collector/import.h"

#include <thread>

#include "collector/factory.h"
#include "collector/running.h"
#include "main/config.h"
#include "rating/rating.h"
#include "store/store.h"
#include "util/log.h"
#include "util/time.h"

namespace {

constexpr std::string_view kImportPointKey = "last_import";
constexpr std::chrono::minutes kLookBack{5};

// The PBX stores wall-clock times. When the clocks have gone back since
// `start`, the calls of the repeated hour carry wall-clock times below that
// of `start`: the fetch starts earlier by the change, and the store ignores
// the calls read twice.
TimePoint WallClockSafeSince(TimePoint start, TimePoint now) {
  std::chrono::seconds set_back = LocalOffset(start) - LocalOffset(now);
  return set_back > std::chrono::seconds(0) ? start - set_back : start;
}

void Price(Call& call, const TrunkRating& rating) {
  if (call.Direction != "out" || call.Status != "ANSWERED") return;
  Rating r = rating.Rate(call);
  call.DstName = std::move(r.dst_name);
  call.Operator = std::move(r.operator_name);
  call.Cost = r.cost;
}

}  // namespace

ImportResult ImportCalls(Store& store, Collector& col, const TrunkRating& rating) {
  return ImportCalls(store, col, rating, std::chrono::system_clock::now());
}

ImportResult ImportCalls(Store& store, Collector& col, const TrunkRating& rating, TimePoint now) {
  TimePoint start = AddLocalDate(now, 0, -3, 0);
  if (auto point = ParseRFC3339(store.GetState(kImportPointKey))) start = *point - kLookBack;
  TimePoint since = WallClockSafeSince(start, now);

  auto calls = col.Fetch(since);
  if (!calls) return {0, calls.error()};
  // Calls that were still running at `since` are written by the PBX only when
  // they end, possibly after later calls moved the import point past them.
  std::vector<Call> running;
  if (auto* fetcher = dynamic_cast<RunningCallsFetcher*>(&col)) {
    auto got = fetcher->FetchRunning(since);
    if (!got) return {0, got.error()};
    running = std::move(*got);
  }

  // One transaction for the pass: one sync to disk instead of one per call.
  if (auto begun = store.Begin(); !begun) return {0, begun.error()};
  ImportResult result;
  TimePoint last = start;
  int64_t stored_after_point = 0;
  // Stores `batch` up to the first failed insert; counts the calls added.
  auto store_all = [&](std::vector<Call>& batch, bool moves_point) {
    for (Call& call : batch) {
      Price(call, rating);
      auto added = store.InsertCall(call);
      if (!added) {
        result.error = added.error();
        return;
      }
      if (moves_point && call.Start > last) last = call.Start;
      if (*added) {
        ++result.stored;
        if (moves_point) ++stored_after_point;
      }
    }
  };
  store_all(*calls, true);
  // Running calls began before the import point: they never move it.
  if (!result.error) store_all(running, false);
  if (!result.error && stored_after_point > 0) store.SetState(kImportPointKey, FormatRFC3339Local(last));
  // Committed also after an error, so that the calls stored before it stay.
  if (auto committed = store.Commit(); !committed && !result.error) return {0, committed.error()};
  return result;
}

ImportLoop::ImportLoop(const Config& cfg, StavPripojenia& stav, Store& store, const TrunkRating& rating,
                       Factory factory)
    : cfg_(cfg), stav_(stav), store_(store), rating_(rating), factory_(std::move(factory)) {}

std::chrono::seconds ImportLoop::Pause() const { return std::chrono::seconds(std::max<int64_t>(cfg_.PollSec, 1)); }

void ImportLoop::Failed(const Error& err, std::string_view log_line) {
  stav_.Chyba(err);
  if (err.message == posledna_chyba_) return;
  Log(log_line);
  posledna_chyba_ = err.message;
}

void ImportLoop::Round() {
  if (!collector_) {
    auto made = factory_(cfg_);
    if (!made) {
      Failed(made.error(), fmt::format("Ustredna nie je dostupna: {} (skusam dalej kazdych {} s)", made.error().message,
                                       Pause().count()));
      return;
    }
    collector_ = std::move(*made);
    Logf("Kolektor: {} - pripojene", collector_->Name());
    posledna_chyba_.clear();
  }
  ImportResult pass = ImportCalls(store_, *collector_, rating_);
  if (pass.error) {
    Failed(*pass.error, fmt::format("Chyba pri importe CDR: {}", pass.error->message));
    return;
  }
  if (!posledna_chyba_.empty()) {
    Log("Spojenie s ustrednou obnovene");
    posledna_chyba_.clear();
  }
  stav_.Uspech(collector_->Name());
  if (pass.stored > 0) Logf("Importovanych {} novych hovorov", pass.stored);
}

void RunImportLoop(const Config& cfg, StavPripojenia& stav, Store& store, const TrunkRating& rating) {
  ImportLoop loop(cfg, stav, store, rating, NewCollector);
  for (;;) {
    loop.Round();
    std::this_thread::sleep_for(loop.Pause());
  }
}
