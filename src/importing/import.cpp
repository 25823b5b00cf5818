#include "importing/import.h"

#include <thread>

#include "rating/rating.h"
#include "store/store.h"
#include "util/log.h"
#include "util/time.h"

namespace {

constexpr std::string_view kImportPointKey = "last_import";
constexpr std::chrono::minutes kLookBack{5};
// How far the PBX's clock may run ahead of this machine's before a call
// counts as dated in the future. No more than the look-back, so that the
// pass after a point held at this bound still reaches back to the present.
constexpr std::chrono::minutes kClockAllowance{5};
static_assert(kClockAllowance <= kLookBack);

// The PBX stores wall-clock times. When the clocks have gone back since
// `start`, the calls of the repeated hour carry wall-clock times below that
// of `start`: the fetch starts earlier by the change, and the store ignores
// the calls read twice.
TimePoint WallClockSafeSince(TimePoint start, TimePoint now) {
  std::chrono::seconds set_back = LocalOffset(start) - LocalOffset(now);
  return set_back > std::chrono::seconds(0) ? start - set_back : start;
}

void Price(Call& call, const TrunkRating& rating) {
  if (!GetsPrice(call)) return;
  Rating r = rating.Rate(call);
  call.DstName = std::move(r.dst_name);
  call.Operator = std::move(r.operator_name);
  call.Cost = r.cost;
}

}  // namespace

ImportResult ImportCalls(CallWriter& store, Collector& col, const TrunkRating& rating) {
  return ImportCalls(store, col, rating, std::chrono::system_clock::now());
}

ImportResult ImportCalls(CallWriter& store, Collector& col, const TrunkRating& rating, TimePoint now,
                         std::optional<TimePoint> resume_from) {
  const TimePoint latest_point = now + kClockAllowance;
  TimePoint start, since;
  if (resume_from) {
    // The batch before may have ended within the second of its newest start.
    start = *resume_from;
    since = start - std::chrono::seconds(1);
  } else {
    start = AddLocalDate(now, 0, -3, 0);
    auto point = ParseRFC3339(store.GetState(kImportPointKey));
    // A point beyond the present came from a call dated in the future: the
    // calls after it may have been passed over, so it is not trusted.
    if (point && *point <= latest_point) start = *point - kLookBack;
    since = WallClockSafeSince(start, now);
  }

  auto batch = col.Fetch(since);
  if (!batch) return {0, batch.error(), FailedPart::kPbx, {}};
  // Calls that were still running at `since` are written by the PBX only when
  // they end, possibly after later calls moved the import point past them.
  auto running = col.FetchRunning(since);
  if (!running) return {0, running.error(), FailedPart::kPbx, {}};

  // One transaction for the pass: one sync to disk instead of one per call.
  auto transaction = store.Begin();
  if (!transaction) return {0, transaction.error(), FailedPart::kLocalDatabase, {}};
  ImportResult result;
  TimePoint last = start;
  int64_t stored_after_point = 0;
  // Stores `calls` up to the first failed insert; counts the calls added.
  auto store_all = [&](std::vector<Call>& calls, bool moves_point) {
    for (Call& call : calls) {
      Price(call, rating);
      auto added = store.InsertCall(call);
      if (!added) {
        result.error = added.error();
        result.failed_part = FailedPart::kLocalDatabase;
        return;
      }
      if (moves_point && call.Start > last) last = call.Start;
      if (*added) {
        ++result.stored;
        if (moves_point) ++stored_after_point;
        if (call.Start > latest_point) {
          Logf("Hovor {} ma zaciatok v buducnosti ({}); bod importu zostava pri sucasnom case", call.UniqueID,
               FormatRFC3339Local(call.Start));
        }
      }
    }
  };
  store_all(batch->calls, true);
  // Running calls began before the import point: they never move it.
  if (!result.error) store_all(*running, false);
  if (!result.error && stored_after_point > 0) {
    store.SetState(kImportPointKey, FormatRFC3339Local(std::min(last, latest_point)));
  }
  // A full batch that ended in the future reaches the present already; one
  // that ended in its first second cannot move on.
  if (!result.error && batch->full && last <= latest_point && last - std::chrono::seconds(1) > since) {
    result.resume_from = last;
  }
  // Committed also after an error, so that the calls stored before it stay.
  if (auto committed = transaction->Commit(); !committed && !result.error) {
    return {0, committed.error(), FailedPart::kLocalDatabase, {}};
  }
  return result;
}

ImportLoop::ImportLoop(int64_t poll_sec, StavPripojenia& stav, CallWriter& store, const TrunkRating& rating,
                       Factory factory)
    : poll_sec_(poll_sec), stav_(stav), store_(store), rating_(rating), factory_(std::move(factory)) {}

std::chrono::seconds ImportLoop::Pause() const {
  if (resume_from_) return std::chrono::seconds(0);
  return std::chrono::seconds(std::max<int64_t>(poll_sec_, 1));
}

void ImportLoop::Failed(const Error& err, FailedPart part, std::string_view log_line) {
  stav_.Chyba(err, part);
  if (err.message == posledna_chyba_) return;
  Log(log_line);
  posledna_chyba_ = err.message;
  posledna_cast_ = part;
}

void ImportLoop::Round() {
  if (!collector_) {
    auto made = factory_();
    if (!made) {
      Failed(made.error(), FailedPart::kPbx,
             fmt::format("Ustredna nie je dostupna: {} (skusam dalej kazdych {} s)", made.error().message,
                         Pause().count()));
      return;
    }
    collector_ = std::move(*made);
    Logf("Kolektor: {} - pripojene", collector_->Name());
    posledna_chyba_.clear();
  }
  ImportResult pass = ImportCalls(store_, *collector_, rating_, std::chrono::system_clock::now(), resume_from_);
  resume_from_ = pass.resume_from;
  if (pass.error) {
    // A failure of the local database (locked, full, read-only, out of
    // descriptors) is no PBX outage, and is told apart in the log too.
    Failed(*pass.error, pass.failed_part,
           pass.failed_part == FailedPart::kLocalDatabase
               ? fmt::format("Chyba lokalnej databazy pri importe: {}", pass.error->message)
               : fmt::format("Chyba pri importe CDR: {}", pass.error->message));
    return;
  }
  if (!posledna_chyba_.empty()) {
    Log(posledna_cast_ == FailedPart::kLocalDatabase ? "Zapis do lokalnej databazy obnoveny"
                                                     : "Spojenie s ustrednou obnovene");
    posledna_chyba_.clear();
  }
  stav_.Uspech(collector_->Name());
  if (pass.stored > 0) Logf("Importovanych {} novych hovorov", pass.stored);
}

void RunImportLoop(int64_t poll_sec, StavPripojenia& stav, CallWriter& store, const TrunkRating& rating,
                   ImportLoop::Factory factory) {
  ImportLoop loop(poll_sec, stav, store, rating, std::move(factory));
  for (;;) {
    loop.Round();
    std::this_thread::sleep_for(loop.Pause());
  }
}
