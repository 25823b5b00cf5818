/*
 * Gives the integration tests MariaDB servers, databases and a way to read wall-clock times. The
 * shared server's address comes from the env file named by KALVION_MARIADB_ENV. OwnMariaDb starts,
 * suspends, resumes and stops a private server in a temporary folder through mariadb.sh, which
 * writes the same kind of env file. CdrDatabase opens a SqlSession on a server, creates a randomly
 * named database holding the cdr table, inserts CdrRow values with escaped literals, builds a
 * Config that points the collector at it and drops the database on destruction. WallClockText and
 * FromWallClockText convert between time points and the PBX's "YYYY-MM-DD HH:MM:SS" text in the
 * process's local zone.
 */
#include "mariadb_server.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>

#include "main/config_file.h"
#include "run_program.h"
#include "util/file.h"

namespace {

// KALVION_SOURCE_DIR is a string literal joined at compile time with the script's relative path.
std::string ScriptPath() { return KALVION_SOURCE_DIR "/tests/integration/mariadb.sh"; }

// The message and code are those of the last call on the handle, so they must be read before the
// handle is used again.
Error SessionError(MYSQL* h) { return Error{mysql_error(h), static_cast<int>(mysql_errno(h))}; }

}  // namespace

// Reads KEY=VALUE lines. Lines without '=' are skipped, a later duplicate key replaces an earlier
// one, and a value keeps any further '=' characters. Keys that are missing read as empty, and a
// port that is missing or not numeric reads as 0, so either one fails the check at the end.
Result<MariaDbServer> ReadMariaDbEnv(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  std::map<std::string, std::string> values;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(pos, end - pos);
    // After the last line, whether or not it ends in a newline, pos goes past the text's end and
    // the loop stops.
    pos = end + 1;
    if (size_t eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  MariaDbServer server;
  server.host = values["KALVION_DB_HOST"];
  server.port = std::atoll(values["KALVION_DB_PORT"].c_str());
  server.user = values["KALVION_DB_USER"];
  server.password = values["KALVION_DB_PASSWORD"];
  server.database = values["KALVION_DB_DATABASE"];
  server.client_cnf = values["KALVION_DB_CLIENT_CNF"];
  server.dir = values["KALVION_DB_DIR"];
  server.cache = values["KALVION_MARIADB_CACHE"];
  if (server.host.empty() || server.port <= 0) return Fail(path + ": no server in the file");
  return server;
}

Result<MariaDbServer> SharedMariaDb() {
  const char* path = std::getenv("KALVION_MARIADB_ENV");
  if (path == nullptr || *path == '\0') {
    return Fail("KALVION_MARIADB_ENV is not set: run through ctest, which starts the server");
  }
  return ReadMariaDbEnv(path);
}

// The cache directory is passed to the script only when it is given. A failure returns the
// script's stderr together with the command's name.
Status RunMariaDbScript(const std::string& command, const std::string& env_file, const std::string& cache) {
  std::map<std::string, std::string> env;
  if (!cache.empty()) env["KALVION_MARIADB_CACHE"] = cache;
  ProgramRun run = RunProgram(ScriptPath(), {command, env_file}, "/", "", env);
  if (run.status != 0) return Fail(fmt::format("mariadb.sh {}: {}", command, run.err));
  return {};
}

OwnMariaDb::OwnMariaDb(std::string folder, MariaDbServer server)
    : folder_(std::move(folder)), server_(std::move(server)) {}

Result<std::unique_ptr<OwnMariaDb>> OwnMariaDb::Start() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kalvion-owndb-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the new folder's path.
  if (::mkdtemp(pattern.data()) == nullptr) return Fail("mkdtemp failed");
  std::string env_file = pattern + "/server.env";
  auto shared = SharedMariaDb();
  // The private server reuses the shared server's cache when the shared env file can be read;
  // otherwise no cache is passed. If the start fails, the folder is removed.
  if (auto started = RunMariaDbScript("start", env_file, shared ? shared->cache : ""); !started) {
    std::filesystem::remove_all(pattern);
    return std::unexpected(started.error());
  }
  auto server = ReadMariaDbEnv(env_file);
  if (!server) return std::unexpected(server.error());
  return std::unique_ptr<OwnMariaDb>(new OwnMariaDb(pattern, *server));
}

// Stop failures are ignored. The error_code overload of remove_all keeps the destructor from
// throwing.
OwnMariaDb::~OwnMariaDb() {
  (void)RunMariaDbScript("stop", folder_ + "/server.env");
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

Status OwnMariaDb::Suspend() { return RunMariaDbScript("suspend", folder_ + "/server.env"); }
Status OwnMariaDb::Resume() { return RunMariaDbScript("resume", folder_ + "/server.env"); }

Result<SqlSession> SqlSession::Open(const MariaDbServer& server, const std::string& database) {
  SqlSession session;
  session.handle_.reset(mysql_init(nullptr));
  MYSQL* h = session.handle_.get();
  // TCP is forced, so a host of localhost is reached over the port rather than through a local
  // socket.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(h, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // An empty database name connects without a default database, which is how Create opens its
  // session before its database exists.
  if (!mysql_real_connect(h, server.host.c_str(), server.user.c_str(), server.password.c_str(),
                          database.empty() ? nullptr : database.c_str(), static_cast<unsigned>(server.port), nullptr,
                          0)) {
    return std::unexpected(SessionError(h));
  }
  return session;
}

Status SqlSession::Exec(std::string_view sql) {
  // The query's length is passed, so the text does not need a terminating NUL. Freeing any result
  // set keeps the next statement on this connection from failing as out of sync.
  if (mysql_real_query(handle(), sql.data(), sql.size())) return std::unexpected(SessionError(handle()));
  // A statement with a result set (unexpected here) is read and dropped.
  if (MYSQL_RES* res = mysql_store_result(handle())) mysql_free_result(res);
  return {};
}

Result<std::vector<std::vector<std::string>>> SqlSession::Query(std::string_view sql) {
  if (mysql_real_query(handle(), sql.data(), sql.size())) return std::unexpected(SessionError(handle()));
  // The owning pointer frees the result on every return. A statement that yields no result set
  // returns no rows.
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_store_result(handle()), &mysql_free_result);
  std::vector<std::vector<std::string>> rows;
  if (!res) return rows;
  unsigned columns = mysql_num_fields(res.get());
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    unsigned long* lengths = mysql_fetch_lengths(res.get());
    std::vector<std::string>& out = rows.emplace_back();
    for (unsigned i = 0; i < columns; ++i) {
      // The column lengths keep any embedded NUL bytes. An SQL NULL comes back as the text "NULL",
      // which cannot be told apart from a stored string "NULL".
      out.push_back(row[i] ? std::string(row[i], lengths[i]) : std::string("NULL"));
    }
  }
  return rows;
}

std::string SqlSession::Literal(std::string_view text) {
  // The buffer of 2n+1 bytes is the size mysql_real_escape_string needs. The function returns the
  // escaped length, and the text is escaped for the connection's character set.
  std::string escaped(text.size() * 2 + 1, '\0');
  unsigned long n = mysql_real_escape_string(handle(), escaped.data(), text.data(), text.size());
  escaped.resize(n);
  return "'" + escaped + "'";
}

CdrDatabase::CdrDatabase(MariaDbServer server, std::string name, SqlSession session)
    : server_(std::move(server)), name_(std::move(name)), session_(std::move(session)) {}

Result<std::unique_ptr<CdrDatabase>> CdrDatabase::Create(const MariaDbServer& server) {
  auto table = ReadFile(KALVION_SOURCE_DIR "/tests/integration/cdr-table.sql");
  if (!table) return std::unexpected(table.error());
  auto session = SqlSession::Open(server);
  if (!session) return std::unexpected(session.error());
  // Combines two random_device draws as high and low halves; draws of 1 and 2 give
  // "t_0000000100000002". The name holds only letters, digits and '_', so it is used unquoted in
  // the statements below.
  std::string name = fmt::format("t_{:016x}", std::random_device{}() * 4294967296ULL + std::random_device{}());
  // The table script runs after USE, so it creates its table in the new database.
  for (const std::string& sql :
       {fmt::format("CREATE DATABASE {} CHARACTER SET utf8mb4", name), fmt::format("USE {}", name), *table}) {
    if (auto done = session->Exec(sql); !done) return std::unexpected(done.error());
  }
  return std::unique_ptr<CdrDatabase>(new CdrDatabase(server, name, std::move(*session)));
}

Result<std::unique_ptr<CdrDatabase>> CdrDatabase::OnSharedServer() {
  auto server = SharedMariaDb();
  if (!server) return std::unexpected(server.error());
  return Create(*server);
}

// Drops the database even if a test failed; any error is ignored.
CdrDatabase::~CdrDatabase() { (void)session_.Exec(fmt::format("DROP DATABASE IF EXISTS {}", name_)); }

// Sends at most 1000 rows per INSERT, so 2500 rows go in three statements of 1000, 1000 and 500.
// If a batch fails, the batches already sent stay in the table. A channel or dstchannel that is
// unset is written as NULL, and the numbers are written directly.
Status CdrDatabase::Insert(const std::vector<CdrRow>& rows) {
  constexpr size_t kBatch = 1000;
  auto optional = [this](const std::optional<std::string>& v) {
    return v ? session_.Literal(*v) : std::string("NULL");
  };
  for (size_t first = 0; first < rows.size(); first += kBatch) {
    std::string sql =
        "INSERT INTO cdr (calldate, src, dst, dcontext, channel, dstchannel, duration, billsec, "
        "disposition, uniqueid, linkedid, sequence, lastapp, lastdata) VALUES ";
    for (size_t i = first; i < std::min(rows.size(), first + kBatch); ++i) {
      const CdrRow& r = rows[i];
      if (i > first) sql += ",";
      sql += fmt::format("({},{},{},{},{},{},{},{},{},{},{},{},{},{})", session_.Literal(r.calldate),
                         session_.Literal(r.src), session_.Literal(r.dst), session_.Literal(r.dcontext),
                         optional(r.channel), optional(r.dstchannel), r.duration, r.billsec,
                         session_.Literal(r.disposition), session_.Literal(r.uniqueid), session_.Literal(r.linkedid),
                         r.sequence, session_.Literal(r.lastapp), session_.Literal(r.lastdata));
    }
    if (auto done = session_.Exec(sql); !done) return done;
  }
  return {};
}

// Starts from the defaults and changes only the FreePBX connection, pointing it at this server and
// this test's database.
Config CdrDatabase::ConfigFor() const {
  Config cfg = defaultConfig();
  cfg.FreePBX.Host = server_.host;
  cfg.FreePBX.Port = server_.port;
  cfg.FreePBX.User = server_.user;
  cfg.FreePBX.Password = server_.password;
  cfg.FreePBX.Database = name_;
  return cfg;
}

std::string WallClockText(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  // Uses the process's zone, which integration_main sets before any test runs.
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::chrono::system_clock::time_point FromWallClockText(const std::string& text) {
  std::tm local{};
  strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &local);
  // A tm_isdst of -1 makes mktime work out summer or winter time from the zone's rules. For a time
  // inside the repeated autumn hour, which of the two instants it returns is left to the C
  // library.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}
