// The listener of the HTTP server: binds the address, accepts connections
// and keeps their number under the cap.

#include "web/server.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "util/descriptors.h"
#include "util/mutex.h"
#include "util/socket_errors.h"
#include "web/server_connection.h"

namespace {

// Connections at most under a limit of `descriptors` open files: a quarter of
// them, and at least 128, stay for the store, the PBX and the log.
size_t ConnectionCap(std::optional<uint64_t> descriptors) {
  if (!descriptors) return std::numeric_limits<size_t>::max();
  uint64_t reserve = std::max<uint64_t>(128, *descriptors / 4);
  uint64_t cap = *descriptors > 2 * reserve ? *descriptors - reserve : *descriptors / 2;
  return static_cast<size_t>(std::max<uint64_t>(cap, 1));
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
  Impl(Handler h, ServerLimits l, ServerPolicy p)
      : ServerCore(std::move(h), l, std::move(p)),
        acceptor(net::make_strand(ioc)),
        accept_retry(acceptor.get_executor()) {}

  void Accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (!acceptor.is_open()) return;
        if (ec.category() == boost::system::system_category() && IsTransientAcceptError(ec.value())) {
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
      std::make_shared<HttpConnection>(std::move(socket), *this)->Start();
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
      std::weak_ptr<HttpConnection> oldest;
      int64_t oldest_since = std::numeric_limits<int64_t>::max();
      {
        MutexLock lock(mu);
        if (connections.size() <= limits.max_connections) return;
        size_t open = 0;
        for (const auto& [raw, weak] : connections) {
          int64_t since = raw->IdleSince();
          if (since == HttpConnection::kEvicted) continue;  // closing already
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

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(std::string_view address, Handler handler, ServerLimits limits,
                                                       ServerPolicy policy) {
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
  auto impl = std::make_unique<Impl>(std::move(handler), limits, std::move(policy));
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
    std::vector<std::shared_ptr<HttpConnection>> open;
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
