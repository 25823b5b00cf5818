#include "web/server_connection.h"

#include <algorithm>
#include <exception>
#include <future>
#include <string_view>
#include <thread>

#include "util/log.h"
#include "web/server_writer.h"

using Clock = std::chrono::steady_clock;

namespace {

// After the answer on a connection that closes, unread request bytes are
// drained for a while, so that the client reads the answer instead of a reset.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr size_t kDrainBytes = 4 << 20;

std::string_view ToStd(beast::string_view s) { return {s.data(), s.size()}; }

// A request body is framed by Content-Length or by the chunked coding alone.
// Any other transfer coding (also "chunked, identity", which the parser reads
// as no body at all) is refused, so that a proxy in front cannot be led to
// frame the body differently and pass a hidden request through.
bool OnlyChunkedCoding(const http::request<http::string_body>& req) {
  auto [first, end] = req.equal_range(http::field::transfer_encoding);
  if (first == end) return true;
  return std::next(first) == end && beast::iequals(first->value(), "chunked");
}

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

}  // namespace

ServerCore::ServerCore(Handler h, ServerLimits l, ServerPolicy p)
    : handler(std::move(h)),
      limits(l),
      policy(std::move(p)),
      pool(std::max(4u, 2 * std::thread::hardware_concurrency()), l.max_workers) {}

ConnectionStream::ConnectionStream(tcp::socket socket, net::ssl::context* tls)
    : stream_(tls ? decltype(stream_)(std::in_place_type<TlsStream>, std::move(socket), *tls)
                  : decltype(stream_)(std::in_place_type<beast::tcp_stream>, std::move(socket))) {}

beast::tcp_stream& ConnectionStream::Tcp() {
  if (TlsStream* tls = Tls()) return tls->next_layer();
  return std::get<beast::tcp_stream>(stream_);
}

HttpConnection::HttpConnection(tcp::socket socket, ServerCore& core)
    : stream_(std::move(socket), core.policy.tls.get()), core_(core) {}

HttpConnection::~HttpConnection() {
  MutexLock lock(core_.mu);
  core_.connections.erase(this);
}

void HttpConnection::Start() {
  MarkIdle();
  {
    MutexLock lock(core_.mu);
    core_.connections.emplace(this, weak_from_this());
  }
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    self->request_start_ = Clock::now();
    if (self->stream_.Tls()) return self->Handshake();
    self->ReadHeader();
  });
}

// Under the deadline of the first request's header: a client that speaks
// plain HTTP, or nothing, fails it and is closed without an answer.
void HttpConnection::Handshake() {
  stream_.Tcp().expires_at(request_start_ + core_.limits.read_header);
  stream_.Tls()->async_handshake(net::ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->stream_.Tcp().close();
    self->ReadHeader();
  });
}

void HttpConnection::Close() {
  net::post(stream_.get_executor(), [self = shared_from_this()] { self->stream_.Tcp().close(); });
}

void HttpConnection::Send(std::shared_ptr<Outgoing> out) {
  net::post(stream_.get_executor(), [self = shared_from_this(), out] { self->DoSend(out); });
}

bool HttpConnection::PeerGone() {
  std::promise<bool> gone;
  net::post(stream_.get_executor(), [this, &gone] {
    auto& socket = stream_.Tcp().socket();
    if (!socket.is_open()) return gone.set_value(true);
    if (stream_.Tls()) return gone.set_value(TlsPeerGone());
    // Only this read is synchronous; the socket's asynchronous work does
    // not depend on the flag, so it stays set.
    beast::error_code ec;
    socket.non_blocking(true, ec);
    char byte;
    if (!ec) socket.receive(net::buffer(&byte, 1), tcp::socket::message_peek, ec);
    gone.set_value(ec && ec != net::error::would_block && ec != net::error::try_again);
  });
  return gone.get_future().get();
}

// On the strand. A peek at the socket would see only records: a close_notify
// alert looks like a pipelined request there. So what has arrived is read
// through TLS without waiting; request bytes join the buffer for their turn.
// No read is pending while a request is served; a write may be, and the TLS
// state must not be touched under it.
bool HttpConnection::TlsPeerGone() {
  if (writing_) return false;
  beast::error_code ec;
  // Left set, as the plain peek leaves it.
  stream_.Tcp().socket().non_blocking(true, ec);
  if (ec) return true;
  size_t n = stream_.Tls()->read_some(buffer_.prepare(4096), ec);
  buffer_.commit(n);
  return n == 0 && ec && ec != net::error::would_block && ec != net::error::try_again;
}

bool HttpConnection::Evict(int64_t since) {
  if (!idle_since_.compare_exchange_strong(since, kEvicted)) return false;
  net::post(stream_.get_executor(), [self = shared_from_this()] { self->stream_.Tcp().close(); });
  return true;
}

void HttpConnection::MarkIdle() { idle_since_ = std::max<int64_t>(1, Clock::now().time_since_epoch().count()); }

void HttpConnection::WaitForRequest() {
  if (buffer_.size() > 0) {  // a pipelined request has begun already
    request_start_ = Clock::now();
    ReadHeader();
    return;
  }
  stream_.Tcp().expires_after(core_.limits.idle);
  stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
    if (ec) return self->stream_.Tcp().close();
    self->buffer_.commit(n);
    self->request_start_ = Clock::now();
    self->ReadHeader();
  });
}

void HttpConnection::ReadHeader() {
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(core_.limits.max_header));
  parser_->body_limit(core_.limits.max_body);
  too_large_ = false;
  stream_.Tcp().expires_at(request_start_ + core_.limits.read_header);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
}

void HttpConnection::OnHeader(beast::error_code ec) {
  if (idle_since_.exchange(0) == kEvicted) return stream_.Tcp().close();
  write_deadline_ = Clock::now() + core_.limits.write_response;
  if (ec && ec != http::error::body_limit) return OnReadError(ec);
  const auto& msg = parser_->get();
  request_ = Request{};
  request_.method = std::string(ToStd(msg.method_string()));
  request_.target = std::string(ToStd(msg.target()));
  SplitTarget(request_.target, request_);
  for (const auto& field : msg) request_.headers.Add(ToStd(field.name_string()), ToStd(field.value()));
  if (core_.policy.check) {
    if (Handler refusal = core_.policy.check(request_)) return Dispatch(std::move(refusal));
  }
  if (ec == http::error::body_limit) {
    too_large_ = true;
    return Dispatch(nullptr);
  }
  if (!OnlyChunkedCoding(msg)) return OnReadError(http::error::bad_transfer_encoding);
  if (parser_->is_done()) return Dispatch(nullptr);
  if (beast::iequals(msg[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.Tcp().expires_at(write_deadline_);
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](beast::error_code wec, size_t) {
                       if (wec) return self->stream_.Tcp().close();
                       self->ReadBody();
                     });
    return;
  }
  ReadBody();
}

void HttpConnection::ReadBody() {
  stream_.Tcp().expires_at(request_start_ + core_.limits.read_request);
  http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec == http::error::body_limit) {
      self->too_large_ = true;
      return self->Dispatch(nullptr);
    }
    if (ec) return self->OnReadError(ec);
    self->Dispatch(nullptr);
  });
}

// A request that does not parse gets a plain 400 (431 for huge headers);
// a timeout or a vanished client ends the connection silently.
void HttpConnection::OnReadError(beast::error_code ec) {
  if (!IsHttpParseError(ec) || idle_since_.exchange(0) == kEvicted) return stream_.Tcp().close();
  bool header_too_large = ec == http::error::header_limit;
  http::response<http::string_body> res(
      header_too_large ? http::status::request_header_fields_too_large : http::status::bad_request, 11);
  for (const auto& [name, value] : core_.policy.headers.fields()) res.insert(name, value);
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

// Writes the steps of `out` one after the other; a failed write closes the
// connection and drops the rest.
void HttpConnection::DoSend(std::shared_ptr<Outgoing> out) {
  if (out->steps.empty()) return out->Done({});
  auto next = [self = shared_from_this(), out](beast::error_code ec, size_t) {
    self->writing_ = false;
    if (ec) {
      self->stream_.Tcp().close();
      out->Done(ec);
      return;
    }
    out->steps.pop_front();
    self->DoSend(out);
  };
  stream_.Tcp().expires_at(write_deadline_);
  writing_ = true;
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
                 [&](AnswerEnd& end) {
                   writing_ = false;
                   EndAnswer(out, end.keep_alive);
                 },
                 [&](CutShort&) {
                   writing_ = false;
                   stream_.Tcp().close();
                   out->Done(net::error::operation_aborted);
                 },
             },
             out->steps.front());
}

// The last step of an answer has been written.
void HttpConnection::EndAnswer(const std::shared_ptr<Outgoing>& out, bool keep_alive) {
  out->Done({});
  MarkIdle();  // waiting for the next request, or draining before the close
  if (keep_alive && !too_large_) return WaitForRequest();
  stream_.Tcp().expires_after(kDrainTime);
  if (stream_.Tls()) return CloseAfterTls();
  beast::error_code ignored;
  stream_.Tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
  drained_ = 0;
  Drain();
}

void HttpConnection::Drain() {
  buffer_.consume(buffer_.size());
  stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->drained_ += n;
    if (ec || self->drained_ > kDrainBytes) return self->stream_.Tcp().close();
    self->Drain();
  });
}

// The close_notify tells the client that the answer is whole (an HTTP/1.0
// body ends with the connection). Waiting for the client's own discards what
// it still sends, as Drain does, until the deadline.
void HttpConnection::CloseAfterTls() {
  stream_.Tls()->async_shutdown([self = shared_from_this()](beast::error_code) { self->stream_.Tcp().close(); });
}

// `answer`, when set, answers in place of the server's handler; the body has
// not been read then.
void HttpConnection::Dispatch(Handler answer) {
  auto& msg = parser_->get();
  Request req = std::move(request_);
  if (too_large_) {
    req.body_too_large = true;
  } else if (!answer) {
    req.body = std::move(msg.body());
  }
  bool keep_alive = msg.keep_alive() && !too_large_ && !answer;
  unsigned version = msg.version();
  parser_.reset();
  auto guard = net::make_work_guard(core_.ioc);
  core_.pool.Post([self = shared_from_this(), req = std::move(req), answer = std::move(answer), keep_alive, version,
                   guard]() mutable {
    auto writer = std::make_shared<AnswerWriter>(self, self->core_.pool, guard, req.target, version, keep_alive,
                                                 req.method == "HEAD");
    writer->header() = self->core_.policy.headers;
    try {
      (answer ? answer : self->core_.handler)(req, *writer);
    } catch (const std::exception& e) {
      Logf("HTTP: neocakavana chyba pri obsluhe {}: {}", req.target, e.what());
      writer->Abort();
      return;
    }
    writer->Complete();
  });
}
