#include "main/reprice_period.h"

#include <cmath>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/call.h"
#include "rating/rating.h"

namespace {

int64_t TenThousandths(double cost) { return std::llround(cost * 10000); }

std::string Money(int64_t ten_thousandths) {
  int64_t magnitude = ten_thousandths < 0 ? -ten_thousandths : ten_thousandths;
  return fmt::format("{}{}.{:04}", ten_thousandths < 0 ? "-" : "", magnitude / 10000, magnitude % 10000);
}

}  // namespace

RepriceOutcome RepriceCalls(RepriceSource& source, const TrunkRating& rating, const RepriceOptions& options) {
  std::map<std::string, TrunkRepricing> by_trunk;
  Call call;  // reused: only Trunk, Dst and BillSec are read by the rating
  call.Direction = CallDirection::kOut;
  call.Status = "ANSWERED";
  auto reprice = [&](StoredPrice& stored) {
    call.Trunk = stored.Trunk;
    call.Dst = stored.Dst;
    call.BillSec = stored.BillSec;
    Rating now = rating.Rate(call);
    TrunkRepricing& t = by_trunk[stored.Trunk];
    ++t.calls;
    int64_t before = TenThousandths(stored.Cost);
    t.old_total += before;
    t.new_total += TenThousandths(now.cost);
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
                       t.changed, Money(t.old_total), Money(t.new_total));
    sum.calls += t.calls;
    sum.changed += t.changed;
    sum.old_total += t.old_total;
    sum.new_total += t.new_total;
  }
  out += fmt::format("{:<20} {:>10} {:>10} {:>16} {:>16}\n", "Spolu", sum.calls, sum.changed, Money(sum.old_total),
                     Money(sum.new_total));
  return out;
}
