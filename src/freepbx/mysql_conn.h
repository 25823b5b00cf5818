#pragma once
// One MySQL connection over TCP, kept between uses and replaced when it is
// older than its life limit or broken. Used by one thread at a time.

#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "util/error.h"

struct MysqlClose {
  void operator()(MYSQL* handle) const { mysql_close(handle); }
};
struct MysqlStmtClose {
  void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};
using MysqlHandle = std::unique_ptr<MYSQL, MysqlClose>;
using MysqlStmt = std::unique_ptr<MYSQL_STMT, MysqlStmtClose>;

struct MysqlSettings {
  std::string host{};
  unsigned int port = 3306;
  std::string user{};
  std::string password{};
  std::string database{};
  // A hung network fails an exchange within these limits instead of
  // stopping its caller for good.
  unsigned int connect_timeout_sec = 10;
  unsigned int read_timeout_sec = 60;
  unsigned int write_timeout_sec = 60;
  std::chrono::seconds max_life{180};
};

// The client's error of `handle`, with its error number as the code.
Error MysqlError(MYSQL* handle);
Error MysqlStmtError(MYSQL_STMT* stmt);

// True for the client's own errors (2000-2999: connection lost, server gone,
// timeouts), after which the connection is not used again.
bool IsConnectionError(const Error& err);

class MysqlConnection {
 public:
  explicit MysqlConnection(MysqlSettings settings);

  // The open connection: the kept one when it is young enough and answers a
  // ping, else a new one. The pointer stays valid until the next Get() or
  // Drop().
  Result<MYSQL*> Get();
  // Closes the kept connection; the next Get() opens a new one.
  void Drop();
  // How many connections Get() has opened so far: tells a caller that keeps
  // facts of one connection when a new one took its place.
  uint64_t Opens() const { return opens_; }

 private:
  Result<MysqlHandle> Open() const;

  MysqlSettings settings_;
  MysqlHandle handle_;
  std::chrono::steady_clock::time_point opened_;
  uint64_t opens_ = 0;
};
