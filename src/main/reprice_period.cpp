/*
 * Drives re-pricing batch by batch through a RepriceSource, rating each stored call again and
 * tallying the results per trunk, then formats the tallies as a console table. RepriceCalls keeps
 * the tallies in a map keyed by trunk name, so the outcome comes out in byte order of the names.
 * repriceReport adds them into the final row.
 */
#include "main/reprice_period.h"

#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/call.h"
#include "rating/rating.h"

RepriceOutcome RepriceCalls(RepriceSource& source, const TrunkRating& rating, const RepriceOptions& options) {
  std::map<std::string, TrunkRepricing> by_trunk;
  Call call;  // reused: only Trunk, Dst, Dialled and BillSec are read by the rating
  call.Direction = CallDirection::kOut;
  call.Status = "ANSWERED";
  auto reprice = [&](StoredPrice& stored) {
    call.Trunk = stored.Trunk;
    call.Dst = stored.Dst;
    call.Dialled = stored.Dialled;
    call.BillSec = stored.BillSec;
    Rating now = rating.Rate(call);
    TrunkRepricing& t = by_trunk[stored.Trunk];
    ++t.calls;
    t.old_total += Money::FromPrice(stored.Cost);
    t.new_total += Money::FromPrice(now.cost);
    // `changed` counts only price changes, yet a new destination name or operator alone still
    // makes the call be written back.
    if (now.cost != stored.Cost) ++t.changed;
    if (now.cost == stored.Cost && now.dst_name == stored.DstName && now.operator_name == stored.Operator) {
      return false;
    }
    stored.Cost = now.cost;
    stored.DstName = std::move(now.dst_name);
    stored.Operator = std::move(now.operator_name);
    return true;
  };

  RepriceOutcome outcome;
  RepriceCursor cursor;
  for (;;) {
    // Counted into the totals only once the batch is stored.
    auto kept = by_trunk;
    auto read = source.Batch(cursor, options.batch, !options.dry_run, reprice);
    if (!read) {
      by_trunk = std::move(kept);
      outcome.error = read.error();
      break;
    }
    if (*read == 0) break;
    // The pause follows only written batches with a positive rest; a dry run reads on at once.
    if (!options.dry_run && options.rest.count() > 0) std::this_thread::sleep_for(options.rest);
  }
  for (auto& [trunk, t] : by_trunk) {
    t.trunk = trunk;
    outcome.trunks.push_back(std::move(t));
  }
  return outcome;
}

std::string repriceReport(const std::vector<TrunkRepricing>& trunks) {
  std::string out = fmt::format("{:<20} {:>10} {:>10} {:>16} {:>16}\n", "Linka", "Hovorov", "Zmenenych",
                                "Povodne spolu", "Nove spolu");
  TrunkRepricing sum;
  for (const TrunkRepricing& t : trunks) {
    out += fmt::format("{:<20} {:>10} {:>10} {:>16} {:>16}\n", t.trunk.empty() ? "(bez linky)" : t.trunk, t.calls,
                       t.changed, t.old_total.Format(), t.new_total.Format());
    sum.calls += t.calls;
    sum.changed += t.changed;
    sum.old_total += t.old_total;
    sum.new_total += t.new_total;
  }
  out += fmt::format("{:<20} {:>10} {:>10} {:>16} {:>16}\n", "Spolu", sum.calls, sum.changed, sum.old_total.Format(),
                     sum.new_total.Format());
  return out;
}
