#pragma once
// The connection status of the PBX import, shown by the web interface. The
// import loop writes it, any number of web threads read it; every operation
// may be called from any thread.

#include <optional>
#include <string>

#include "core/call.h"
#include "util/error.h"
#include "util/mutex.h"

// What a failed pass or connection attempt failed at: the PBX (reaching it,
// reading its records) or the local database (storing the calls).
enum class FailedPart { kPbx, kLocalDatabase };

// A copy of the status that belongs to the caller. As a JSON object its keys
// are those of the fields, in byte order as declared here: "chyba",
// "kolektor", "ok", only when present "posledny_import", and "zdroj_chyby".
struct InfoPripojenia {
  std::string chyba;     // text of the latest failure; empty after a success
  std::string kolektor;  // Name() of the collector at the latest success
  bool ok = false;       // true after a successful pass, false after a failure
  // When the latest successful pass finished; absent before the first one.
  // Written as RFC 3339 text with the local offset, like a call's start.
  std::optional<TimePoint> posledny_import;
  // What the latest failure failed at: "ustredna" (the PBX) or "databaza" (the
  // local database); empty when `chyba` is.
  std::string zdroj_chyby;

  bool operator==(const InfoPripojenia&) const = default;
};

class StavPripojenia {
 public:
  // A successful pass with the collector named `kolektor`: ok, no error,
  // finished now.
  void Uspech(const std::string& kolektor);
  // A failed pass or connection attempt, failed at `part`; the collector and
  // the time of the latest success stay.
  void Chyba(const Error& err, FailedPart part = FailedPart::kPbx);
  InfoPripojenia Info() const;

 private:
  mutable SharedMutex mu_;
  bool connected_ GUARDED_BY(mu_) = false;
  std::string error_ GUARDED_BY(mu_);
  FailedPart part_ GUARDED_BY(mu_) = FailedPart::kPbx;
  std::string collector_ GUARDED_BY(mu_);
  std::optional<TimePoint> last_success_ GUARDED_BY(mu_);
};
