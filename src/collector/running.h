#pragma once
// Optional interface of a collector (ask with dynamic_cast): the calls that
// were still running at a given moment. The PBX writes a call's record only
// when the call ends, with the call's start as its time, so a long call can
// appear behind calls that were imported after its start.

#include <vector>

#include "core/call.h"
#include "util/error.h"

class RunningCallsFetcher {
 public:
  virtual ~RunningCallsFetcher() = default;
  // The calls that began in the 24 hours up to and including `at` and ended
  // at or after `at`, oldest first, at most 50000, with every collector field
  // filled in. On an error nothing is returned.
  virtual Result<std::vector<Call>> FetchRunning(TimePoint at) = 0;
};
