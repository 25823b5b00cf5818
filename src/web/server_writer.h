#pragma once
// The ResponseWriter of one request (internal to the web unit). The handler
// uses it on its worker thread; a streamed body then goes on turn by turn,
// each turn on whichever worker is free once the turn before it has been
// sent, so that no thread waits for a slow reader.
//
// One step is on its way to the connection at a time, and one more may wait
// for it (parked): the next part of the answer fills while the one before it
// goes out, and memory holds two parts at most. The handler's Write waits
// for the step on its way; the turns of a streamed body park instead.

#include <memory>
#include <string>
#include <string_view>

#include "util/mutex.h"
#include "web/http.h"
#include "web/server_connection.h"
#include "web/worker_pool.h"

class AnswerWriter final : public ResponseWriter, public std::enable_shared_from_this<AnswerWriter> {
 public:
  using WorkGuard = net::executor_work_guard<net::io_context::executor_type>;

  AnswerWriter(std::shared_ptr<HttpConnection> conn, WorkerPool& pool, WorkGuard guard, std::string target,
               unsigned version, bool keep_alive, bool head_request);

  Headers& header() override { return headers_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view bytes) override;
  void Stream(BodySource source) override { source_ = std::move(source); }
  bool ClientGone() override { return failed_ || conn_->PeerGone(); }
  // A handler that failed leaves the client a closed connection.
  void Abort() override;

  // After the handler has returned: sends the rest of the answer, turn by
  // turn when the body streams. The connection then goes on by itself.
  void Complete();

 private:
  // How Enqueue went.
  enum class Queued { kHanded, kParked, kDropped };

  template <class Body>
  http::response<Body> MakeHead();
  void TakeBuffer(Outgoing& out);
  void TakeEnd(Outgoing& out);
  void Finish();
  Turn RunTurn(std::string& out);
  void Produce();
  Queued Enqueue(std::shared_ptr<Outgoing> out, bool then_produce) EXCLUDES(mu_);
  void Hand(std::shared_ptr<Outgoing> out) EXCLUDES(mu_);
  void Sent(beast::error_code ec) EXCLUDES(mu_);
  bool WaitForStepInFlight() EXCLUDES(mu_);

  std::shared_ptr<HttpConnection> conn_;
  WorkerPool& pool_;
  WorkGuard guard_;  // the I/O threads run while a streamed body goes on
  const std::string target_;
  const unsigned version_;
  bool keep_alive_;
  const bool head_request_;
  Headers headers_;
  int status_ = 200;
  // The part of the answer being filled, and what has been sent of it; used
  // by one thread at a time (the handler's, then each turn's).
  std::string buffer_;
  size_t body_size_ = 0;  // HEAD: the length the body would have had
  bool committed_ = false;
  bool chunked_ = false;
  bool failed_ = false;  // the answer is given up: later writes are dropped
  BodySource source_;

  // The step on its way and the one parked behind it.
  Mutex mu_;
  CondVar sent_cv_;  // a step on its way has been written, or its writing failed
  bool in_flight_ GUARDED_BY(mu_) = false;
  std::shared_ptr<Outgoing> parked_ GUARDED_BY(mu_);
  bool produce_after_parked_ GUARDED_BY(mu_) = false;  // once the parked step is handed over, the next turn follows
  bool write_failed_ GUARDED_BY(mu_) = false;          // the connection is closed: nothing more goes out
};
