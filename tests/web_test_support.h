#pragma once
// A ResponseWriter that keeps the answer in memory, for handler tests
// without sockets.

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "test_support.h"
#include "web/http.h"

class RecordingWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void WriteHeader(int code) override {
    if (!committed) status = code;
  }
  bool Write(std::string_view bytes) override {
    if (aborted) return false;
    committed = true;
    body.append(bytes);
    return true;
  }
  void Abort() override { aborted = true; }
  bool ClientGone() override { return client_gone && client_gone(); }

  Headers headers;
  int status = 200;
  bool committed = false;
  bool aborted = false;  // the answer was given up: the client sees it incomplete
  std::string body;
  std::function<bool()> client_gone;  // asked by ClientGone; none: the client stays
};

inline Request MakeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  size_t q = r.target.find('?');
  r.path = DecodePath(std::string_view(r.target).substr(0, q));
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  return r;
}
