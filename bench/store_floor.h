#pragma once
// The floor of the benchmarks that write calls: a store file as OpenStore
// makes it (the table of calls, its indexes, the write-ahead log) without the
// kept totals, for inserts through the sqlite3 C API.

#include <sqlite3.h>

#include <string>

#include "store/store.h"

// Opens the store at `path` through OpenStore, then drops its totals table and
// triggers; returns the file opened through the C API.
inline Result<sqlite3*> OpenFloorStore(const std::string& path) {
  if (auto opened = OpenStore(path); !opened) return std::unexpected(opened.error());
  sqlite3* db = nullptr;
  int rc = sqlite3_open(path.c_str(), &db);
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(db,
                      "DROP TRIGGER call_totals_insert; DROP TRIGGER call_totals_price; DROP TRIGGER "
                      "call_totals_update; DROP TRIGGER call_totals_delete; DROP TABLE call_totals;",
                      nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    Error err{sqlite3_errmsg(db), rc};
    sqlite3_close(db);
    return std::unexpected(err);
  }
  return db;
}
