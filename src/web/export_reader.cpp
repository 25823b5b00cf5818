#include "web/export_reader.h"

#include <algorithm>
#include <utility>

ExportReader::ExportReader(ReportReader& store, CallFilter f, int64_t max_calls)
    : store_(store), f_(std::move(f)), max_calls_(max_calls) {
  // The offset is counted here: the chunks go on from a cursor, not from a
  // number of calls.
  to_skip_ = std::max<int64_t>(f_.Offset, 0);
}

Status ExportReader::Next(std::vector<Call>& calls) {
  calls.clear();
  while (calls.empty() && !done_) {
    auto chunk = store_.ReadCallChunk(f_, after_, kCallsPerRead);
    if (!chunk) {
      done_ = true;
      return std::unexpected(chunk.error());
    }
    for (Call& call : chunk->calls) {
      if (to_skip_ > 0) {
        --to_skip_;
        continue;
      }
      if (given_ >= max_calls_) break;
      ++given_;
      calls.push_back(std::move(call));
    }
    after_ = std::move(chunk->next);
    if (!after_ || given_ >= max_calls_) done_ = true;
  }
  return {};
}
