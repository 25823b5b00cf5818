#pragma once
// An HTTP/1.1 server, plain or over TLS (HTTPS). Connections are served asynchronously on
// a few I/O threads, each phase of a connection under its own deadline, so an
// idle keep-alive connection costs no thread and a slow client holds up no one.
// Handlers run on worker threads, never on the I/O threads: a few workers
// serve short requests, and another is added whenever a request has waited a
// few milliseconds with every worker busy (up to a high bound), so a long
// export or a slow query never keeps other requests waiting.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "util/error.h"
#include "web/http.h"

struct ServerLimits {
  // From the start of the connection, or from the first byte of a later
  // request, to the end of the request headers.
  std::chrono::milliseconds read_header = std::chrono::seconds(10);
  // From the same point to the end of the request body.
  std::chrono::milliseconds read_request = std::chrono::seconds(30);
  // From the end of the request headers to the end of the answer.
  std::chrono::milliseconds write_response = std::chrono::seconds(300);
  // Between the end of one answer and the first byte of the next request.
  std::chrono::milliseconds idle = std::chrono::seconds(120);
  // A longer body is not read: the handler sees Request::body_too_large.
  size_t max_body = 1 << 20;
  size_t max_header = 64 << 10;
  size_t max_workers = 256;  // beyond this, requests wait for a free worker
  // Open connections at most; beyond them the connections that have waited
  // longest for a request are closed. 0: from the limit on open descriptors
  // when Listen runs (three quarters of it, leaving at least 128 for the
  // store and the PBX); no cap where the system has no such limit.
  size_t max_connections = 0;
};

namespace boost::asio::ssl {
class context;
}

// What the server does with every request beside running its handler.
struct ServerPolicy {
  // Header fields of every answer: the handler's (which may replace them),
  // a check's, and the server's own 400 and 431.
  Headers headers;
  // Looks at the head of each request (`body` empty, not read yet) on an I/O
  // thread as soon as its header has been read, so it must be quick. Null
  // lets the request go on; a handler answers it in place of the server's
  // handler, the body is left unread and the connection closes after the
  // answer. No check: every request goes on.
  std::function<Handler(const Request& head)> check;
  // HTTPS with this context, its certificate and key loaded; null: plain HTTP.
  // Its settings must not change while the server runs.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

class HttpServer {
 public:
  // Binds `address`: "host:port", or ":port" for every interface; the host
  // may be a name, an IPv4 address or an IPv6 address in brackets. Errors
  // read "listen tcp <address>: <step>: <system text>".
  static Result<std::unique_ptr<HttpServer>> Listen(std::string_view address, Handler handler, ServerLimits limits = {},
                                                    ServerPolicy policy = {});
  // Stops accepting, closes every connection, waits for running handlers.
  ~HttpServer();

  // The bound port (useful after binding port 0).
  int port() const;
  // Starts serving on background threads and returns.
  void Start();
  // Serves on background threads; returns only when accepting has failed for
  // good, with that error.
  Status Run();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
