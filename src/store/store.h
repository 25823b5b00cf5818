#pragma once
// The local call database: every imported call once, a key/value state table,
// and the report queries over them.
//
// A Store keeps its file in SQLite's write-ahead-log mode and owns one writing
// connection for the life of the process: the operations that change the file
// run on it one at a time under one lock, each holding it from its first
// statement until its rows are released (GetState reads there too). Every
// query of calls runs on a reading connection of its own (up to 8 at once,
// more callers wait for one to be free), sees the calls committed when it
// began, and neither waits for the writer nor holds it up. Any thread may call
// any operation.
// Errors carry SQLite's own message and its result code in Error::code.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/call.h"
#include "core/conversation_record.h"
#include "core/ext_totals.h"
#include "core/extension_set.h"
#include "util/error.h"
#include "util/money.h"

// The report filter. Each text field, when not empty, must match exactly.
struct CallFilter {
  TimePoint From{};                    // start of the period, inclusive
  TimePoint To{};                      // end of the period, exclusive
  std::string Ext{};                   // extension
  std::string Direction{};             // DirectionText of a direction; any other text matches no call
  std::string Trunk{};                 // trunk (never matches calls stored without one)
  std::string Search{};                // substring of dst, src or dst_name; SQL LIKE wildcards act as such
  std::optional<ExtensionSet> Dept{};  // when set, only the calls whose extension is in it
  int64_t Limit = 0;                   // page size; 0 or less means 200, no upper bound
  int64_t Offset = 0;                  // matching calls to skip, newest first; negative means 0
};

// Totals of one trunk over a filter.
struct TrunkTotals {
  std::string Trunk;  // empty for calls stored without one
  int64_t Calls = 0;
  int64_t Answered = 0;  // status exactly "ANSWERED"
  int64_t BillSec = 0;
  Money Cost;

  bool operator==(const TrunkTotals&) const = default;
};

// Totals of one destination name of the priced outgoing calls.
struct DestinationTotals {
  std::string DstName;
  int64_t Calls = 0;
  int64_t BillSec = 0;
  Money Cost;

  bool operator==(const DestinationTotals&) const = default;
};

// Totals of one local calendar day.
struct DayTotals {
  std::string Day;  // "YYYY-MM-DD", local time
  int64_t Calls = 0;
  int64_t Answered = 0;
  int64_t BillSec = 0;
  Money Cost;

  bool operator==(const DayTotals&) const = default;
};

// One page of calls and the number of all calls that match the filter.
struct CallPage {
  std::vector<Call> calls;  // newest start first
  int64_t total = 0;
};

// The filter of the conversations: that of the calls applied to the
// conversation's own fields (Search: a part of its number or dst_name), and
// two more.
struct ConversationFilter : CallFilter {
  bool Missed = false;      // only the missed ones (incoming, not answered)
  bool Unreturned = false;  // only the missed ones that nobody returned
};

// One page of conversations and the number of all that match the filter.
struct ConversationPage {
  std::vector<Conversation> conversations;  // newest start first
  int64_t total = 0;
};

// One conversation and its stored calls (those of every key of it), in the
// order of their start, then sequence, then id.
struct ConversationLegs {
  Conversation conversation;
  std::vector<Call> calls;
};

// A place in the order of ReadCallChunk: the stored start and the ID of the
// last call of a chunk. Made by the store; callers only pass it back.
struct CallCursor {
  std::string start;
  int64_t id = 0;
};

// A chunk of ReadCallChunk.
struct CallChunk {
  std::vector<Call> calls;
  std::optional<CallCursor> next;  // empty: no calls follow
};

class ImportBatch;

// The key of the state under which the conversations of the calls stored
// before they were kept are noted as built; the store drops it with
// conversations of an older layout, so that they are built again.
inline constexpr std::string_view kConversationsBuiltKey = "conversations_built";

// The key of the state that records Store::PurgedBefore (RFC 3339).
inline constexpr std::string_view kPurgedBeforeKey = "purged_before";

// The calls to one called number.
struct NumberTotals {
  std::string Dst;
  int64_t Calls = 0;
  int64_t BillSec = 0;  // sum of answered seconds

  bool operator==(const NumberTotals&) const = default;
};

// The price of one stored answered outgoing call, as re-pricing reads it and
// writes it back.
struct StoredPrice {
  int64_t ID = 0;
  std::string Dst;
  std::string Dialled{};  // as Call::Dialled
  int64_t BillSec = 0;
  std::string Trunk;  // empty also when stored as NULL
  double Cost = 0;
  std::string DstName;
  std::string Operator;
};

// How far a re-pricing run has come. The default value stands before every
// call of the period.
struct RepriceCursor {
  int64_t id = 0;       // the last call handled; calls go in the order of their id
  int64_t end_id = -1;  // the largest id of the period, found by the first batch
};

// The records of the report queries: each holds the filters its report
// honours, made from the page's filter (CallFilter) by keeping those.
//
// The calls that match all but the paging of a CallFilter.
struct CallMatch {
  TimePoint From{}, To{};
  std::string Ext, Direction, Trunk, Search;  // as in CallFilter
  std::optional<ExtensionSet> Dept;
  CallMatch() = default;
  CallMatch(const CallFilter& f)  // NOLINT(google-explicit-constructor): every report is asked with the page's filter
      : From(f.From), To(f.To), Ext(f.Ext), Direction(f.Direction), Trunk(f.Trunk), Search(f.Search), Dept(f.Dept) {}
};

// Per-extension totals: the extension is the key, not a filter; the
// department keeps the keys in it.
struct ExtTotalsQuery {
  TimePoint From{}, To{};
  std::string Direction, Trunk;
  std::optional<ExtensionSet> Dept;
  ExtTotalsQuery() = default;
  ExtTotalsQuery(const CallFilter& f)  // NOLINT(google-explicit-constructor)
      : From(f.From), To(f.To), Direction(f.Direction), Trunk(f.Trunk), Dept(f.Dept) {}
};

// Per-trunk totals.
struct TrunkTotalsQuery {
  TimePoint From{}, To{};
  std::string Ext, Direction, Trunk;
  std::optional<ExtensionSet> Dept;
  TrunkTotalsQuery() = default;
  TrunkTotalsQuery(const CallFilter& f)  // NOLINT(google-explicit-constructor)
      : From(f.From), To(f.To), Ext(f.Ext), Direction(f.Direction), Trunk(f.Trunk), Dept(f.Dept) {}
};

// Per-destination totals: always of the outgoing calls.
struct DestinationQuery {
  TimePoint From{}, To{};
  std::string Ext, Trunk, Search;
  std::optional<ExtensionSet> Dept;
  DestinationQuery() = default;
  DestinationQuery(const CallFilter& f)  // NOLINT(google-explicit-constructor)
      : From(f.From), To(f.To), Ext(f.Ext), Trunk(f.Trunk), Search(f.Search), Dept(f.Dept) {}
};

// The writing side of the store: the import, its state and re-pricing.
class CallWriter {
 public:
  virtual ~CallWriter() = default;

  // The value stored under `key`; empty text when there is none or the
  // database fails.
  virtual std::string GetState(std::string_view key) = 0;
  // Stores `value` under `key`, replacing an earlier value. A failure is
  // dropped: the caller learns nothing.
  virtual void SetState(std::string_view key, std::string_view value) = 0;

  // Stores `call` (all fields but ID and ExtName; the start as UTC text with
  // whole seconds) unless a call with its UniqueID is already stored (the
  // stored row is then left as it is) or it started before PurgedBefore. True
  // when a row was added; an error only for a database failure.
  virtual Result<bool> InsertCall(const Call& call) = 0;

  // The calls that started before this instant were purged (Store::
  // PurgeBefore): none is stored again, so that the kept totals of their
  // periods stay as they were. TimePoint::min() when nothing was purged.
  virtual TimePoint PurgedBefore() { return TimePoint::min(); }

  // The earliest start of the stored calls of the conversation `linkedid`
  // (not empty); nullopt when none is stored.
  virtual Result<std::optional<TimePoint>> OldestOfConversation(std::string_view linkedid) = 0;

  // Per local wall-clock hour ("YYYY-MM-DD HH") of the start, the stored
  // calls that began from `from` (included) to `to` (excluded) and whose
  // unique id begins with `key_prefix`; hours without any are left out.
  virtual Result<HourCounts> CountPerHour(TimePoint from, TimePoint to, std::string_view key_prefix) = 0;

  // Opens the transaction of one batch of statements (the import pass); see
  // ImportBatch. Fails while a batch is open.
  virtual Result<ImportBatch> Begin() = 0;

  // The conversations, kept beside the calls: one row each, its keys as
  // aliases (so that a late call finds its conversation), and totals per
  // period kept like those of the calls, of the counted conversations only.
  // Read and written on the writing connection, so that they see the calls of
  // the open batch; a write outside a batch is a transaction of its own.
  //
  // Whether the writer keeps conversations at all: RebuildConversations
  // does nothing for one that does not (a writer that measures the import
  // without them).
  virtual bool KeepsConversations() const { return true; }
  // The stored calls of the conversations `keys` (ConversationKey): those
  // whose linkedid is one of them, those without a linkedid whose unique id is
  // one, and likewise those of every key stored as joined with one of them;
  // leaving out those whose UniqueID is in `known` (the caller has them).
  // Each call once, in the order of their id.
  virtual Result<std::vector<Call>> CallsOfConversations(std::span<const std::string> keys,
                                                         const std::unordered_set<std::string_view>& known) = 0;
  // The non-empty linkedids of the stored calls whose channel or dstchannel
  // is one of `channels` (exact names) and that began from `from` to `to`,
  // both included, once per call and name found: mostly the callers' own,
  // which the caller drops faster than a distinct query would.
  virtual Result<std::vector<std::string>> LinkedIDsOnChannels(std::span<const std::string> channels, TimePoint from,
                                                               TimePoint to) = 0;
  // Stores each of `conversations` in place of every stored conversation
  // that one of its keys belongs to (it keeps the smallest id among them, or
  // gets a new one), with its keys as aliases; the totals lose the replaced
  // ones and gain the new ones that are counted.
  virtual Status WriteConversations(std::span<const Conversation> conversations) = 0;
  // Marks counted the stored conversations that were not, and that ended at
  // or before `ended_by`, adding them to the totals; their number.
  virtual Result<int64_t> CountWaitingConversations(TimePoint ended_by) = 0;
  // Up to `limit` keys of the conversations of the stored calls with an id
  // above `after_id` that began in [period->first, period->second) (any call
  // without a period), in the order of the calls' ids; `after_id` moves to
  // the last call read. Empty when no call is left.
  virtual Result<std::vector<std::string>> ConversationKeysAfter(
      const std::optional<std::pair<TimePoint, TimePoint>>& period, int64_t& after_id, int64_t limit) = 0;

  // One batch of re-pricing in three steps: reads up to `limit` answered
  // outgoing calls that started in [from, to), after `cursor`, in the order
  // of their id (the calls of the period stored when the first batch ran, and
  // any later ones with ids among them) on a reading connection; hands each
  // to `reprice`, which may change Cost, DstName and Operator and returns
  // whether it did, holding no lock of the store; then, when `write` is true,
  // stores the changed ones in one transaction, which either stores the whole
  // batch or, on an error, nothing of it. A call that another connection
  // changed between the read and the write (its number, answered seconds,
  // trunk, start or extension, or whether it gets a price) keeps its stored
  // price; a later run prices it. `cursor` moves to the last call read. The
  // count of calls read, 0 when none is left.
  virtual Result<int64_t> RepriceBatch(TimePoint from, TimePoint to, RepriceCursor& cursor, int64_t limit, bool write,
                                       const std::function<bool(StoredPrice& call)>& reprice) = 0;
};

// The reading side: the calls and the reports over them.
class ReportReader {
 public:
  virtual ~ReportReader() = default;

  // One page of the calls that match `f` (Limit, Offset applied), newest start
  // first (calls of one second in the order of ReadCallChunk), with ID set
  // and ExtName empty; a start that does not read gives TimePoint{}, a price
  // that is not a number (NULL, or text such as '0,5' written by another
  // program) gives NaN, which every sum counts as 0. `total` counts every
  // match, regardless of Limit and Offset. An error when the database fails
  // or a row does not read, and "Hľadaný text je príliš dlhý ..." for a
  // Search beyond the database's limit on LIKE patterns (50,000 bytes by
  // default).
  virtual Result<CallPage> QueryCalls(const CallFilter& f) = 0;

  // The `total` of QueryCalls alone, with its errors.
  virtual Result<int64_t> CountCalls(const CallMatch& f) = 0;

  // Up to `count` (at least 1) of the calls that match `f`, in the order of
  // QueryCalls with ties of one second broken by the highest ID first,
  // beginning just after `after` (at the newest match when empty), read on a
  // reading connection that is given back before the result is returned.
  // `next` is set when the chunk is full: the `after` of the following chunk.
  // An error when the database fails or a row does not read, or the search
  // text is too long, as for QueryCalls.
  virtual Result<CallChunk> ReadCallChunk(const CallMatch& f, const std::optional<CallCursor>& after,
                                          int64_t count) = 0;

  // Per-extension totals over the period of `q`, highest total cost first;
  // one entry per distinct extension, Name empty.
  virtual Result<std::vector<ExtSummary>> Summary(const ExtTotalsQuery& q) = 0;

  // Per-trunk totals over the period of `q`; calls without a trunk (NULL or
  // empty) form one entry with an empty Trunk. Highest total cost first, then
  // by trunk.
  virtual Result<std::vector<TrunkTotals>> SummaryByTrunk(const TrunkTotalsQuery& q) = 0;

  // Per-destination totals of the outgoing calls with a destination name (the
  // rated ones) over the period of `q`. Highest total cost first, then most
  // calls, then by name.
  virtual Result<std::vector<DestinationTotals>> SummaryByDestination(const DestinationQuery& q) = 0;

  // One entry per local calendar day that the period [From, To) touches, in
  // date order, days without calls included with zeros. A day runs from its
  // local midnight to the next one (23 or 25 hours across a daylight-saving
  // change), cut to the period. Empty when From is not before To.
  virtual Result<std::vector<DayTotals>> SummaryByDay(const CallMatch& q) = 0;

  // The answered outgoing calls of `q` with answered seconds that no
  // pricelist rule priced: their destination is `unknown_destination`, or
  // empty with price 0 (stored while the pricelist had no rules). One entry
  // per number as pricing reads it (Call::Dialled, else Dst), in no
  // particular order.
  virtual Result<std::vector<NumberTotals>> UnpricedNumbers(const CallMatch& q,
                                                            std::string_view unknown_destination) = 0;

  // The stored call with row id `id` (ExtName empty); nullopt when there is
  // none. An error when the database fails or the row does not read.
  virtual Result<std::optional<Call>> CallByID(int64_t id) = 0;

  // One page of the conversations that match `f` (Limit, Offset as in
  // QueryCalls), newest start first, then highest id, read with id set and
  // without keys; `total` counts every match, the counted ones from the kept
  // totals when no Search asks for texts. Errors as QueryCalls.
  virtual Result<ConversationPage> QueryConversations(const ConversationFilter& f) = 0;

  // Up to `count` (at least 1) of the conversations that match `f`, in the
  // order of QueryConversations, after `after` as ReadCallChunk reads calls.
  virtual Result<std::vector<Conversation>> ReadConversationChunk(const ConversationFilter& f,
                                                                  const std::optional<CallCursor>& after, int64_t count,
                                                                  std::optional<CallCursor>& next) = 0;

  // The conversation with id `id` and its calls (ExtName empty); nullopt when
  // there is none.
  virtual Result<std::optional<ConversationLegs>> ConversationByID(int64_t id) = 0;

  // Per-extension totals of the counted conversations over the period of
  // `q`, ordered as Summary; Name empty.
  virtual Result<std::vector<ConversationSummary>> SummarizeConversations(const ExtTotalsQuery& q) = 0;

  // The distinct non-empty trunks / extensions of all stored calls, in byte
  // order ("1010" before "102"); empty on any failure.
  virtual std::vector<std::string> Trunks() = 0;
  virtual std::vector<std::string> Extensions() = 0;
};

class Store final : public CallWriter, public ReportReader {
 public:
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::string GetState(std::string_view key) override;
  void SetState(std::string_view key, std::string_view value) override;
  Result<bool> InsertCall(const Call& call) override;
  TimePoint PurgedBefore() override;
  Result<std::optional<TimePoint>> OldestOfConversation(std::string_view linkedid) override;
  Result<HourCounts> CountPerHour(TimePoint from, TimePoint to, std::string_view key_prefix) override;
  Result<ImportBatch> Begin() override;
  Result<std::vector<Call>> CallsOfConversations(std::span<const std::string> keys,
                                                 const std::unordered_set<std::string_view>& known) override;
  Result<std::vector<std::string>> LinkedIDsOnChannels(std::span<const std::string> channels, TimePoint from,
                                                       TimePoint to) override;
  Status WriteConversations(std::span<const Conversation> conversations) override;
  Result<int64_t> CountWaitingConversations(TimePoint ended_by) override;
  Result<std::vector<std::string>> ConversationKeysAfter(const std::optional<std::pair<TimePoint, TimePoint>>& period,
                                                         int64_t& after_id, int64_t limit) override;
  Result<int64_t> RepriceBatch(TimePoint from, TimePoint to, RepriceCursor& cursor, int64_t limit, bool write,
                               const std::function<bool(StoredPrice& call)>& reprice) override;

  Result<CallPage> QueryCalls(const CallFilter& f) override;
  Result<int64_t> CountCalls(const CallMatch& f) override;
  Result<CallChunk> ReadCallChunk(const CallMatch& f, const std::optional<CallCursor>& after, int64_t count) override;
  Result<std::vector<ExtSummary>> Summary(const ExtTotalsQuery& q) override;
  Result<std::vector<TrunkTotals>> SummaryByTrunk(const TrunkTotalsQuery& q) override;
  Result<std::vector<DestinationTotals>> SummaryByDestination(const DestinationQuery& q) override;
  Result<std::vector<DayTotals>> SummaryByDay(const CallMatch& q) override;
  Result<std::vector<NumberTotals>> UnpricedNumbers(const CallMatch& q, std::string_view unknown_destination) override;
  Result<std::optional<Call>> CallByID(int64_t id) override;
  Result<ConversationPage> QueryConversations(const ConversationFilter& f) override;
  Result<std::vector<Conversation>> ReadConversationChunk(const ConversationFilter& f,
                                                          const std::optional<CallCursor>& after, int64_t count,
                                                          std::optional<CallCursor>& next) override;
  Result<std::optional<ConversationLegs>> ConversationByID(int64_t id) override;
  Result<std::vector<ConversationSummary>> SummarizeConversations(const ExtTotalsQuery& q) override;
  std::vector<std::string> Trunks() override;
  std::vector<std::string> Extensions() override;

  // Notes that the alert of `threshold` (percent) of the budget of
  // `subject` for the month `month` was given: true when it is noted now,
  // false when it was noted before, also by an earlier run. Kept in the file
  // for good.
  Result<bool> NoteBudgetAlert(std::string_view month, std::string_view subject, int threshold);

  // The scheduled reports that went out: report `name` for `period` (the
  // report's own text of it, e.g. "2026-11"), one row each, kept for good.
  Result<bool> ReportSent(std::string_view name, std::string_view period);
  // Records the sending at `at`; a second record of the same pair is ignored.
  Status RecordReportSent(std::string_view name, std::string_view period, TimePoint at);

  // Whether Summary, SummaryByTrunk, SummaryByDay and the totals of
  // QueryCalls and CountCalls read the kept totals (the default) or sum the
  // calls themselves. Both give the same answers; the second is the reference
  // that tests and benchmarks compare with.
  void SetUseTotals(bool use);

  // From now on an operation, a read or a write, that meets a lock held by
  // another connection (another process on the same file) tries again every
  // millisecond for up to `timeout` before it fails with "database is
  // locked".
  void SetBusyTimeout(std::chrono::milliseconds timeout);

  // Removes the calls and the conversations that started before `cutoff`
  // (the calls' and conversations' own rows, not their kept totals, which
  // keep answering for the periods purged), in transactions of at most
  // `batch` rows each, so that the import and the page never wait long for
  // the writer. The cutoff is recorded first (PurgedBefore) and only ever
  // moves later. With `dry_run`, only counts. On a failure the batches
  // before it stay removed.
  struct PurgeCount {
    int64_t calls = 0;
    int64_t conversations = 0;
  };
  Result<PurgeCount> PurgeBefore(TimePoint cutoff, bool dry_run, int64_t batch = 2000);

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  friend Result<std::unique_ptr<Store>> OpenStore(const std::string& path);
  friend class ImportBatch;

  // `sql` lists distinct values; `trunks` tells which cached list it fills.
  std::vector<std::string> distinct(const char* sql, bool trunks);

  std::unique_ptr<Impl> impl_;
};

// The open transaction of one batch of statements, begun by Store::Begin.
// The batch's own statements are the store's ordinary writing operations:
// other writers still get the writing connection between them, and their
// statements run inside the open transaction; the queries of calls see none
// of it until the commit, and so do the lists of Trunks and Extensions. Commit
// ends it and makes its changes durable; when the commit fails, the
// transaction is rolled back and the commit's error returned. A failed
// statement may already have rolled the transaction back; Commit then has
// nothing to do and succeeds. A batch dropped without a Commit rolls back, so
// no way out leaves the transaction open. It must not outlive its store; one
// thread at a time.
class ImportBatch {
 public:
  ImportBatch(ImportBatch&& other) noexcept : store_(std::exchange(other.store_, nullptr)) {}
  ImportBatch& operator=(ImportBatch&&) = delete;
  ~ImportBatch();

  // Ends the batch: a second Commit, or one after a move, does nothing.
  Status Commit();

 private:
  friend class Store;
  explicit ImportBatch(Store& store) : store_(&store) {}
  Store* store_;  // null once ended or moved from
};

// Opens the database file at `path` (read-write, created when missing), makes
// sure of the schema and adds the `trunk` column to a file made before it
// existed. The error is the database's own.
Result<std::unique_ptr<Store>> OpenStore(const std::string& path);
