#pragma once
// The calls of an export: those that match a filter, newest first, skipping
// the filter's Offset, at most kMaxExportedCalls of them. They are read from
// the store in chunks of about a thousand calls (Store::ReadCallChunk), so
// that other requests and the import wait for one chunk at most, and memory
// holds one chunk, never the whole export.

#include <cstdint>
#include <optional>
#include <vector>

#include "store/store.h"

inline constexpr int64_t kMaxExportedCalls = 1'000'000;

class ExportReader {
 public:
  // `f`'s Limit is ignored; `store` must outlive the reader.
  ExportReader(Store& store, CallFilter f);

  // Replaces `calls` by the next calls in export order; empty once all have
  // been given. An error when the store fails (the calls given before are
  // still right, the rest is missing).
  Status Next(std::vector<Call>& calls);

  // The count of calls given so far.
  int64_t Given() const { return given_; }

 private:
  Store& store_;
  CallFilter f_;
  int64_t to_skip_ = 0;
  int64_t given_ = 0;
  bool done_ = false;
  std::optional<CallCursor> after_;
};
