// Requests per second of "/api/info" and of one page of "/api/calls" (wrk,
// 100 connections) beside a bare Beast server answering the same bytes (the
// floor); the CSV export of every stored call beside reading the same rows
// through the sqlite3 C API (the floor), with the peak memory of the export.
// Usage: bench_web [calls] [seconds per wrk run, 0: no wrk] (defaults 1000000 and 5).

#include <sqlite3.h>
#include <unistd.h>

#include <utility>  // before Boost 1.74, whose asio misses it under C++23

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <thread>

#include "bench_measure.h"
#include "bench_web_support.h"
#include "web_client.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using bench::Clock;

// The floor: Beast's plainest asynchronous server, one fixed answer.
class FloorSession : public std::enable_shared_from_this<FloorSession> {
 public:
  // Holds the body by reference to FloorServer::body, so the server must outlive every session,
  // and a new body set by CompareThroughput shows in every answer sent after it.
  FloorSession(tcp::socket socket, const std::string& body) : stream_(std::move(socket)), body_(body) {}
  void Read() {
    // Empties the previous request so that each request on a kept-alive connection is parsed into
    // a fresh message.
    request_ = {};
    // The handler's copy of shared_from_this() is what keeps the session alive; once no read or
    // write is pending, the session and its socket are freed.
    http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->response_ = {http::status::ok, self->request_.version()};
      self->response_.set(http::field::content_type, "application/json; charset=utf-8");
      self->response_.body() = self->body_;
      // Sets Content-Length from the body, which keep-alive clients such as wrk need to find where
      // the answer ends.
      self->response_.prepare_payload();
      self->response_.keep_alive(self->request_.keep_alive());
      http::async_write(self->stream_, self->response_, [self](beast::error_code wec, size_t) {
        // Reads again only after the whole answer is written and only on keep-alive; otherwise no
        // handler holds the session and the connection closes.
        if (!wec && self->response_.keep_alive()) self->Read();
      });
    });
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
  const std::string& body_;
};

class FloorServer {
 public:
  // Port 0 lets the system pick a free port, which port() reads back from the acceptor.
  FloorServer() : acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    // Two threads run the same io_context; each accepted socket gets its own strand, so one
    // session's handlers never run at once.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~FloorServer() {
    // stop() makes run() return in both threads even though an accept is always pending, so the
    // joins finish.
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::string body;

 private:
  void Accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
      if (!ec) std::make_shared<FloorSession>(std::move(socket), body)->Read();
      // Re-arms after every completion, failed ones included, so the server keeps accepting.
      Accept();
    });
  }
  // Declared before acceptor_ because the acceptor is built on it, and members are built in the
  // order they are declared.
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

double WrkRequestsPerSecond(int port, const std::string& target, int seconds) {
  // Two threads, 100 connections; stderr is merged into the output, so a wrk failure is printed by
  // the Die below.
  std::string command = fmt::format("wrk -t2 -c100 -d{}s 'http://127.0.0.1:{}{}' 2>&1", seconds, port, target);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) bench::Die("wrk");
  std::string output;
  char chunk[4096];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  ::pclose(pipe);
  size_t at = output.find("Requests/sec:");
  // A "Non-2xx" line means some answers were not 200, which would make the rate meaningless.
  if (at == std::string::npos || output.find("Non-2xx") != std::string::npos) bench::Die("wrk: " + output);
  // Skips the 13 characters of "Requests/sec:"; strtod then skips the spaces before the number.
  return std::strtod(output.c_str() + at + 13, nullptr);
}

void CompareThroughput(const char* name, int port, FloorServer& floor, const std::string& target, int seconds) {
  auto answer = HttpGet(port, target);
  if (!answer || answer->status != 200) bench::Die(std::string("no answer for ") + target);
  // The floor serves exactly the bytes our server gave for this target, so both send the same
  // body.
  floor.body = answer->body;
  std::vector<double> alone;
  // Fifty requests one at a time; after sorting, alone[25] is the median reported as "one at a
  // time".
  for (int i = 0; i < 50; ++i) {
    auto start = Clock::now();
    HttpGet(port, target);
    alone.push_back(bench::Millis(Clock::now() - start));
  }
  std::sort(alone.begin(), alone.end());
  double ours = WrkRequestsPerSecond(port, target, seconds);
  double bare = WrkRequestsPerSecond(floor.port(), target, seconds);
  // The ratio is floor over ours, so 1.50 means the bare server answered 1.5 times as many
  // requests per second.
  fmt::print("{:<26} {:9.0f} req/s   floor {:9.0f} req/s   ratio {:.2f}   ({} bytes; one at a time {:.2f} ms)\n", name,
             ours, bare, bare / ours, answer->body.size(), alone[alone.size() / 2]);
}

// The rows of the export read straight through the C API; every column read.
size_t ReadFloor(const std::string& path, const std::string& from, const std::string& to) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) bench::Die("open");
  sqlite3_stmt* stmt = nullptr;
  const char* sql =
      "SELECT id, unique_id, ext, src, dst, direction, start_time, duration, billsec, status, cost, dst_name, "
      "operator, COALESCE(trunk,'') FROM calls WHERE start_time >= ? AND start_time < ? "
      "ORDER BY start_time DESC LIMIT 1000000 OFFSET 0";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) bench::Die(sqlite3_errmsg(db));
  sqlite3_bind_text(stmt, 1, from.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, to.c_str(), -1, SQLITE_TRANSIENT);
  size_t rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    ++rows;
    // Fetches every column in its own type: 0, 7 and 8 as integers, 10 as a double, the rest as
    // text with its length, so each value is really produced.
    for (int col = 0; col < 14; ++col) {
      if (col == 0 || col == 7 || col == 8) {
        sqlite3_column_int64(stmt, col);
      } else if (col == 10) {
        sqlite3_column_double(stmt, col);
      } else {
        sqlite3_column_text(stmt, col);
        sqlite3_column_bytes(stmt, col);
      }
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// What the exported rows would take in memory as Call records.
double CallsInMemoryMib(Store& store, const CallFilter& f) {
  size_t bytes = 0;
  // Only strings whose capacity exceeds 15 are counted as heap memory, capacity plus the
  // terminator; shorter ones are taken as held inside the string object that sizeof(Call) already
  // counts.
  auto heap = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  std::optional<CallCursor> after;
  int64_t read = 0;
  do {
    auto chunk = store.ReadCallChunk(f, after, 1000);
    if (!chunk) bench::Die(chunk.error().message);
    for (const Call& c : chunk->calls) {
      // read++ == f.Limit is first true on the record after the limit, so a Limit of 1,000,000
      // counts records 0 to 999,999; a Limit of zero or less reads every chunk.
      if (f.Limit > 0 && read++ == f.Limit) return bytes / 1048576.0;
      bytes += sizeof(Call) + heap(c.UniqueID) + heap(c.Ext) + heap(c.Src) + heap(c.Dst) + heap(c.Status) +
               heap(c.DstName) + heap(c.Operator) + heap(c.Trunk) + heap(c.ExtName);
    }
    // An empty next cursor ends the loop after the last chunk.
    after = std::move(chunk->next);
  } while (after);
  return bytes / 1048576.0;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t calls = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  auto start = Clock::now();
  bench::Service service(calls);
  fmt::print("store of {} calls made in {:.1f} s\n", calls, bench::Millis(Clock::now() - start) / 1000);
  int port = service.server->port();

  // With 0 seconds wrk is never run; the floor server exists only in this block, and its
  // destructor stops its threads before the export is measured.
  if (seconds > 0) {
    FloorServer floor;
    CompareThroughput("/api/info", port, floor, "/api/info", seconds);
    CompareThroughput("/api/calls (100 calls)", port, floor, "/api/calls?from=2025-06-01&to=2025-06-30&limit=100",
                      seconds);
  }

  std::string target = "/api/export.csv?from=2024-12-31&to=2026-01-01";
  CallFilter all;
  all.From = *ParseLocalDate("2024-12-31");
  all.To = *ParseLocalDate("2026-01-02");
  all.Limit = 1'000'000;
  std::string db = (service.folder / "kalvion.db").string();
  size_t bytes = 0, rows = 0;
  double peak_mib = 0, base_mib = 0;
  auto best = bench::BestOf(
      3,
      [&] {
        base_mib = bench::StatusMib("VmRSS:");
        // The peak is reset after the resting size is read, so VmHWM minus base is the growth
        // caused by this one download.
        bench::ResetPeakMemory();
        bytes = bench::Download(port, target);
        // Times take the best round, but memory keeps the largest peak of the three.
        peak_mib = std::max(peak_mib, bench::StatusMib("VmHWM:") - base_mib);
      },
      [&] { rows = ReadFloor(db, FormatUtcStamp(all.From), FormatUtcStamp(all.To)); });
  fmt::print("{:<26} {:9.1f} ms      floor {:9.1f} ms      ratio {:.2f}   ({} rows, {:.1f} MiB of CSV)\n",
             "/api/export.csv", bench::Millis(best.ours), bench::Millis(best.floor),
             bench::Millis(best.ours) / bench::Millis(best.floor), rows, bytes / 1048576.0);
  fmt::print("export memory: peak {:.1f} MiB above the {:.1f} MiB before it; the rows as Call records: {:.1f} MiB\n",
             peak_mib, base_mib, CallsInMemoryMib(*service.store, all));
}
