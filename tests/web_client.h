#pragma once
// A bare HTTP/1.1 client over POSIX sockets for the server tests: it sends
// exactly the bytes it is given, so tests control timing and framing.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // chunked coding removed
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class TestClient {
 public:
  explicit TestClient(int port);  // connects to 127.0.0.1:port
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(std::string_view bytes);
  // Reads one answer; nullopt when the connection ends or `timeout` passes first.
  // `head_request`: the answer has no body whatever its Content-Length says.
  std::optional<HttpAnswer> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                 bool head_request = false);
  // The bytes that arrive first, waiting at most `timeout` for them.
  std::string ReadSome(std::chrono::milliseconds timeout);
  // True when the server closes the connection within `timeout` (nothing
  // more to read, or a reset).
  bool ClosedWithin(std::chrono::milliseconds timeout);
  // Shrinks the receive buffer, so that a client that stops reading soon holds
  // up the sender.
  void SetSmallReceiveBuffer();

 private:
  enum class Got { kData, kEnd, kNothing };
  // Appends what arrives next to buffered_: data, the end of the connection,
  // or nothing before `deadline`.
  Got Receive(std::chrono::steady_clock::time_point deadline);
  // Appends to buffered_ until it holds `n` bytes; false on end or timeout.
  bool Fill(size_t n, std::chrono::steady_clock::time_point deadline);
  bool FillLine(std::string& line, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffered_;
};

// One request "GET target" with a fresh connection; nullopt on failure.
std::optional<HttpAnswer> HttpGet(int port, std::string_view target, std::string_view extra_headers = "");
