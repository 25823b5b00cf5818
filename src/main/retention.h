#pragma once
// The removal of old calls: by retention_months, at the service's start and
// then once a day, and once from the command line (-purge-before).

#include <cstdint>
#include <optional>
#include <string>

#include "util/time.h"

class Store;

// The start of the oldest local calendar month that `months` keeps: the
// current month and the `months` before it.
TimePoint RetentionCutoff(TimePoint now, int64_t months);

// The service's purge by retention_months (`months`; nothing when 0 or
// less): the calls and conversations that started before RetentionCutoff,
// at the first RunIfDue and then at most once per 24 hours. For one thread,
// between import passes (no batch open). What went is logged, as is a
// failure, which is tried again at the next day's run.
class RetentionPurge {
 public:
  RetentionPurge(Store& store, int64_t months) : store_(store), months_(months) {}
  void RunIfDue(TimePoint now);

 private:
  Store& store_;
  int64_t months_;
  std::optional<TimePoint> next_;
};

// -purge-before: removes the calls and conversations that started before
// local midnight of `day` (YYYY-MM-DD, checked by the command line) from the
// store of the configuration at `cfg_path` and prints their numbers; with
// `dry_run` only counts. The service may run meanwhile.
void purgeBeforeMode(const std::string& cfg_path, const std::string& day, bool dry_run);
