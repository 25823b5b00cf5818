#pragma once
// The local call database: every imported call once, a key/value state table,
// and the report queries over them.
//
// A Store owns one SQLite connection for the life of the process. Any thread
// may call any operation: statements run one at a time under one lock, and an
// operation holds the connection from its first statement until its result
// rows are released; every waiting caller gets it once it is free.
// Errors carry SQLite's own message and its result code in Error::code.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/call.h"
#include "util/error.h"

// The report filter. Each text field, when not empty, must match exactly.
struct CallFilter {
  TimePoint From{};         // start of the period, inclusive
  TimePoint To{};           // end of the period, exclusive
  std::string Ext{};        // extension
  std::string Direction{};  // "out", "in" or "internal"
  std::string Trunk{};      // trunk (never matches calls stored without one)
  std::string Search{};     // substring of dst, src or dst_name; SQL LIKE wildcards act as such
  int64_t Limit = 0;        // page size; 0 or less means 200, no upper bound
  int64_t Offset = 0;       // matching calls to skip, newest first; negative means 0
};

// Totals of one extension over a filter.
struct ExtSummary {
  std::string Ext;   // empty for calls without an extension
  std::string Name;  // left empty by the store; filled by the caller
  int64_t Calls = 0;
  int64_t Answered = 0;  // calls whose status is exactly "ANSWERED"
  int64_t BillSec = 0;   // sum of answered seconds
  double Cost = 0;       // sum of prices

  bool operator==(const ExtSummary&) const = default;
};

// Appends `s` as one JSON object with the keys ext, name, calls, answered,
// billsec, cost, in this order.
void AppendExtSummaryJson(std::string& out, const ExtSummary& s);

// One page of calls and the number of all calls that match the filter.
struct CallPage {
  std::vector<Call> calls;  // newest start first
  int64_t total = 0;
};

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The value stored under `key`; empty text when there is none or the
  // database fails.
  std::string GetState(std::string_view key);
  // Stores `value` under `key`, replacing an earlier value. A failure is
  // dropped: the caller learns nothing.
  void SetState(std::string_view key, std::string_view value);

  // Stores `call` (all fields but ID and ExtName; the start as UTC text with
  // whole seconds) unless a call with its UniqueID is already stored; the
  // stored row is then left as it is. True when a row was added; an error
  // only for a database failure.
  Result<bool> InsertCall(const Call& call);

  // One transaction around many statements (the import pass). Other callers
  // still get the connection between the statements, and their statements run
  // inside the open transaction. Begin fails while a transaction is open.
  // Commit ends it and makes its changes durable; when the commit fails, the
  // transaction is rolled back and the commit's error returned. A failed
  // statement may already have rolled the transaction back; Commit then has
  // nothing to do and succeeds. Every Begin that succeeded needs a Commit,
  // on every way out.
  Status Begin();
  Status Commit();

  // One page of the calls that match `f` (Limit, Offset applied), newest start
  // first, with ID set and ExtName empty; a start that does not read gives
  // TimePoint{}. `total` counts every match, regardless of Limit and Offset.
  // An error when the database fails or a row does not read.
  Result<CallPage> QueryCalls(const CallFilter& f);

  // The rows of the page of QueryCalls(f), one at a time, without the count:
  // `on_call` gets each call in turn (it may move from it) and returns false
  // to stop the read early. The store's lock is held from the first row to the
  // end of the read: `on_call` must not call into the store (it would wait for
  // ever), and every other caller waits while it runs. An error when the
  // database fails or a row does not read; the calls before it were delivered.
  Status ReadCalls(const CallFilter& f, const std::function<bool(Call& call)>& on_call);

  // Per-extension totals over the period of `f`, narrowed only by Direction
  // and Trunk (Ext, Search, Limit and Offset are not applied), highest total
  // cost first; one entry per distinct extension, Name empty.
  Result<std::vector<ExtSummary>> Summary(const CallFilter& f);

  // The distinct non-empty trunks / extensions of all stored calls, in byte
  // order ("1010" before "102"); empty on any failure.
  std::vector<std::string> Trunks();
  std::vector<std::string> Extensions();

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  friend Result<std::unique_ptr<Store>> OpenStore(const std::string& path);

  // `sql` lists distinct values; `trunks` tells which cached list it fills.
  std::vector<std::string> distinct(const char* sql, bool trunks);

  std::unique_ptr<Impl> impl_;
};

// Opens the database file at `path` (read-write, created when missing), makes
// sure of the schema and adds the `trunk` column to a file made before it
// existed. The error is the database's own.
Result<std::unique_ptr<Store>> OpenStore(const std::string& path);
