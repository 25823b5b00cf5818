#include "web/server_writer.h"

#include <exception>
#include <utility>

#include "util/log.h"

namespace {

// Answer bytes collected before they go out: an answer that fits is sent
// whole with Content-Length, a longer one is streamed in chunks of this size.
constexpr size_t kFlushSize = 64 << 10;

beast::string_view ToBeast(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

AnswerWriter::AnswerWriter(std::shared_ptr<HttpConnection> conn, WorkerPool& pool, WorkGuard guard, std::string target,
                           unsigned version, bool keep_alive, bool head_request)
    : conn_(std::move(conn)),
      pool_(pool),
      guard_(std::move(guard)),
      target_(std::move(target)),
      version_(version),
      keep_alive_(keep_alive),
      head_request_(head_request) {}

void AnswerWriter::WriteHeader(int status) {
  if (!committed_) status_ = status;
}

bool AnswerWriter::Write(std::string_view bytes) {
  if (failed_) return false;
  if (head_request_) {
    body_size_ += bytes.size();
    return true;
  }
  buffer_.append(bytes);
  if (buffer_.size() >= kFlushSize) {
    auto out = std::make_shared<Outgoing>();
    TakeBuffer(*out);
    // The part before this one must be written first: the handler waits
    // rather than fill a third.
    if (!WaitForStepInFlight() || Enqueue(std::move(out), false) == Queued::kDropped) failed_ = true;
  }
  return !failed_;
}

void AnswerWriter::Complete() {
  if (failed_) return;
  if (!source_) return Finish();
  if (head_request_) {  // nothing is sent: the turns only count their bytes
    std::string turn;
    Turn step = Turn::kMore;
    while (step == Turn::kMore) {
      turn.clear();
      step = RunTurn(turn);
      body_size_ += turn.size();
    }
    source_ = nullptr;
    return step == Turn::kDone ? Finish() : Abort();
  }
  Produce();  // after what Write sent, parked behind it when needed
}

void AnswerWriter::Abort() {
  if (failed_) return;
  failed_ = true;
  WaitForStepInFlight();
  conn_->Close();
}

template <class Body>
http::response<Body> AnswerWriter::MakeHead() {
  if (beast::iequals(ToBeast(headers_.Get("Connection")), "close")) keep_alive_ = false;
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

// Moves the buffered bytes into `out`, after the head of the answer when it
// has not gone yet.
void AnswerWriter::TakeBuffer(Outgoing& out) {
  if (!committed_) {
    committed_ = true;
    chunked_ = version_ >= 11;
    if (!chunked_) keep_alive_ = false;  // HTTP/1.0: the end of the body is the end of the connection
    AnswerHead head{MakeHead<http::empty_body>()};
    if (chunked_) head.response.chunked(true);
    out.steps.emplace_back(std::move(head));
  }
  if (!buffer_.empty()) out.steps.emplace_back(BodyBytes{std::exchange(buffer_, std::string()), chunked_});
}

// The rest of the answer and its end into `out`.
void AnswerWriter::TakeEnd(Outgoing& out) {
  if (!committed_) {
    WholeAnswer whole{MakeHead<http::string_body>()};
    if (head_request_) {
      whole.response.content_length(body_size_);
    } else {
      whole.response.content_length(buffer_.size());
      whole.response.body() = std::move(buffer_);
    }
    out.steps.emplace_back(std::move(whole));
  } else {
    if (!buffer_.empty()) out.steps.emplace_back(BodyBytes{std::move(buffer_), chunked_});
    if (chunked_) out.steps.emplace_back(LastChunk{});
  }
  out.steps.emplace_back(AnswerEnd{keep_alive_});
}

// Sends what is left of the answer.
void AnswerWriter::Finish() {
  auto out = std::make_shared<Outgoing>();
  TakeEnd(*out);
  Enqueue(std::move(out), false);
}

// One turn of the streamed body; a source that throws breaks the body.
Turn AnswerWriter::RunTurn(std::string& out) {
  try {
    return source_(out);
  } catch (const std::exception& e) {
    Logf("HTTP: neocakavana chyba pri obsluhe {}: {}", target_, e.what());
    return Turn::kBroken;
  }
}

// Turns of the streamed body on this worker, until a full turn has to wait
// for the one before it to be sent, or the body ends.
void AnswerWriter::Produce() {
  for (;;) {
    Turn step = Turn::kMore;
    while (step == Turn::kMore && buffer_.size() < kFlushSize) step = RunTurn(buffer_);
    auto out = std::make_shared<Outgoing>();
    if (step == Turn::kMore) {
      TakeBuffer(*out);
    } else if (step == Turn::kDone) {
      TakeEnd(*out);
    } else {
      out->steps.emplace_back(CutShort{});
    }
    bool last = step != Turn::kMore;
    if (last) source_ = nullptr;  // what it holds (a read of the store, a file) goes now
    if (Enqueue(std::move(out), !last) != Queued::kHanded || last) return;
  }
}

// Hands `out` to the connection when no step is on its way, else parks it
// behind that one (at most one is parked). With `then_produce`, the next turn
// of the body is produced once a parked `out` has been handed over. Dropped
// once a write has failed.
AnswerWriter::Queued AnswerWriter::Enqueue(std::shared_ptr<Outgoing> out, bool then_produce) {
  {
    MutexLock lock(mu_);
    if (write_failed_) return Queued::kDropped;
    if (in_flight_) {
      parked_ = std::move(out);
      produce_after_parked_ = then_produce;
      return Queued::kParked;
    }
    in_flight_ = true;
  }
  Hand(std::move(out));
  return Queued::kHanded;
}

// Hands a step to the connection; Sent follows on its strand.
void AnswerWriter::Hand(std::shared_ptr<Outgoing> out) {
  out->done = [self = shared_from_this()](beast::error_code ec) { self->Sent(ec); };
  conn_->Send(std::move(out));
}

// On the connection's strand: the step on its way has been written, or its
// writing failed (the connection is closed then, and the answer given up).
void AnswerWriter::Sent(beast::error_code ec) {
  std::shared_ptr<Outgoing> next;
  bool produce = false;
  {
    MutexLock lock(mu_);
    in_flight_ = false;
    if (ec) {
      write_failed_ = true;
      parked_.reset();
    } else if (parked_) {
      next = std::move(parked_);
      produce = produce_after_parked_;
      in_flight_ = true;
    }
  }
  sent_cv_.SignalAll();
  if (!next) return;
  Hand(std::move(next));
  if (produce) pool_.Post([self = shared_from_this()] { self->Produce(); });
}

// Blocks until no step is on its way; false when a write has failed (the
// connection is closed then).
bool AnswerWriter::WaitForStepInFlight() {
  MutexLock lock(mu_);
  while (in_flight_) sent_cv_.Wait(mu_);
  return !write_failed_;
}
