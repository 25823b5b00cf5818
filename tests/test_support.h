#pragma once
// Small fixtures shared by the unit tests.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform_support.h"
#include "util/log.h"

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
 public:
  TempDir() { path_ = MakeTempFolder(); }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Collects the logger's lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    SetLogSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetLogSinkForTest({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Runs `sql` (one statement or several) on a connection of its own to the
// SQLite file at `path`, beside any the test holds; the rows it gives, each
// row's columns as text joined by "|" ("NULL" for NULL). A statement that
// fails is a failure of the test.
inline std::vector<std::string> RunSql(const std::string& path, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
  auto add_row = [](void* out, int columns, char** values, char**) {
    std::string row;
    for (int col = 0; col < columns; ++col) row += (col ? "|" : "") + std::string(values[col] ? values[col] : "NULL");
    static_cast<std::vector<std::string>*>(out)->push_back(std::move(row));
    return 0;
  };
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), add_row, &rows, &error), SQLITE_OK) << sql << ": " << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
  return rows;
}

// A store file as versions before the trunk column left it: only the calls
// table, holding the `values` rows of (unique_id, ext, src, dst, direction,
// start_time, duration, billsec, status, cost, dst_name, operator).
inline void MakeOldStoreFile(const std::string& path, const std::string& values) {
  RunSql(path,
         "CREATE TABLE calls (id INTEGER PRIMARY KEY AUTOINCREMENT, unique_id TEXT UNIQUE, ext TEXT, src TEXT, "
         "dst TEXT, direction TEXT, start_time DATETIME, duration INTEGER, billsec INTEGER, status TEXT, "
         "cost REAL, dst_name TEXT, operator TEXT); "
         "INSERT INTO calls (unique_id, ext, src, dst, direction, start_time, duration, billsec, status, cost, "
         "dst_name, operator) VALUES " +
             values);
}

inline mode_t CurrentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The process's local time zone set to `zone` (a TZ value such as
// "Europe/Bratislava") for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    SetEnvironment("TZ", zone);
    ReloadTimeZone();
  }
  ~ScopedTimeZone() {
    SetEnvironment("TZ", old_ ? old_->c_str() : nullptr);
    ReloadTimeZone();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};
