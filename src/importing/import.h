#pragma once
// The import pass and the background import loop that runs it every
// `poll_sec` seconds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/call.h"
#include "importing/status.h"
#include "util/error.h"

class CallWriter;
class TrunkRating;

// The configuration's default of ext_max_len, for callers that have none.
inline constexpr int64_t kDefaultExtMaxLen = 4;

struct ImportResult {
  int64_t stored = 0;                         // calls newly stored, also those stored before an error
  std::optional<Error> error;                 // why the pass stopped early
  FailedPart failed_part = FailedPart::kPbx;  // what `error` failed at
  // Set when the fetch was a full batch that ended in the past: more calls
  // wait, and the next pass should follow at once, resuming here.
  std::optional<TimePoint> resume_from;
};

// One import pass: fetches the calls that began after the stored import point
// less five minutes (three months back when none is stored; earlier by the
// change when the local clocks have gone back since then) together with the
// calls that were still running at that moment (Collector::FetchRunning), prices the answered outgoing ones, stores
// each call unless its unique id is already stored, and moves the import point to the newest start of the main fetch
// when a call of it was new; the running calls never move it. The pass runs in one store transaction that is committed
// also when it stops at an error, so the calls stored before the error stay stored; the import point then stays where
// it was. `now` is the moment the pass takes as the present.
//
// The import point never moves beyond the present plus a small allowance for
// the PBX's clock running ahead: a call dated later is stored (and logged once,
// by its unique id and start) without holding back the calls after it. A
// stored point beyond that counts as none.
//
// `resume_from`, the `resume_from` of the pass before: the fetch starts just
// before it, without the look-back, so that the calls sharing the start at
// which the batch ended are read again (and ignored as stored).
//
// Catch-up: when the pass adds a call of a conversation that began before
// the fetch's window (by its linkedid, see LinkedIDStart, else by its
// earliest stored call), the calls of that conversation from its start (at
// most a week back) up to the window are fetched (Collector::FetchLinked) and
// stored in the same pass, as running calls are.
//
// Conversations: the pass rebuilds the conversations of the calls it added
// (RebuildConversations, `ext_max_len` as configured; also after a failure,
// for the calls stored before it) and counts the incomplete ones that ended
// 24 hours before `now` (CallWriter::CountWaitingConversations), in its
// transaction.
ImportResult ImportCalls(CallWriter& store, Collector& col, const TrunkRating& rating);
ImportResult ImportCalls(CallWriter& store, Collector& col, const TrunkRating& rating, TimePoint now,
                         std::optional<TimePoint> resume_from = std::nullopt, int64_t ext_max_len = kDefaultExtMaxLen);

// Builds anew and stores (CallWriter::WriteConversations) the conversations
// of the stored calls whose keys (ConversationKey) are `keys`, each from all
// of its stored calls: those of its keys, and those of every conversation
// that a SIP, PJSIP or Local channel joins to it (a call joining by a channel
// is looked for up to a day before the conversation's earliest call).
// `rating`, `ext_max_len` and `now` as BuildConversation takes them. `known`:
// stored calls that the caller holds as they were stored, not read again.
Status RebuildConversations(CallWriter& store, const TrunkRating& rating, int64_t ext_max_len,
                            const std::set<std::string>& keys, TimePoint now, std::span<const Call* const> known = {});

// Rebuilds (RebuildConversations) the conversations of the stored calls that
// began in [period->first, period->second), of every stored call without a
// period, `batch` calls per transaction in the order of their ids, calling
// `before_first` (when set) before the first batch. The count of calls read.
Result<int64_t> RebuildStoredConversations(CallWriter& store, const TrunkRating& rating, int64_t ext_max_len,
                                           TimePoint now, const std::optional<std::pair<TimePoint, TimePoint>>& period,
                                           int64_t batch, const std::function<void()>& before_first = {});

// Builds the conversations of the calls stored before the store kept them
// (RebuildStoredConversations of every call), logged before and after when
// there are calls; then notes in the store's state that it is done, so that
// it runs once. A store made with conversations has nothing to build.
Status BuildStoredConversations(CallWriter& store, const TrunkRating& rating, int64_t ext_max_len, TimePoint now,
                                int64_t batch = 20000);

// The start of the conversation whose linkedid (an Asterisk uniqueid) is
// `linkedid`: "[systemname-]<Unix seconds>.<counter>"; nothing for any other
// text.
std::optional<TimePoint> LinkedIDStart(std::string_view linkedid);

// Reconciliation with the PBX: compares per local wall-clock hour from the
// hour of `from` up to `to` the PBX's count of distinct unique ids with the
// stored calls of that source, fetches each hour whose counts differ again
// and stores its calls that are missing (each hour in a transaction of its
// own, with the conversations they touch rebuilt), logging per hour how many
// it added. The count of calls added.
Result<int64_t> Reconcile(CallWriter& store, HourlyCounter& pbx, const TrunkRating& rating, TimePoint from,
                          TimePoint to, int64_t ext_max_len = kDefaultExtMaxLen);

// When the import loop reconciles (Reconcile): every `interval` over the
// last `recent`, and once a day over the last `deep`. An interval of 0 or
// less turns it off; a span of 0 or less leaves its check out.
struct ReconcileSettings {
  std::chrono::seconds interval{600};
  std::chrono::seconds recent{std::chrono::hours(48)};
  std::chrono::seconds deep{std::chrono::days(35)};
};

// The state of the import loop between rounds. One thread only.
class ImportLoop {
 public:
  using Factory = std::function<Result<std::unique_ptr<Collector>>()>;
  // `poll_sec` is the configured pause; the other references must outlive
  // the loop; `factory` makes the collector. `after_pass`, when set, runs on
  // the loop's thread after each successful pass that read no backlog (and
  // its reconciling): the checks and reports that read the new calls, once
  // the store holds the calls up to the present.
  ImportLoop(int64_t poll_sec, StavPripojenia& stav, CallWriter& store, const TrunkRating& rating, Factory factory,
             ReconcileSettings reconcile = {}, int64_t ext_max_len = kDefaultExtMaxLen,
             std::function<void()> after_pass = {});

  // One round: creates the collector when there is none (on failure the
  // round ends there), then runs one pass with it, reports the outcome to
  // the status and logs what changed; after a pass that read no backlog,
  // reconciles when that is due (the first time one interval after the
  // first pass).
  void Round();
  // The pause after the latest round: none after a pass that fetched a full
  // batch (a backlog is read in one go), else `poll_sec`, at least 1 second.
  std::chrono::seconds Pause() const;

 private:
  // Records `err`, failed at `part`, in the status; logs `log_line` unless the
  // last logged failure had the same text.
  void Failed(const Error& err, FailedPart part, std::string_view log_line);
  void ReconcileWhenDue();

  int64_t poll_sec_;
  StavPripojenia& stav_;
  CallWriter& store_;
  const TrunkRating& rating_;
  Factory factory_;
  std::unique_ptr<Collector> collector_;         // kept for good once made
  std::string posledna_chyba_;                   // text of the last failure logged
  FailedPart posledna_cast_ = FailedPart::kPbx;  // what it failed at
  std::optional<TimePoint> resume_from_;         // of the latest pass, when it was full
  ReconcileSettings reconcile_;
  int64_t ext_max_len_;
  std::optional<TimePoint> next_recent_, next_deep_;  // when the checks are due; none before the first pass
  std::function<void()> after_pass_;
};

// The import loop; never returns. Run it on a thread of its own, started once
// by the service with the pause `poll_sec`, the status it reports to, the
// store and the per-trunk rating, all of which must outlive the process, and
// the factory of the collector, and ImportLoop's `after_pass`. It creates a collector (retrying every
// `poll_sec` seconds until one is made, then keeping it), runs a pass, records
// the outcome in `stav`, logs each distinct failure once, and pauses
// `poll_sec` seconds (at least 1) after every pass or failed attempt, except
// after a pass that fetched a full batch. `after_pass` as ImportLoop's.
[[noreturn]] void RunImportLoop(int64_t poll_sec, StavPripojenia& stav, CallWriter& store, const TrunkRating& rating,
                                ImportLoop::Factory factory, ReconcileSettings reconcile = {},
                                int64_t ext_max_len = kDefaultExtMaxLen, std::function<void()> after_pass = {});
