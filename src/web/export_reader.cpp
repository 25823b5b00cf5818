#include "web/export_reader.h"

#include <algorithm>
#include <utility>

namespace {
constexpr int64_t kCallsPerRead = 1000;
}  // namespace

ExportReader::ExportReader(Store& store, CallFilter f) : store_(store), f_(std::move(f)) {
  // The offset is counted here rather than in the query, so that each turn
  // can go on from where the previous one ended.
  to_skip_ = std::max<int64_t>(f_.Offset, 0);
  f_.Offset = 0;
  f_.Limit = kCallsPerRead;
}

Status ExportReader::Next(std::vector<Call>& calls) {
  calls.clear();
  while (calls.empty() && !done_) {
    turn_.clear();
    auto st = store_.ReadCalls(f_, [this](Call& call) {
      turn_.push_back(std::move(call));
      return true;
    });
    if (!st) {
      done_ = true;
      return st;
    }
    for (Call& call : turn_) {
      if (call.Start == boundary_ && read_at_boundary_.contains(call.ID)) continue;
      if (to_skip_ > 0) {
        --to_skip_;
        continue;
      }
      if (given_ == kMaxExportedCalls) break;
      ++given_;
      calls.push_back(std::move(call));  // Start and ID stay readable below
    }
    if (given_ == kMaxExportedCalls || static_cast<int64_t>(turn_.size()) < f_.Limit) {
      done_ = true;
      break;
    }
    if (turn_.back().Start != boundary_) {
      boundary_ = turn_.back().Start;
      read_at_boundary_.clear();
    }
    for (const Call& call : turn_) {
      if (call.Start == boundary_) read_at_boundary_.insert(call.ID);
    }
    f_.To = boundary_ + std::chrono::seconds(1);
    f_.Limit = kCallsPerRead + static_cast<int64_t>(read_at_boundary_.size());
  }
  return {};
}
