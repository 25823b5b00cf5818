#pragma once
// Re-pricing the stored answered outgoing calls of a period by the pricelists
// as they are now, after a pricelist was corrected.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/store.h"
#include "util/error.h"
#include "util/money.h"

class TrunkRating;

// The calls of a period as re-pricing reads and writes them. Store gives them
// through StoreCalls; tests use a fake.
class RepriceSource {
 public:
  virtual ~RepriceSource() = default;
  // Store::RepriceBatch over the period: up to `limit` calls after `cursor`,
  // each handed to `reprice`; the changed ones written back in one
  // transaction unless `write` is false. The count read; 0 at the end.
  virtual Result<int64_t> Batch(RepriceCursor& cursor, int64_t limit, bool write,
                                const std::function<bool(StoredPrice& call)>& reprice) = 0;
};

// The answered outgoing calls of [from, to) in `store`.
class StoreCalls : public RepriceSource {
 public:
  StoreCalls(CallWriter& store, TimePoint from, TimePoint to) : store_(store), from_(from), to_(to) {}
  Result<int64_t> Batch(RepriceCursor& cursor, int64_t limit, bool write,
                        const std::function<bool(StoredPrice& call)>& reprice) override {
    return store_.RepriceBatch(from_, to_, cursor, limit, write, reprice);
  }

 private:
  CallWriter& store_;
  TimePoint from_, to_;
};

// The outcome for the calls of one trunk.
struct TrunkRepricing {
  std::string trunk;    // empty for calls stored without one
  int64_t calls = 0;    // calls re-priced
  int64_t changed = 0;  // those whose price changed
  Money old_total;      // the sum of their prices before
  Money new_total;      // and after
  bool operator==(const TrunkRepricing&) const = default;
};

struct RepriceOptions {
  bool dry_run = false;   // compute and count, write nothing
  int64_t batch = 10000;  // calls per transaction (about a tenth of a second)
  // The pause after each written batch, in which another process waiting for
  // the lock (the service, trying again every millisecond) gets it.
  std::chrono::milliseconds rest{5};
};

struct RepriceOutcome {
  std::vector<TrunkRepricing> trunks;  // by trunk name, in byte order
  std::optional<Error> error;          // why the run stopped early; the batches before it are stored
};

// Re-prices every call of `source` with `rating`, as the import pass prices
// a call: a call whose price, destination name or operator differs is written
// back. Batches are transactions of their own: a run stopped half-way leaves
// every call either as it was or re-priced, and a second run completes it.
RepriceOutcome RepriceCalls(RepriceSource& source, const TrunkRating& rating, const RepriceOptions& options);

// The console report: a header, one line per trunk (calls, changed, old and
// new total with four decimals), and the sums.
std::string repriceReport(const std::vector<TrunkRepricing>& trunks);
