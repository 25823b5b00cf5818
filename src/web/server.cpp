#include "web/server.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "util/descriptors.h"
#include "util/log.h"
#include "util/mutex.h"
#include "web/worker_pool.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Answer bytes collected before they go out: an answer that fits is sent
// whole with Content-Length, a longer one is streamed in chunks of this size.
constexpr size_t kFlushSize = 64 << 10;
// After the answer on a connection that closes, unread request bytes are
// drained for a while, so that the client reads the answer instead of a reset.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr size_t kDrainBytes = 4 << 20;

beast::string_view ToBeast(std::string_view s) { return {s.data(), s.size()}; }
std::string_view ToStd(beast::string_view s) { return {s.data(), s.size()}; }

class Connection;

// A request body is framed by Content-Length or by the chunked coding alone.
// Any other transfer coding (also "chunked, identity", which the parser reads
// as no body at all) is refused, so that a proxy in front cannot be led to
// frame the body differently and pass a hidden request through.
bool OnlyChunkedCoding(const http::request<http::string_body>& req) {
  auto [first, end] = req.equal_range(http::field::transfer_encoding);
  if (first == end) return true;
  return std::next(first) == end && beast::iequals(first->value(), "chunked");
}

// What connections share: the I/O context, the handler and the limits.
struct ServerCore {
  ServerCore(Handler h, ServerLimits l)
      : handler(std::move(h)), limits(l), pool(std::max(4u, 2 * std::thread::hardware_concurrency()), l.max_workers) {}

  net::io_context ioc;
  Handler handler;
  ServerLimits limits;
  // Before the pool: a task may hold the last owner of a connection, whose
  // end takes them, until the pool has joined its threads.
  Mutex mu;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections GUARDED_BY(mu);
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

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;  // Clang before 17 deduces no aggregate's arguments

// Whether `ec` is the parser's verdict on a malformed request, as opposed to
// the end of the input, a timeout or a socket error.
bool IsHttpParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `idle_since` of a connection that is chosen to be closed for room.
  static constexpr int64_t kEvicted = -1;

  Connection(tcp::socket socket, ServerCore& core) : stream_(std::move(socket)), core_(core) {}
  ~Connection() {
    MutexLock lock(core_.mu);
    core_.connections.erase(this);
  }

  void Start() {
    MarkIdle();
    {
      MutexLock lock(core_.mu);
      core_.connections.emplace(this, weak_from_this());
    }
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->request_start_ = Clock::now();
      self->ReadHeader();
    });
  }

  // Any thread.
  void Close() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->stream_.close(); });
  }

  // Any thread: writes the steps of `out` on the strand.
  void Send(std::shared_ptr<Outgoing> out) {
    net::post(stream_.get_executor(), [self = shared_from_this(), out] { self->DoSend(out); });
  }

  // Since when the connection has waited for a request (from its start or the
  // end of the answer before, until the request's headers are read), in
  // steady-clock ticks; 0 while a request is served, kEvicted once chosen to
  // be closed. Any thread.
  int64_t IdleSince() const { return idle_since_.load(); }

  // Chooses this connection to be closed for room, when it waits for a
  // request since exactly `since`; false when it no longer does. Any thread.
  bool Evict(int64_t since) {
    if (!idle_since_.compare_exchange_strong(since, kEvicted)) return false;
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->stream_.close(); });
    return true;
  }

 private:
  void MarkIdle() { idle_since_ = std::max<int64_t>(1, Clock::now().time_since_epoch().count()); }
  void WaitForRequest() {
    if (buffer_.size() > 0) {  // a pipelined request has begun already
      request_start_ = Clock::now();
      ReadHeader();
      return;
    }
    stream_.expires_after(core_.limits.idle);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->stream_.close();
      self->buffer_.commit(n);
      self->request_start_ = Clock::now();
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(core_.limits.max_header));
    parser_->body_limit(core_.limits.max_body);
    too_large_ = false;
    stream_.expires_at(request_start_ + core_.limits.read_header);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (idle_since_.exchange(0) == kEvicted) return stream_.close();
    write_deadline_ = Clock::now() + core_.limits.write_response;
    if (ec == http::error::body_limit) {
      too_large_ = true;
      return Dispatch();
    }
    if (ec) return OnReadError(ec);
    if (!OnlyChunkedCoding(parser_->get())) return OnReadError(http::error::bad_transfer_encoding);
    if (parser_->is_done()) return Dispatch();
    auto expect = parser_->get()[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_at(write_deadline_);
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](beast::error_code wec, size_t) {
                         if (wec) return self->stream_.close();
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    stream_.expires_at(request_start_ + core_.limits.read_request);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == http::error::body_limit) {
        self->too_large_ = true;
        return self->Dispatch();
      }
      if (ec) return self->OnReadError(ec);
      self->Dispatch();
    });
  }

  // A request that does not parse gets a plain 400 (431 for huge headers);
  // a timeout or a vanished client ends the connection silently.
  void OnReadError(beast::error_code ec) {
    if (!IsHttpParseError(ec) || idle_since_.exchange(0) == kEvicted) return stream_.close();
    bool header_too_large = ec == http::error::header_limit;
    http::response<http::string_body> res(
        header_too_large ? http::status::request_header_fields_too_large : http::status::bad_request, 11);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = header_too_large ? "431 Request Header Fields Too Large" : "400 Bad Request";
    res.prepare_payload();
    res.keep_alive(false);
    auto out = std::make_shared<Outgoing>();
    out->steps.emplace_back(WholeAnswer{std::move(res)});
    out->steps.emplace_back(AnswerEnd{false});
    write_deadline_ = Clock::now() + core_.limits.write_response;
    DoSend(out);
  }

  void Dispatch();

  // Writes the steps of `out` one after the other; a failed write closes the
  // connection and drops the rest.
  void DoSend(std::shared_ptr<Outgoing> out) {
    if (out->steps.empty()) return out->Done({});
    auto next = [self = shared_from_this(), out](beast::error_code ec, size_t) {
      if (ec) {
        self->stream_.close();
        out->Done(ec);
        return;
      }
      out->steps.pop_front();
      self->DoSend(out);
    };
    stream_.expires_at(write_deadline_);
    std::visit(Overloaded{
                   [&](WholeAnswer& whole) { http::async_write(stream_, whole.response, next); },
                   [&](AnswerHead& head) {
                     auto writer = std::make_shared<http::response_serializer<http::empty_body>>(head.response);
                     http::async_write_header(stream_, *writer,
                                              [next, writer](beast::error_code ec, size_t n) { next(ec, n); });
                   },
                   [&](BodyBytes& body) {
                     if (body.chunked) {
                       net::async_write(stream_, http::make_chunk(net::buffer(body.bytes)), next);
                     } else {
                       net::async_write(stream_, net::buffer(body.bytes), next);
                     }
                   },
                   [&](LastChunk&) { net::async_write(stream_, http::make_chunk_last(), next); },
                   [&](AnswerEnd& end) { EndAnswer(out, end.keep_alive); },
                   [&](CutShort&) {
                     stream_.close();
                     out->Done(net::error::operation_aborted);
                   },
               },
               out->steps.front());
  }

  // The last step of an answer has been written.
  void EndAnswer(const std::shared_ptr<Outgoing>& out, bool keep_alive) {
    out->Done({});
    MarkIdle();  // waiting for the next request, or draining before the close
    if (keep_alive && !too_large_) return WaitForRequest();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    drained_ = 0;
    stream_.expires_after(kDrainTime);
    Drain();
  }

  void Drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kDrainBytes) return self->stream_.close();
      self->Drain();
    });
  }

  beast::tcp_stream stream_;
  ServerCore& core_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Clock::time_point request_start_;
  Clock::time_point write_deadline_;
  bool too_large_ = false;
  size_t drained_ = 0;
  std::atomic<int64_t> idle_since_{0};
};

// The ResponseWriter of one request. The handler uses it on its worker
// thread; a streamed body then goes on turn by turn, each turn on whichever
// worker is free once the turn before it has been sent, so that no thread
// waits for a slow reader.
class ConnectionWriter final : public ResponseWriter, public std::enable_shared_from_this<ConnectionWriter> {
 public:
  using WorkGuard = net::executor_work_guard<net::io_context::executor_type>;

  ConnectionWriter(std::shared_ptr<Connection> conn, WorkerPool& pool, WorkGuard guard, std::string target,
                   unsigned version, bool keep_alive, bool head_request)
      : conn_(std::move(conn)),
        pool_(pool),
        guard_(std::move(guard)),
        target_(std::move(target)),
        version_(version),
        keep_alive_(keep_alive),
        head_request_(head_request) {}

  Headers& header() override { return headers_; }

  void WriteHeader(int status) override {
    if (!committed_) status_ = status;
  }

  bool Write(std::string_view bytes) override {
    if (failed_) return false;
    if (head_request_) {
      body_size_ += bytes.size();
      return true;
    }
    buffer_.append(bytes);
    if (buffer_.size() >= kFlushSize) {
      auto out = std::make_shared<Outgoing>();
      TakeBuffer(*out);
      Send(std::move(out));
    }
    return !failed_;
  }

  void Stream(BodySource source) override { source_ = std::move(source); }

  // After the handler has returned: sends the rest of the answer, turn by
  // turn when the body streams. The connection then goes on by itself.
  void Complete() {
    if (!source_ || failed_) return Finish();
    if (head_request_) {  // nothing is sent: the turns only count their bytes
      std::string turn;
      Turn step = Turn::kMore;
      while (step == Turn::kMore) {
        turn.clear();
        step = RunTurn(turn);
        body_size_ += turn.size();
      }
      source_ = nullptr;
      return step == Turn::kDone ? Finish() : Abort();
    }
    if (!WaitForStepInFlight()) return;  // what Write sent before the turns
    Produce();
  }

  // A handler that failed leaves the client a closed connection.
  void Abort() override {
    if (failed_) return;
    failed_ = true;
    WaitForStepInFlight();
    conn_->Close();
  }

 private:
  template <class Body>
  http::response<Body> MakeHead() {
    if (beast::iequals(ToBeast(headers_.Get("Connection")), "close")) keep_alive_ = false;
    http::response<Body> res;
    res.version(version_);
    res.result(static_cast<unsigned>(status_));
    for (const auto& [name, value] : headers_.fields()) {
      auto field = http::string_to_field(ToBeast(name));
      if (field == http::field::content_length || field == http::field::transfer_encoding ||
          field == http::field::connection) {
        continue;
      }
      res.insert(ToBeast(name), ToBeast(value));
    }
    res.keep_alive(keep_alive_);
    return res;
  }

  // Moves the buffered bytes into `out`, after the head of the answer when
  // it has not gone yet.
  void TakeBuffer(Outgoing& out) {
    if (!committed_) {
      committed_ = true;
      chunked_ = version_ >= 11;
      if (!chunked_) keep_alive_ = false;  // HTTP/1.0: the end of the body is the end of the connection
      AnswerHead head{MakeHead<http::empty_body>()};
      if (chunked_) head.response.chunked(true);
      out.steps.emplace_back(std::move(head));
    }
    if (!buffer_.empty()) out.steps.emplace_back(BodyBytes{std::exchange(buffer_, std::string()), chunked_});
  }

  // The rest of the answer and its end into `out`.
  void TakeEnd(Outgoing& out) {
    if (!committed_) {
      WholeAnswer whole{MakeHead<http::string_body>()};
      if (head_request_) {
        whole.response.content_length(body_size_);
      } else {
        whole.response.content_length(buffer_.size());
        whole.response.body() = std::move(buffer_);
      }
      out.steps.emplace_back(std::move(whole));
    } else {
      if (!buffer_.empty()) out.steps.emplace_back(BodyBytes{std::move(buffer_), chunked_});
      if (chunked_) out.steps.emplace_back(LastChunk{});
    }
    out.steps.emplace_back(AnswerEnd{keep_alive_});
  }

  // Sends what is left of the answer.
  void Finish() {
    if (failed_) return;
    auto out = std::make_shared<Outgoing>();
    TakeEnd(*out);
    Send(std::move(out));
  }

  // One turn of the streamed body; a source that throws breaks the body.
  Turn RunTurn(std::string& out) {
    try {
      return source_(out);
    } catch (const std::exception& e) {
      Logf("HTTP: neocakavana chyba pri obsluhe {}: {}", target_, e.what());
      return Turn::kBroken;
    }
  }

  // Turns of the streamed body on this worker, until a full turn has to wait
  // for the one before it to be sent, or the body ends.
  void Produce() {
    for (;;) {
      Turn step = Turn::kMore;
      while (step == Turn::kMore && buffer_.size() < kFlushSize) step = RunTurn(buffer_);
      auto out = std::make_shared<Outgoing>();
      if (step == Turn::kMore) {
        TakeBuffer(*out);
      } else if (step == Turn::kDone) {
        TakeEnd(*out);
      } else {
        out->steps.emplace_back(CutShort{});
      }
      bool last = step != Turn::kMore;
      if (last) source_ = nullptr;  // what it holds (a read of the store, a file) goes now
      {
        MutexLock lock(mu_);
        if (stream_failed_) return;
        if (in_flight_) {
          parked_ = std::move(out);
          parked_last_ = last;
          return;
        }
        in_flight_ = true;
      }
      Hand(std::move(out));
      if (last) return;
    }
  }

  // Hands a turn to the connection; Sent follows on its strand.
  void Hand(std::shared_ptr<Outgoing> out) {
    out->done = [self = shared_from_this()](beast::error_code ec) { self->Sent(ec); };
    conn_->Send(std::move(out));
  }

  // On the connection's strand: a turn has been written, or its writing
  // failed (the connection is closed then, and the body given up).
  void Sent(beast::error_code ec) {
    std::shared_ptr<Outgoing> next;
    bool next_last = false;
    {
      MutexLock lock(mu_);
      in_flight_ = false;
      if (ec) {
        stream_failed_ = true;
        parked_.reset();
        return;
      }
      if (!parked_) return;
      next = std::move(parked_);
      next_last = parked_last_;
      in_flight_ = true;
    }
    Hand(std::move(next));
    if (!next_last) pool_.Post([self = shared_from_this()] { self->Produce(); });
  }

  // Blocks until the steps sent last have been written; false when their
  // writing failed (the connection is closed then).
  bool WaitForStepInFlight() {
    if (!inflight_.valid()) return true;
    return !inflight_.get();
  }

  // Hands `out` to the connection once the steps before it are written, so
  // that one part of the answer fills while the one before it goes out.
  void Send(std::shared_ptr<Outgoing> out) {
    if (!WaitForStepInFlight()) {
      failed_ = true;
      return;
    }
    auto written = std::make_shared<std::promise<beast::error_code>>();
    inflight_ = written->get_future();
    out->done = [written](beast::error_code ec) { written->set_value(ec); };
    conn_->Send(std::move(out));
  }

  std::shared_ptr<Connection> conn_;
  WorkerPool& pool_;
  WorkGuard guard_;  // the I/O threads run while a streamed body goes on
  const std::string target_;
  const unsigned version_;
  bool keep_alive_;
  const bool head_request_;
  Headers headers_;
  int status_ = 200;
  std::string buffer_;
  size_t body_size_ = 0;  // HEAD: the length the body would have had
  bool committed_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  std::future<beast::error_code> inflight_;  // the handler's Writes: the steps on their way
  BodySource source_;
  // The turns of a streamed body: at most one on its way and one waiting.
  Mutex mu_;
  bool in_flight_ GUARDED_BY(mu_) = false;
  std::shared_ptr<Outgoing> parked_ GUARDED_BY(mu_);
  bool parked_last_ GUARDED_BY(mu_) = false;
  bool stream_failed_ GUARDED_BY(mu_) = false;
};

void SplitTarget(std::string_view target, Request& req) {
  // An absolute-form target names scheme and host before the path.
  if (auto scheme_end = target.find("://"); scheme_end != std::string_view::npos && target.front() != '/') {
    size_t path_start = target.find('/', scheme_end + 3);
    target = path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
  }
  size_t q = target.find('?');
  req.path = DecodePath(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
}

void Connection::Dispatch() {
  auto& msg = parser_->get();
  Request req;
  req.method = std::string(ToStd(msg.method_string()));
  req.target = std::string(ToStd(msg.target()));
  SplitTarget(req.target, req);
  for (const auto& field : msg) req.headers.Add(ToStd(field.name_string()), ToStd(field.value()));
  if (too_large_) {
    req.body_too_large = true;
  } else {
    req.body = std::move(msg.body());
  }
  bool keep_alive = msg.keep_alive() && !too_large_;
  unsigned version = msg.version();
  parser_.reset();
  auto guard = net::make_work_guard(core_.ioc);
  core_.pool.Post([self = shared_from_this(), req = std::move(req), keep_alive, version, guard]() mutable {
    auto writer = std::make_shared<ConnectionWriter>(self, self->core_.pool, guard, req.target, version, keep_alive,
                                                     req.method == "HEAD");
    try {
      self->core_.handler(req, *writer);
    } catch (const std::exception& e) {
      Logf("HTTP: neocakavana chyba pri obsluhe {}: {}", req.target, e.what());
      writer->Abort();
      return;
    }
    writer->Complete();
  });
}

// Connections at most under a limit of `descriptors` open files: a quarter of
// them, and at least 128, stay for the store, the PBX and the log.
size_t ConnectionCap(std::optional<uint64_t> descriptors) {
  if (!descriptors) return std::numeric_limits<size_t>::max();
  uint64_t reserve = std::max<uint64_t>(128, *descriptors / 4);
  uint64_t cap = *descriptors > 2 * reserve ? *descriptors - reserve : *descriptors / 2;
  return static_cast<size_t>(std::max<uint64_t>(cap, 1));
}

bool IsTransientAcceptError(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted || ec == net::error::interrupted || ec.value() == ENFILE ||
         ec.value() == EPROTO || ec.value() == EPERM;
}

// "host:port" into its parts; the host may be bracketed.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (h.starts_with('[')) {
    if (!h.ends_with(']')) return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;
  }
  host = std::string(h);
  port = std::string(address.substr(colon + 1));
  return true;
}

}  // namespace

struct HttpServer::Impl : ServerCore {
  Impl(Handler h, ServerLimits l)
      : ServerCore(std::move(h), l), acceptor(net::make_strand(ioc)), accept_retry(acceptor.get_executor()) {}

  void Accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (!acceptor.is_open()) return;
        if (IsTransientAcceptError(ec)) {
          accept_retry.expires_after(std::chrono::milliseconds(10));
          accept_retry.async_wait([this](beast::error_code wec) {
            if (!wec) Accept();
          });
          return;
        }
        Failed(Error{fmt::format("accept tcp {}: {}", address, ec.message()), ec.value()});
        return;
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Connection>(std::move(socket), *this)->Start();
      MakeRoom();
      Accept();
    });
  }

  // Above the cap on open connections, closes those that have waited longest
  // for a request (idle keep-alive connections first; the one just accepted
  // is the last choice). Connections serving a request are left alone.
  void MakeRoom() {
    for (;;) {
      // A weak reference: the last strong one must not go under the lock,
      // which the connection's destructor takes.
      std::weak_ptr<Connection> oldest;
      int64_t oldest_since = std::numeric_limits<int64_t>::max();
      {
        MutexLock lock(mu);
        if (connections.size() <= limits.max_connections) return;
        size_t open = 0;
        for (const auto& [raw, weak] : connections) {
          int64_t since = raw->IdleSince();
          if (since == Connection::kEvicted) continue;  // closing already
          ++open;
          if (since > 0 && since < oldest_since) {
            oldest_since = since;
            oldest = weak;
          }
        }
        if (open <= limits.max_connections || oldest_since == std::numeric_limits<int64_t>::max()) return;
      }
      // When it has begun a request meanwhile, or is gone, the next is chosen.
      if (auto conn = oldest.lock()) conn->Evict(oldest_since);
    }
  }

  void Failed(Error error) {
    MutexLock lock(failure_mu);
    failure = std::move(error);
    failure_cv.SignalAll();
  }

  std::string address;
  tcp::acceptor acceptor;
  net::steady_timer accept_retry;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  Mutex failure_mu;
  CondVar failure_cv;
  std::optional<Error> failure GUARDED_BY(failure_mu);
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(std::string_view address, Handler handler, ServerLimits limits) {
  auto fail = [&](std::string_view step, const beast::error_code& ec) {
    return Fail(fmt::format("listen tcp {}: {}: {}", address, step, ec.message()), ec.value());
  };
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    return Fail(fmt::format("listen tcp {}: address {}: missing port in address", address, address));
  }
  // The resolver would take 99999 modulo 65536 and listen elsewhere.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoi(port) > 65535)) {
    return Fail(fmt::format("listen tcp {}: address {}: invalid port", address, port));
  }
  if (limits.max_connections == 0) limits.max_connections = ConnectionCap(OpenFileLimit());
  auto impl = std::make_unique<Impl>(std::move(handler), limits);
  impl->address = std::string(address);
  beast::error_code ec;
  tcp::resolver resolver(impl->ioc);
  // An empty host means every interface: IPv6 and IPv4 together where the
  // system allows it, else IPv4 alone.
  auto results =
      resolver.resolve(host.empty() ? "::" : host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec && host.empty()) {
    results = resolver.resolve("0.0.0.0", port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  }
  if (ec) results = resolver.resolve(host, port, tcp::resolver::passive, ec);  // a service name
  if (ec || results.empty()) return fail("lookup", ec);
  tcp::endpoint endpoint = results.begin()->endpoint();
  for (const auto& entry : results) {  // prefer IPv4, as "localhost" is meant
    if (entry.endpoint().address().is_v4()) {
      endpoint = entry.endpoint();
      break;
    }
  }
  auto& acceptor = impl->acceptor;
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail("socket", ec);
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    acceptor.set_option(net::ip::v6_only(false), ec);
  }
  if (acceptor.bind(endpoint, ec); ec) return fail("bind", ec);
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) return fail("listen", ec);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() {
  Impl& s = *impl_;
  // On the acceptor's strand, so that no connection is accepted after the
  // others have been told to close.
  net::post(s.acceptor.get_executor(), [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.accept_retry.cancel();
    std::vector<std::shared_ptr<Connection>> open;
    {
      MutexLock lock(s.mu);
      for (auto& [raw, weak] : s.connections) {
        if (auto conn = weak.lock()) open.push_back(std::move(conn));
      }
    }
    for (auto& conn : open) conn->Close();
  });
  s.work.reset();
  for (auto& t : s.io_threads) t.join();
}

int HttpServer::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void HttpServer::Start() {
  Impl& s = *impl_;
  if (!s.io_threads.empty()) return;
  s.work.emplace(net::make_work_guard(s.ioc));
  s.Accept();
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) {
    s.io_threads.emplace_back([&s] { s.ioc.run(); });
  }
}

Status HttpServer::Run() {
  Start();
  Impl& s = *impl_;
  MutexLock lock(s.failure_mu);
  while (!s.failure) s.failure_cv.Wait(s.failure_mu);
  return std::unexpected(*s.failure);
}
