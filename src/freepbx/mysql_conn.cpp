/*
 * Opens MySQL connections over TCP with the settings' timeouts and the utf8mb4 character set, and
 * turns client errors into Error values coded by the client's error number. Get() keeps one handle
 * and reuses it until it outlives max_life or fails a ping; Drop() or a failed check closes it, so
 * the next Get() opens a new one and raises the open count.
 */
#include "freepbx/mysql_conn.h"

#include <errmsg.h>

Error MysqlError(MYSQL* handle) { return Error{mysql_error(handle), static_cast<int>(mysql_errno(handle))}; }

Error MysqlStmtError(MYSQL_STMT* stmt) {
  return Error{mysql_stmt_error(stmt), static_cast<int>(mysql_stmt_errno(stmt))};
}

// Server-side errors fall outside the client's own range, so they leave the connection in use.
bool IsConnectionError(const Error& err) { return err.code >= CR_MIN_ERROR && err.code <= CR_MAX_ERROR; }

MysqlConnection::MysqlConnection(MysqlSettings settings) : settings_(std::move(settings)) {}

Result<MysqlHandle> MysqlConnection::Open() const {
  MysqlHandle handle(mysql_init(nullptr));
  if (!handle) return Fail("mysql_init: nedostatok pamate");
  MYSQL* h = handle.get();
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(h, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(h, MYSQL_OPT_CONNECT_TIMEOUT, &settings_.connect_timeout_sec);
  mysql_optionsv(h, MYSQL_OPT_READ_TIMEOUT, &settings_.read_timeout_sec);
  mysql_optionsv(h, MYSQL_OPT_WRITE_TIMEOUT, &settings_.write_timeout_sec);
  mysql_optionsv(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // A failed connect leaves a handle that the owner still closes.
  if (!mysql_real_connect(h, settings_.host.c_str(), settings_.user.c_str(), settings_.password.c_str(),
                          settings_.database.c_str(), settings_.port, nullptr, 0)) {
    return std::unexpected(MysqlError(h));
  }
  return handle;
}

Result<MYSQL*> MysqlConnection::Get() {
  auto now = std::chrono::steady_clock::now();
  // Age is tested first, so an old connection is replaced without a ping round trip.
  if (handle_ && (now - opened_ >= settings_.max_life || mysql_ping(handle_.get()) != 0)) {
    handle_.reset();
  }
  if (!handle_) {
    auto opened = Open();
    if (!opened) return std::unexpected(opened.error());
    handle_ = std::move(*opened);
    // `now` was taken before the ping and connect, so the life limit counts from slightly before
    // the handle opened.
    opened_ = now;
    ++opens_;
  }
  return handle_.get();
}

void MysqlConnection::Drop() { handle_.reset(); }
