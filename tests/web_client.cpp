/*
 * Implements a minimal HTTP/1.1 client over a loopback TCP socket, with every wait bounded by a
 * deadline. The constructor connects and Send writes all the given bytes. Reading goes through
 * three layers: Receive does one poll and recv into buffered_, Fill repeats Receive until
 * buffered_ holds n bytes, and FillLine takes one CRLF-terminated line off the front. Read parses
 * the status line and headers, skips 1xx answers, then frames the body by chunked coding,
 * Content-Length or connection close. Bytes past one answer stay in buffered_ for the next Read on
 * the same connection, and HttpGet wraps all of this in a one-shot request.
 */
#include "web_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace {

// Lowercases ASCII letters only, without depending on the locale, so header names and the
// Transfer-Encoding value compare case-insensitively.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

TestClient::TestClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a failed connect the descriptor is closed and fd_ becomes -1, so connected() reports false
  // and the destructor does not close it a second time.
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

TestClient::~TestClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool TestClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE,
    // which would end the test process. The loop also covers partial sends.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void TestClient::SetSmallReceiveBuffer() {
  int size = 4096;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

TestClient::Got TestClient::Receive(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed on every pass, so EINTR retries never stretch the total wait.
    // Truncating to milliseconds means less than 1 ms left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Got::kNothing;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Got::kNothing;
    char chunk[65536];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero from recv is an orderly close, and any other error, such as a reset, is also reported
    // as the end; ClosedWithin relies on both.
    if (got <= 0) return Got::kEnd;
    buffered_.append(chunk, static_cast<size_t>(got));
    return Got::kData;
  }
}

bool TestClient::Fill(size_t n, std::chrono::steady_clock::time_point deadline) {
  while (buffered_.size() < n) {
    if (Receive(deadline) != Got::kData) return false;
  }
  return true;
}

bool TestClient::FillLine(std::string& line, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    size_t end = buffered_.find("\r\n");
    if (end != std::string::npos) {
      line = buffered_.substr(0, end);
      buffered_.erase(0, end + 2);
      return true;
    }
    // Asking for one byte more than is buffered forces exactly one more successful Receive before
    // the CRLF search runs again.
    if (!Fill(buffered_.size() + 1, deadline)) return false;
  }
}

std::optional<HttpAnswer> TestClient::Read(std::chrono::milliseconds timeout, bool head_request) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  HttpAnswer answer;
  std::string line;
  do {  // interim 1xx answers are passed over
    // In "HTTP/1.1 204" the code sits at offsets 9 to 11, so a line shorter than 12 characters
    // cannot hold one.
    if (!FillLine(line, deadline) || line.size() < 12) return std::nullopt;
    answer.status = std::atoi(line.substr(9, 3).c_str());
    answer.headers.clear();
    while (FillLine(line, deadline) && !line.empty()) {
      // Only leading spaces are stripped from the value, and a repeated header name keeps its last
      // value.
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      answer.headers[Lower(line.substr(0, colon))] = value;
    }
  } while (answer.status / 100 == 1);
  if (head_request) return answer;
  if (Lower(answer.header("transfer-encoding")) == "chunked") {
    for (;;) {
      if (!FillLine(line, deadline)) return std::nullopt;
      // The size line is hexadecimal: "1a" gives 26, and Fill then waits for 28 bytes so the
      // chunk's trailing CRLF is consumed too. The final "0" line consumes the closing empty line
      // the same way.
      size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (!Fill(size + 2, deadline)) return std::nullopt;
      answer.body += buffered_.substr(0, size);
      buffered_.erase(0, size + 2);
      if (size == 0) return answer;
    }
  }
  if (answer.headers.contains("content-length")) {
    size_t size = std::strtoul(answer.header("content-length").c_str(), nullptr, 10);
    if (!Fill(size, deadline)) return std::nullopt;
    answer.body = buffered_.substr(0, size);
    buffered_.erase(0, size);
    return answer;
  }
  // With neither framing, the body runs until the server closes or the deadline passes; Fill
  // returns false in both cases and the loop ends.
  while (Fill(buffered_.size() + 1, deadline)) {
  }
  answer.body = std::move(buffered_);
  buffered_.clear();
  return answer;
}

std::string TestClient::ReadSome(std::chrono::milliseconds timeout) {
  // Waits only when nothing is buffered yet; on a timeout the result is an empty string.
  if (buffered_.empty()) Fill(1, std::chrono::steady_clock::now() + timeout);
  return std::exchange(buffered_, std::string());
}

bool TestClient::ClosedWithin(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Got got = Receive(deadline);
    // Data arriving before the close is discarded; only end versus timeout decides the result.
    buffered_.clear();
    if (got != Got::kData) return got == Got::kEnd;
  }
}

std::optional<HttpAnswer> HttpGet(int port, std::string_view target, std::string_view extra_headers) {
  TestClient client(port);
  // "Connection: close" is appended after extra_headers, so each extra header must end in CRLF.
  std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  request += extra_headers;
  request += "Connection: close\r\n\r\n";
  if (!client.connected() || !client.Send(request)) return std::nullopt;
  return client.Read();
}
