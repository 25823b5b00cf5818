#pragma once
// Access to the private MariaDB servers of the integration tests.
//
// CTest starts one shared server per run (the fixture `mariadb`, see
// CMakeLists.txt) and names its env file in KALVION_MARIADB_ENV. Tests may
// run in parallel against it, so each test works in a database of its own
// (CdrDatabase). A test that stops and starts a server runs one of its own
// (OwnMariaDb).

#include <mysql.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "util/error.h"

// Where a server listens and how to log in, as mariadb.sh writes it.
struct MariaDbServer {
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string password;
  std::string database;  // holds an empty `cdr` table
  std::string client_cnf;
  std::string dir;
  std::string cache;  // the template cache of mariadb.sh
};

// Reads an env file written by mariadb.sh.
Result<MariaDbServer> ReadMariaDbEnv(const std::string& path);

// The shared server of this test run (KALVION_MARIADB_ENV).
Result<MariaDbServer> SharedMariaDb();

// Runs tests/integration/mariadb.sh with `command` and `env_file`, taking
// templates from `cache` (empty: the script's default).
Status RunMariaDbScript(const std::string& command, const std::string& env_file, const std::string& cache = "");

// A server of the calling test's own; stopped and removed with the object.
class OwnMariaDb {
 public:
  // Uses the template cache of the shared server when there is one.
  static Result<std::unique_ptr<OwnMariaDb>> Start();
  ~OwnMariaDb();
  OwnMariaDb(const OwnMariaDb&) = delete;
  OwnMariaDb& operator=(const OwnMariaDb&) = delete;

  const MariaDbServer& server() const { return server_; }
  // Stops the server, keeping its data and port; Resume starts it again.
  Status Suspend();
  Status Resume();

 private:
  OwnMariaDb(std::string folder, MariaDbServer server);
  std::string folder_;  // holds the env file
  MariaDbServer server_;
};

// One connection for preparing and inspecting data.
class SqlSession {
 public:
  static Result<SqlSession> Open(const MariaDbServer& server, const std::string& database = "");
  Status Exec(std::string_view sql);
  // The rows of a query, every value as text ("NULL" for NULL).
  Result<std::vector<std::vector<std::string>>> Query(std::string_view sql);
  // `text` as a quoted SQL string literal.
  std::string Literal(std::string_view text);
  MYSQL* handle() { return handle_.get(); }

 private:
  struct Close {
    void operator()(MYSQL* h) const { mysql_close(h); }
  };
  std::unique_ptr<MYSQL, Close> handle_;
};

// One row of the PBX's `cdr` table; the columns not named here keep their
// defaults.
struct CdrRow {
  std::string calldate{};  // "YYYY-MM-DD HH:MM:SS", local wall-clock time
  std::string src{};
  std::string dst{};
  std::string dcontext = "from-internal";
  std::optional<std::string> channel{};     // nullopt: NULL
  std::optional<std::string> dstchannel{};  // nullopt: NULL
  int64_t duration = 0;
  int64_t billsec = 0;
  std::string disposition = "ANSWERED";
  std::string uniqueid{};
  std::string linkedid{};
  int64_t sequence = 0;
  std::string lastapp{};
  std::string lastdata{};
};

// A database of one test's own on `server`, holding an empty `cdr` table as
// the PBX has it; dropped with the object.
class CdrDatabase {
 public:
  static Result<std::unique_ptr<CdrDatabase>> Create(const MariaDbServer& server);
  // The same on the shared server of this test run.
  static Result<std::unique_ptr<CdrDatabase>> OnSharedServer();
  ~CdrDatabase();
  CdrDatabase(const CdrDatabase&) = delete;
  CdrDatabase& operator=(const CdrDatabase&) = delete;

  const std::string& name() const { return name_; }
  SqlSession& session() { return session_; }
  // Inserts the rows in batches.
  Status Insert(const std::vector<CdrRow>& rows);
  // The defaults with `freepbx` pointing at this database.
  Config ConfigFor() const;

 private:
  CdrDatabase(MariaDbServer server, std::string name, SqlSession session);
  MariaDbServer server_;
  std::string name_;
  SqlSession session_;
};

// The wall-clock text "YYYY-MM-DD HH:MM:SS" of `t` in the local zone, and
// back (an hour that occurs twice is taken as the C library chooses).
std::string WallClockText(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point FromWallClockText(const std::string& text);
