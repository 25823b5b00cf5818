#pragma once
// The import pass and the background import loop that runs it every
// `poll_sec` seconds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "collector/call.h"
#include "collector/status.h"
#include "util/error.h"

struct Config;
class Store;
class TrunkRating;

struct ImportResult {
  int64_t stored = 0;          // calls newly stored, also those stored before an error
  std::optional<Error> error;  // why the pass stopped early
};

// One import pass: fetches the calls that began after the stored import point
// less five minutes (three months back when none is stored; earlier by the
// change when the local clocks have gone back since then) together with the
// calls that were still running at that moment (when the collector offers
// RunningCallsFetcher), prices the answered outgoing ones, stores each call
// unless its unique id is already stored, and moves the import point to the
// newest start of the main fetch when a call of it was new; the running
// calls never move it. The pass runs in one store transaction that is committed also when
// it stops at an error, so the calls stored before the error stay stored; the
// import point then stays where it was. `now` is the moment the pass takes as
// the present.
ImportResult ImportCalls(Store& store, Collector& col, const TrunkRating& rating);
ImportResult ImportCalls(Store& store, Collector& col, const TrunkRating& rating, TimePoint now);

// The state of the import loop between rounds. One thread only.
class ImportLoop {
 public:
  using Factory = std::function<Result<std::unique_ptr<Collector>>(const Config&)>;
  // All arguments must outlive the loop; `factory` makes the collector.
  ImportLoop(const Config& cfg, StavPripojenia& stav, Store& store, const TrunkRating& rating, Factory factory);

  // One round: creates the collector when there is none (on failure the
  // round ends there), then runs one pass with it, reports the outcome to
  // the status and logs what changed.
  void Round();
  // The pause after every round: `poll_sec`, at least 1 second.
  std::chrono::seconds Pause() const;

 private:
  // Records `err` in the status; logs `log_line` unless the last logged
  // failure had the same text.
  void Failed(const Error& err, std::string_view log_line);

  const Config& cfg_;
  StavPripojenia& stav_;
  Store& store_;
  const TrunkRating& rating_;
  Factory factory_;
  std::unique_ptr<Collector> collector_;  // kept for good once made
  std::string posledna_chyba_;            // text of the last failure logged
};

// The import loop; never returns. Run it on a thread of its own, started once
// by the service with the configuration (the PBX password already plain
// text), the status it reports to, the store and the per-trunk rating, all of
// which must outlive the process. It creates a collector (retrying every
// `poll_sec` seconds until one is made, then keeping it), runs a pass, records
// the outcome in `stav`, logs each distinct failure once, and pauses
// `poll_sec` seconds (at least 1) after every pass or failed attempt.
[[noreturn]] void RunImportLoop(const Config& cfg, StavPripojenia& stav, Store& store, const TrunkRating& rating);
