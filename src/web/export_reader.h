#pragma once
// The records of an export or of a long page: the calls (or conversations)
// that match a filter, newest first, skipping the filter's Offset, at most a
// given number of them. They are read from the store in chunks of about a
// thousand (Store::ReadCallChunk, Store::ReadConversationChunk), so that a
// reading connection is held for one chunk at a time, and memory holds one
// chunk, never the whole answer.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "store/store.h"

inline constexpr int64_t kMaxExportedCalls = 1'000'000;

template <class Record>
class RecordReader {
 public:
  // Up to `count` records after `after` (from the newest when empty) in
  // export order; `next` is set when the chunk is full: the `after` of the
  // following one.
  using ReadChunk = std::function<Result<std::vector<Record>>(const std::optional<CallCursor>& after, int64_t count,
                                                              std::optional<CallCursor>& next)>;

  // The number of records read from the store in one chunk.
  static constexpr int64_t kCallsPerRead = 1000;

  // Skips the first `offset` records; gives at most `max_records`.
  RecordReader(ReadChunk read, int64_t offset, int64_t max_records)
      : read_(std::move(read)), max_records_(max_records), to_skip_(std::max<int64_t>(offset, 0)) {}

  // Replaces `records` by the next ones in export order; empty once all have
  // been given. An error when the store fails (the records given before are
  // still right, the rest is missing).
  Status Next(std::vector<Record>& records) {
    records.clear();
    while (records.empty() && !done_) {
      std::optional<CallCursor> next;
      auto chunk = read_(after_, kCallsPerRead, next);
      if (!chunk) {
        done_ = true;
        return std::unexpected(chunk.error());
      }
      for (Record& record : *chunk) {
        if (to_skip_ > 0) {
          --to_skip_;
          continue;
        }
        if (given_ >= max_records_) break;
        ++given_;
        records.push_back(std::move(record));
      }
      after_ = std::move(next);
      if (!after_ || given_ >= max_records_) done_ = true;
    }
    return {};
  }

  // The count of records given so far.
  int64_t Given() const { return given_; }

 private:
  ReadChunk read_;
  int64_t max_records_;
  // The offset is counted here: the chunks go on from a cursor, not from a
  // number of records.
  int64_t to_skip_;
  int64_t given_ = 0;
  bool done_ = false;
  std::optional<CallCursor> after_;
};

// The calls of `f` (its Limit ignored: at most `max_calls`). `store` must
// outlive the reader.
class ExportReader : public RecordReader<Call> {
 public:
  ExportReader(ReportReader& store, CallFilter f, int64_t max_calls = kMaxExportedCalls);
};

// The conversations of `f`, likewise.
class ConversationReader : public RecordReader<Conversation> {
 public:
  ConversationReader(ReportReader& store, ConversationFilter f, int64_t max_conversations = kMaxExportedCalls);
};
