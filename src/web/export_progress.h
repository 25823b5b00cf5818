#pragma once
// How far the running workbook exports have come, each under the id that the
// page gave its request, so that the page shows the user that the file is
// being prepared while the export itself still owes its first byte.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "util/mutex.h"

class ExportProgress {
 public:
  enum class Stage { kNone, kBuilding, kSending };

  // One export's progress; its owner updates it from any thread.
  struct Entry {
    std::atomic<int64_t> calls{0};  // calls written into the workbook so far
    std::atomic<Stage> stage{Stage::kBuilding};
  };

  struct Seen {
    Stage stage = Stage::kNone;
    int64_t calls = 0;
  };

  // An id is 1 to 64 letters, digits, "-" or "_"; anything else is never
  // listed, so that a client cannot make the list hold long texts.
  static bool ValidId(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
  }

  // A new entry listed under `id` until it goes; null for an invalid id or
  // one that is listed already (another export's progress is never taken
  // over). The ExportProgress must outlive it.
  std::shared_ptr<Entry> Track(const std::string& id) {
    if (!ValidId(id)) return nullptr;
    MutexLock lock(mu_);
    auto [at, added] = entries_.emplace(id, nullptr);
    if (!added) return nullptr;
    std::shared_ptr<Entry> entry(new Entry, [this, id](Entry* gone) {
      MutexLock unlist(mu_);
      entries_.erase(id);
      delete gone;
    });
    at->second = entry.get();
    return entry;
  }

  // The progress listed under `id`; Stage::kNone when there is none.
  Seen Get(const std::string& id) const {
    MutexLock lock(mu_);
    auto at = entries_.find(id);
    if (at == entries_.end()) return {};
    return {at->second->stage.load(), at->second->calls.load()};
  }

 private:
  mutable Mutex mu_;
  std::map<std::string, Entry*> entries_ GUARDED_BY(mu_);
};
