#include "web/server.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/log.h"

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

// Worker threads for handlers. Up to `core` threads start as tasks arrive;
// beyond them a thread is added only when a task has waited `kGrowAfter` with
// every worker busy (long exports, slow queries), up to `max_threads`. So
// short requests run on few threads, and long ones never hold up the rest for
// more than a moment. Threads stay until the pool ends.
class WorkerPool {
 public:
  static constexpr auto kGrowAfter = std::chrono::milliseconds(10);

  WorkerPool(size_t core, size_t max_threads) : core_(std::min(core, max_threads)), max_threads_(max_threads) {
    monitor_ = std::thread([this] { Monitor(); });
  }
  ~WorkerPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    monitor_cv_.notify_all();
    monitor_.join();
    for (auto& t : threads_) t.join();
  }

  void Post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back({std::move(task), Clock::now()});
    if (idle_ >= tasks_.size()) {
      cv_.notify_one();
    } else if (threads_.size() < core_) {
      threads_.emplace_back([this] { Loop(); });
    } else {
      monitor_cv_.notify_one();
    }
  }

 private:
  struct Task {
    std::function<void()> run;
    Clock::time_point queued;
  };

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front().run);
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  void Monitor() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (tasks_.empty()) {
        monitor_cv_.wait(lock);
        continue;
      }
      auto waited = Clock::now() - tasks_.front().queued;
      if (waited >= kGrowAfter && idle_ == 0 && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { Loop(); });
      }
      monitor_cv_.wait_for(lock, kGrowAfter / 2);
    }
  }

  const size_t core_;
  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;          // workers wait for tasks
  std::condition_variable monitor_cv_;  // the monitor waits for waiting tasks
  std::deque<Task> tasks_;
  std::vector<std::thread> threads_;
  std::thread monitor_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

class Connection;

// What connections share: the I/O context, the handler and the limits.
struct ServerCore {
  ServerCore(Handler h, ServerLimits l)
      : handler(std::move(h)), limits(l), pool(std::max(4u, 2 * std::thread::hardware_concurrency()), l.max_workers) {}

  net::io_context ioc;
  Handler handler;
  ServerLimits limits;
  WorkerPool pool;  // after ioc: its tasks hold sockets of ioc
  std::mutex mu;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
};

// One step of an answer, run on the connection's strand.
struct Outgoing {
  std::optional<http::response<http::string_body>> whole;  // a complete answer
  std::optional<http::response<http::empty_body>> head;    // the head of a streamed answer
  std::optional<http::response_serializer<http::empty_body>> head_writer;
  std::string chunk;        // body bytes of a streamed answer
  bool chunked = false;     // streamed with chunked transfer coding
  bool last = false;        // the answer ends with this step
  bool keep_alive = false;  // with `last`: read the next request afterwards
  std::promise<beast::error_code> done;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, ServerCore& core) : stream_(std::move(socket)), core_(core) {}
  ~Connection() {
    std::lock_guard lock(core_.mu);
    core_.connections.erase(this);
  }

  void Start() {
    {
      std::lock_guard lock(core_.mu);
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

  // Any thread: runs `out` on the strand; the future tells how it went.
  std::future<beast::error_code> Send(std::shared_ptr<Outgoing> out) {
    auto done = out->done.get_future();
    net::post(stream_.get_executor(), [self = shared_from_this(), out] { self->DoSend(out); });
    return done;
  }

 private:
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
    write_deadline_ = Clock::now() + core_.limits.write_response;
    if (ec == http::error::body_limit) {
      too_large_ = true;
      return Dispatch();
    }
    if (ec) return OnReadError(ec);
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
    if (ec.category() != http::make_error_code(http::error::bad_method).category() ||
        ec == http::error::end_of_stream || ec == http::error::partial_message) {
      return stream_.close();
    }
    bool header_too_large = ec == http::error::header_limit;
    auto out = std::make_shared<Outgoing>();
    out->whole.emplace(header_too_large ? http::status::request_header_fields_too_large : http::status::bad_request,
                       11);
    out->whole->set(http::field::content_type, "text/plain; charset=utf-8");
    out->whole->body() = header_too_large ? "431 Request Header Fields Too Large" : "400 Bad Request";
    out->whole->prepare_payload();
    out->whole->keep_alive(false);
    out->last = true;
    write_deadline_ = Clock::now() + core_.limits.write_response;
    DoSend(out);
  }

  void Dispatch();

  void DoSend(std::shared_ptr<Outgoing> out) {
    auto next = [self = shared_from_this(), out](beast::error_code ec, size_t) {
      if (ec) {
        self->stream_.close();
        out->done.set_value(ec);
        return;
      }
      self->DoSend(out);
    };
    stream_.expires_at(write_deadline_);
    if (out->whole) {
      http::async_write(stream_, *out->whole, [next, out](beast::error_code ec, size_t n) {
        out->whole.reset();
        next(ec, n);
      });
    } else if (out->head) {
      out->head_writer.emplace(*out->head);
      http::async_write_header(stream_, *out->head_writer, [next, out](beast::error_code ec, size_t n) {
        out->head_writer.reset();
        out->head.reset();
        next(ec, n);
      });
    } else if (!out->chunk.empty()) {
      auto clear_chunk = [next, out](beast::error_code ec, size_t n) {
        out->chunk.clear();
        next(ec, n);
      };
      if (out->chunked) {
        net::async_write(stream_, http::make_chunk(net::buffer(out->chunk)), clear_chunk);
      } else {
        net::async_write(stream_, net::buffer(out->chunk), clear_chunk);
      }
    } else if (out->last && out->chunked) {
      out->chunked = false;
      net::async_write(stream_, http::make_chunk_last(), next);
    } else {
      Finish(out);
    }
  }

  void Finish(const std::shared_ptr<Outgoing>& out) {
    out->done.set_value({});
    if (!out->last) return;
    if (out->keep_alive && !too_large_) return WaitForRequest();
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
};

// The ResponseWriter of one request, used on its worker thread. At most one
// step of the answer is on its way at a time, while the next one fills.
class ConnectionWriter final : public ResponseWriter {
 public:
  ConnectionWriter(std::shared_ptr<Connection> conn, unsigned version, bool keep_alive, bool head_request)
      : conn_(std::move(conn)), version_(version), keep_alive_(keep_alive), head_request_(head_request) {}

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
      if (!committed_) {
        committed_ = true;
        chunked_ = version_ >= 11;
        if (!chunked_) keep_alive_ = false;  // HTTP/1.0: the end of the body is the end of the connection
        out->head.emplace(MakeHead<http::empty_body>());
        if (chunked_) out->head->chunked(true);
      }
      out->chunked = chunked_;
      out->chunk = std::move(buffer_);
      buffer_ = std::string();
      Send(std::move(out));
    }
    return !failed_;
  }

  // Sends what is left of the answer; the connection then goes on by itself.
  void Finish() {
    if (failed_) return;
    auto out = std::make_shared<Outgoing>();
    out->last = true;
    out->keep_alive = keep_alive_;
    if (!committed_) {
      auto& whole = out->whole.emplace(MakeHead<http::string_body>());
      if (head_request_) {
        whole.content_length(body_size_);
      } else {
        whole.content_length(buffer_.size());
        whole.body() = std::move(buffer_);
      }
    } else {
      out->chunked = chunked_;
      out->chunk = std::move(buffer_);
    }
    if (inflight_.valid() && inflight_.get()) return;
    conn_->Send(std::move(out));
  }

  // A handler that failed leaves the client a closed connection.
  void Abort() {
    if (inflight_.valid()) inflight_.wait();
    conn_->Close();
  }

 private:
  template <class Body>
  http::response<Body> MakeHead() const {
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

  void Send(std::shared_ptr<Outgoing> out) {
    if (inflight_.valid() && inflight_.get()) {
      failed_ = true;
      return;
    }
    inflight_ = conn_->Send(std::move(out));
  }

  std::shared_ptr<Connection> conn_;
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
  std::future<beast::error_code> inflight_;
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
    ConnectionWriter writer(self, version, keep_alive, req.method == "HEAD");
    try {
      self->core_.handler(req, writer);
    } catch (const std::exception& e) {
      Logf("HTTP: neocakavana chyba pri obsluhe {}: {}", req.target, e.what());
      writer.Abort();
      return;
    }
    writer.Finish();
  });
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
      Accept();
    });
  }

  void Failed(Error error) {
    std::lock_guard lock(failure_mu);
    failure = std::move(error);
    failure_cv.notify_all();
  }

  std::string address;
  tcp::acceptor acceptor;
  net::steady_timer accept_retry;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  std::mutex failure_mu;
  std::condition_variable failure_cv;
  std::optional<Error> failure;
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
      std::lock_guard lock(s.mu);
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
  std::unique_lock lock(s.failure_mu);
  s.failure_cv.wait(lock, [&] { return s.failure.has_value(); });
  return std::unexpected(*s.failure);
}
