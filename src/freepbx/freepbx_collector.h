#pragma once
// The collector for a FreePBX/Asterisk PBX: reads the call records of its
// MySQL table `cdr` over TCP. Date-times go both ways as local wall-clock
// time of this machine. Used by one thread at a time.

#include <mysql.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/call.h"
#include "freepbx/mysql_conn.h"
#include "util/error.h"

struct FreePBXConfig;

// Which of the columns that older PBX tables lack the table `cdr` has.
struct CdrColumns {
  bool linkedid = false;
  bool sequence = false;
};

class FreePBXCollector : public Collector, public TrunkLister, public HourlyCounter {
 public:
  FreePBXCollector(std::unique_ptr<MysqlConnection> db, int64_t ext_max_len);
  ~FreePBXCollector() override;

  // At most the 50000 oldest calls that began strictly after `since`, oldest
  // first. NULL reads as empty text or 0. A row that still cannot be read (no
  // calldate, or one beyond the years 1678-2261 that the time type spans; a
  // value that does not convert) is left out, with one log line per row
  // naming its uniqueid and calldate for the life of the collector; it counts
  // towards the 50000 all the same. A lost connection fails the whole fetch.
  Result<CallBatch> Fetch(TimePoint since) override;
  Result<std::vector<Call>> FetchRunning(TimePoint at) override;
  // Nothing from a table without `linkedid`.
  Result<std::vector<Call>> FetchLinked(const std::vector<std::string>& linkedids, TimePoint from,
                                        TimePoint to) override;
  std::string_view KeyPrefix() const override;
  // Counts distinct (uniqueid, calldate, billsec): the parts of the stored
  // unique id, so rows that the store folds into one call count once.
  Result<HourCounts> CountPerHour(TimePoint from, TimePoint to) override;
  Result<std::vector<Call>> FetchBetween(TimePoint from, TimePoint to) override;
  // Counts the calls that began strictly after `since` per trunk, all of
  // them (Fetch after Fetch), most outgoing calls first.
  Result<std::vector<TrunkStat>> ListTrunks(TimePoint since) override;
  std::string Name() const override;

 private:
  using Param = std::variant<TimePoint, std::string>;
  // The rows of the cdr statement that ends in `where` (with its parameters).
  Result<CallBatch> Query(std::string_view where, const std::vector<Param>& params);
  // The executed statement `sql`: times bound as wall-clock date-times.
  Result<MysqlStmt> Execute(MYSQL* conn, std::string_view sql, const std::vector<Param>& params);
  // The columns of `cdr`, asked once per connection (`conn`, just got).
  Result<CdrColumns> Columns(MYSQL* conn);
  // Ends a failed exchange: drops a broken connection.
  std::unexpected<Error> Failed(Error err);

  std::unique_ptr<MysqlConnection> db_;
  std::optional<CdrColumns> columns_;  // of the connection numbered columns_opens_
  uint64_t columns_opens_ = 0;
  int64_t ext_max_len_;
  std::set<std::string> skipped_;  // the rows left out and logged so far
};

// Connects to `pbx` (password already plain text) and checks the
// connection with one exchange. A port outside 1-65535 fails as is; a server
// that cannot be reached or refuses the login fails with
// "pripojenie na FreePBX MySQL zlyhalo: <client error>".
Result<std::unique_ptr<FreePBXCollector>> NewFreePBXCollector(const FreePBXConfig& pbx, int64_t ext_max_len);

// The per-trunk counts of `calls` (calls without a trunk are left out),
// sorted by outgoing calls, highest first.
std::vector<TrunkStat> countTrunks(const std::vector<Call>& calls);
