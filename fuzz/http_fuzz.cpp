// The HTTP request path: bytes from a client, through the server's parsing
// and the route table (with a password) up to the handlers, which are stubs
// that record what they were given. Each input is one connection that sends
// the bytes and then ends its side. Checked: the server answers only with
// HTTP responses; each request that reached a handler reached the one that
// a plain lookup of its decoded path names, with the path decoded as a plain
// decoder does; each answered request's answer came back whole.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "web/routes.h"
#include "web/server.h"

namespace {

constexpr std::string_view kPassword = "heslo";
constexpr std::string_view kMarker = "@@answered@@";

struct Seen {
  std::string route;
  std::string method;
  std::string target;
  std::string path;
};

std::mutex seen_mu;
std::vector<Seen> seen;

Handler Stub(std::string route) {
  return [route](const Request& r, ResponseWriter& w) {
    {
      std::lock_guard lock(seen_mu);
      seen.push_back({route, r.method, r.target, r.path});
    }
    w.header().Set("Content-Type", "text/plain");
    w.Write(kMarker);
  };
}

constexpr std::array<std::string_view, 11> kApiPaths = {"/api/info",
                                                        "/api/calls",
                                                        "/api/summary",
                                                        "/api/extnames",
                                                        "/api/export.csv",
                                                        "/api/summary/trunks",
                                                        "/api/summary/destinations",
                                                        "/api/summary/days",
                                                        "/api/export.xlsx",
                                                        "/api/unpriced",
                                                        "/api/price"};

HttpServer& Server() {
  static std::unique_ptr<HttpServer> server = [] {
    Routes routes;
    for (std::string_view path : kApiPaths) routes.api.push_back({std::string(path), Stub(std::string(path))});
    routes.page = Stub("page");
    ServerLimits limits;
    limits.read_header = limits.read_request = limits.write_response = limits.idle = std::chrono::seconds(5);
    auto listening = HttpServer::Listen("127.0.0.1:0", routeTable(routes, std::string(kPassword)), limits);
    if (!listening) std::abort();
    (*listening)->Start();
    return std::move(*listening);
  }();
  return *server;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target: after "scheme://host" when the target does
// not begin with "/", up to "?", with each valid %XX as its byte.
std::string PlainPath(std::string_view target) {
  if (!target.starts_with('/')) {
    size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? "/" : target.substr(slash);
    }
  }
  target = target.substr(0, target.find('?'));
  std::string out;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() && Hex(target[i + 1]) >= 0 && Hex(target[i + 2]) >= 0) {
      out += static_cast<char>(Hex(target[i + 1]) * 16 + Hex(target[i + 2]));
      i += 2;
    } else {
      out += target[i];
    }
  }
  return out;
}

std::string PlainRoute(const std::string& path) {
  for (std::string_view api : kApiPaths) {
    if (path == api) return path;
  }
  return "page";
}

// Sends `bytes` on a new connection, ends the sending side and reads until the
// server closes. False when the connection was reset or timed out.
bool Exchange(int port, std::string_view bytes, std::string& answer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(fd >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "connect");
  bool clean = true;
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) {
      clean = false;
      break;
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) clean = false;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return clean;
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietLog();
  Server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::lock_guard lock(seen_mu);
    seen.clear();
  }
  std::string answer;
  bool clean = Exchange(Server().port(), AsText(data, size), answer);
  FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1.1 ") || answer.starts_with("HTTP/1.0 "), answer);
  std::lock_guard lock(seen_mu);
  size_t bodies = 0;
  for (const Seen& s : seen) {
    std::string path = PlainPath(s.target);
    FUZZ_CHECK(s.path == path, "path of " + s.target + ": " + s.path);
    FUZZ_CHECK(s.route == PlainRoute(path), s.target + " went to " + s.route);
    if (s.method != "HEAD") ++bodies;
  }
  if (clean) FUZZ_CHECK(Count(answer, kMarker) == bodies, "answers lost:\n" + answer);
  return 0;
}
