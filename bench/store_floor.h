#pragma once
// The floor of the benchmarks that write calls: a store file as OpenStore
// makes it (the table of calls, its indexes, the write-ahead log) without the
// kept totals, for inserts through the sqlite3 C API.

#include <sqlite3.h>

#include <memory>
#include <string>

#include "store/store.h"

struct FloorStore {
  sqlite3* db = nullptr;
  // The store's INSERT OR IGNORE of a call; parameters 1-13 are the columns of
  // `calls` after `id`, in their order.
  sqlite3_stmt* insert = nullptr;

  FloorStore() = default;
  FloorStore(const FloorStore&) = delete;
  FloorStore& operator=(const FloorStore&) = delete;
  ~FloorStore() {
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
};

// Makes the store at `path` through OpenStore, then drops its totals table and
// triggers and opens it through the C API.
inline Result<std::unique_ptr<FloorStore>> OpenFloorStore(const std::string& path) {
  if (auto opened = OpenStore(path); !opened) return std::unexpected(opened.error());
  auto floor = std::make_unique<FloorStore>();
  int rc = sqlite3_open(path.c_str(), &floor->db);
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(floor->db,
                      "DROP TRIGGER call_totals_insert; DROP TRIGGER call_totals_price; DROP TRIGGER "
                      "call_totals_update; DROP TRIGGER call_totals_delete; DROP TRIGGER call_totals_note; DROP "
                      "TRIGGER call_totals_replaced_gone; DROP TABLE call_totals; DROP TABLE call_totals_replaced;",
                      nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_prepare_v2(floor->db,
                            "INSERT OR IGNORE INTO calls (unique_id, ext, src, dst, direction, start_time, duration, "
                            "billsec, status, cost, dst_name, operator, trunk) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
                            -1, &floor->insert, nullptr);
  }
  if (rc != SQLITE_OK) return std::unexpected(Error{sqlite3_errmsg(floor->db), rc});
  return floor;
}
