#pragma once
// One connection of the HTTP server (internal to the web unit): it reads each
// request under its deadlines (after the TLS handshake under HTTPS), hands it
// to a worker thread, writes the steps of the answer in order on its strand,
// drains unread bytes before a close, and may be chosen to be closed for room
// (Evict) while it waits for a request.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "util/mutex.h"
#include "web/http.h"
#include "web/server.h"
#include "web/worker_pool.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class HttpConnection;

// What connections share: the I/O context, the handler, the limits and the
// policy.
struct ServerCore {
  ServerCore(Handler h, ServerLimits l, ServerPolicy p);

  net::io_context ioc;
  Handler handler;
  ServerLimits limits;
  ServerPolicy policy;
  // Before the pool: a task may hold the last owner of a connection, whose
  // end takes them, until the pool has joined its threads.
  Mutex mu;
  std::unordered_map<HttpConnection*, std::weak_ptr<HttpConnection>> connections GUARDED_BY(mu);
  WorkerPool pool;  // after ioc: its tasks hold sockets of ioc
};

// The steps of an answer, written in order on the connection's strand.
struct WholeAnswer {  // a complete answer with its length
  http::response<http::string_body> response;
};
struct AnswerHead {  // the head of a streamed answer
  http::response<http::empty_body> response;
};
struct BodyBytes {  // body bytes of a streamed answer, never empty
  std::string bytes;
  bool chunked;  // in chunked transfer coding, else bare (HTTP/1.0)
};
struct LastChunk {};  // the end of a chunked body
struct AnswerEnd {    // the answer is complete: read the next request, or close
  bool keep_alive;
};
struct CutShort {};  // the answer cannot be finished: close without its end
using AnswerStep = std::variant<WholeAnswer, AnswerHead, BodyBytes, LastChunk, AnswerEnd, CutShort>;

// Steps handed to the strand at once; `done`, when set, is told on the strand
// how their writing went.
struct Outgoing {
  std::deque<AnswerStep> steps;
  std::function<void(beast::error_code)> done;
  void Done(beast::error_code ec) {
    if (done) std::exchange(done, nullptr)(ec);
  }
};

// The bytes of one connection: plain TCP, or TLS over it. Beast's reads and
// writes take it as any stream; deadlines and closing are the TCP stream's.
class ConnectionStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;

  // TLS with `tls` when not null; the handshake is the caller's.
  ConnectionStream(tcp::socket socket, net::ssl::context* tls);

  executor_type get_executor() { return Tcp().get_executor(); }
  beast::tcp_stream& Tcp();
  // Null on a plain connection.
  TlsStream* Tls() { return std::get_if<TlsStream>(&stream_); }

  template <class Buffers, class ReadHandler>
  void async_read_some(const Buffers& buffers, ReadHandler&& handler) {
    std::visit([&](auto& s) { s.async_read_some(buffers, std::forward<ReadHandler>(handler)); }, stream_);
  }
  template <class Buffers, class WriteHandler>
  void async_write_some(const Buffers& buffers, WriteHandler&& handler) {
    std::visit([&](auto& s) { s.async_write_some(buffers, std::forward<WriteHandler>(handler)); }, stream_);
  }

 private:
  std::variant<beast::tcp_stream, TlsStream> stream_;
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  // `idle_since` of a connection that is chosen to be closed for room.
  static constexpr int64_t kEvicted = -1;

  HttpConnection(tcp::socket socket, ServerCore& core);
  ~HttpConnection();

  // Registers the connection with `core` and reads its first request (after
  // the handshake under TLS).
  void Start();
  // Any thread.
  void Close();
  // Any thread: writes the steps of `out` on the strand.
  void Send(std::shared_ptr<Outgoing> out);
  // Whether the client has closed or reset the connection; a pipelined
  // request stays for its turn. Under TLS the client's bytes can only be seen
  // decrypted, so they are read ahead, and while an answer's bytes are on
  // their way (when a failed write tells) it answers false. For the thread
  // of a handler: it waits for the connection's strand.
  bool PeerGone();

  // Since when the connection has waited for a request (from its start or the
  // end of the answer before, until the request's headers are read), in
  // steady-clock ticks; 0 while a request is served, kEvicted once chosen to
  // be closed. Any thread.
  int64_t IdleSince() const { return idle_since_.load(); }

  // Chooses this connection to be closed for room, when it waits for a
  // request since exactly `since`; false when it no longer does. Any thread.
  bool Evict(int64_t since);

 private:
  void MarkIdle();
  void Handshake();
  void WaitForRequest();
  void ReadHeader();
  void OnHeader(beast::error_code ec);
  void ReadBody();
  void OnReadError(beast::error_code ec);
  void Dispatch(Handler answer);
  void DoSend(std::shared_ptr<Outgoing> out);
  void EndAnswer(const std::shared_ptr<Outgoing>& out, bool keep_alive);
  void Drain();
  void CloseAfterTls();
  bool TlsPeerGone();

  ConnectionStream stream_;
  ServerCore& core_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request request_;  // the request being read, from its head on
  std::chrono::steady_clock::time_point request_start_;
  std::chrono::steady_clock::time_point write_deadline_;
  bool too_large_ = false;
  bool writing_ = false;  // on the strand: an answer's bytes are on their way
  size_t drained_ = 0;
  std::atomic<int64_t> idle_since_{0};
};
