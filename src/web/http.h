#pragma once
// The HTTP types that handlers see: a request read whole, a response writer,
// the handler signature and the common error answer. Free of any HTTP library,
// so that handlers are tested without sockets.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  // The value of the first field named `name`, or empty text.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field named `name` by one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;  // as sent, case kept
  std::string target;  // as sent
  std::string path;    // the target's path, percent-decoded
  std::string query;   // the target's raw query, without "?"
  Headers headers;
  std::string body;
  // The body was longer than the server's limit: `body` is empty and the
  // connection closes after the answer.
  bool body_too_large = false;
};

// The answer of one request. Used by the one thread that runs the handler.
// Headers and status may change until the first Write; then they are sent.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sets the status (200 unless called); effective only before the first Write.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. False once the client is gone or its time is up; later
  // writes are dropped, so a handler may ignore the result.
  virtual bool Write(std::string_view bytes) = 0;
  // Gives up an answer that cannot be completed: the connection closes without
  // the proper end of the body (no last chunk), or without any answer when
  // nothing was sent yet, so that the client knows the body is incomplete.
  // Later writes are dropped.
  virtual void Abort() = 0;
};

using Handler = std::function<void(const Request&, ResponseWriter&)>;

// The common error answer: status `status`, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", no Content-Length, body `message` and
// one line feed.
void SendError(ResponseWriter& w, int status, std::string_view message);

// The value of `name` in a raw query string, decoded as a URL form ("+" is a
// blank, %XX a byte). Pairs that hold a ";" or a malformed escape are skipped.
// The first value counts; empty text when the name is absent.
std::string QueryValue(std::string_view query, std::string_view name);

// Percent-decodes a URL path; a malformed escape stays as it stands.
std::string DecodePath(std::string_view path);
