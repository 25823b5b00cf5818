#pragma once
// The collector for a FreePBX/Asterisk PBX: reads the call records of its
// MySQL table `cdr` over TCP. Date-times go both ways as local wall-clock
// time of this machine. Used by one thread at a time.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/call.h"
#include "util/error.h"

struct FreePBXConfig;
class MysqlConnection;

class FreePBXCollector : public Collector, public TrunkLister {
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
  // Counts the calls that began strictly after `since` per trunk, all of
  // them (Fetch after Fetch), most outgoing calls first.
  Result<std::vector<TrunkStat>> ListTrunks(TimePoint since) override;
  std::string Name() const override;

 private:
  Result<CallBatch> Query(std::string_view sql, const std::vector<TimePoint>& params);

  std::unique_ptr<MysqlConnection> db_;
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
