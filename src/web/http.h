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

// How one turn of a streamed body ended (ResponseWriter::Stream).
enum class Turn {
  kMore,    // more bytes follow: call the source again
  kDone,    // the body is complete
  kBroken,  // the body cannot be finished: the client must not take it for complete
};
// Appends the next bytes of a body to `out` (possibly none) and says whether
// more follow. Owns whatever it reads: it may run after the handler returned.
using BodySource = std::function<Turn(std::string& out)>;

// The answer of one request. Used by the one thread that runs the handler.
// Headers and status may change until the first Write; then they are sent.
// A "Connection: close" header set by the handler closes the connection after
// the answer.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sets the status (200 unless called); effective only before the first Write.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. False once the client is gone or its time is up; later
  // writes are dropped, so a handler may ignore the result.
  virtual bool Write(std::string_view bytes) = 0;
  // Hands the rest of the body to `source`; call it last. The server calls
  // `source` after the handler has returned, one turn at a time on a worker
  // thread, and produces a turn only when the turn before it has been sent
  // (one turn may wait while another goes out): an answer waiting for a slow
  // reader holds no thread, and memory holds two turns at most. kBroken ends
  // the answer without its proper end (the connection closes), so that the
  // client sees an incomplete download. The bytes of earlier Writes go first.
  // This default runs every turn at once through Write.
  virtual void Stream(BodySource source);

  // Whether the client has gone (it closed or reset the connection), so that
  // a handler that works long before its first byte can stop. A client that
  // has only finished sending (a half-close) counts as gone. Costs a short
  // wait for the connection; this default never knows.
  virtual bool ClientGone() { return false; }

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
