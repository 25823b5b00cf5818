#pragma once
// The calls of an export or of a long page of calls: those that match a
// filter, newest first, skipping the filter's Offset, at most a given number
// of them. They are read from the store in chunks of about a thousand calls
// (Store::ReadCallChunk), so that a reading connection is held for one chunk
// at a time, and memory holds one chunk, never the whole answer.

#include <cstdint>
#include <optional>
#include <vector>

#include "store/store.h"

inline constexpr int64_t kMaxExportedCalls = 1'000'000;

class ExportReader {
 public:
  // `f`'s Limit is ignored: at most `max_calls` are given. `store` must
  // outlive the reader.
  ExportReader(ReportReader& store, CallFilter f, int64_t max_calls = kMaxExportedCalls);

  // The number of calls read from the store in one chunk.
  static constexpr int64_t kCallsPerRead = 1000;

  // Replaces `calls` by the next calls in export order; empty once all have
  // been given. An error when the store fails (the calls given before are
  // still right, the rest is missing).
  Status Next(std::vector<Call>& calls);

  // The count of calls given so far.
  int64_t Given() const { return given_; }

 private:
  ReportReader& store_;
  CallFilter f_;
  int64_t max_calls_;
  int64_t to_skip_ = 0;
  int64_t given_ = 0;
  bool done_ = false;
  std::optional<CallCursor> after_;
};
