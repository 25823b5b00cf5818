#pragma once
// The call record that travels through the whole system, and the interfaces
// of a call source.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"

// Which way a call went: an extension called an outside number (out), an
// extension called an extension (internal), anything else (in). kOther is a
// stored text that is none of these (written by another program), kept as it
// is in Call::OtherDirection and shown as it is.
enum class CallDirection : uint8_t { kOut, kIn, kInternal, kOther };

// "out", "in" or "internal": the direction's text in the store, the JSON and
// the CSV.
constexpr std::string_view DirectionText(CallDirection d) {
  switch (d) {
    case CallDirection::kOut: return "out";
    case CallDirection::kInternal: return "internal";
    case CallDirection::kIn: return "in";
    case CallDirection::kOther: break;
  }
  return "";
}

// The direction that DirectionText names `text` (exact, lower case); none for
// any other text.
constexpr std::optional<CallDirection> ParseDirection(std::string_view text) {
  for (CallDirection d : {CallDirection::kOut, CallDirection::kIn, CallDirection::kInternal}) {
    if (text == DirectionText(d)) return d;
  }
  return std::nullopt;
}

// One call. A plain value, copied between threads, never shared.
struct Call {
  int64_t ID = 0;        // row id in the local database; 0 until read back from it
  std::string UniqueID;  // identity across import passes
  std::string Ext;       // the local extension the call belongs to, or empty
  std::string Src;       // calling number as the PBX records it
  std::string Dst;       // called number as the PBX records it
  CallDirection Direction = CallDirection::kIn;
  TimePoint Start;             // when the call began
  int64_t Duration = 0;        // seconds from start to hang-up
  int64_t BillSec = 0;         // seconds from answer to hang-up; 0 when not answered
  std::string Status;          // the PBX's outcome text, e.g. "ANSWERED"
  double Cost = 0;             // price in the configured currency; 0 when not priced
  std::string DstName;         // destination name of the pricing row; empty when not priced
  std::string Operator;        // operator of the trunk or the pricing row; empty when not priced
  std::string Trunk;           // trunk that carried the call; empty for internal calls
  std::string ExtName;         // name of Ext; never stored, filled when served
  std::string OtherDirection;  // the stored direction when Direction is kOther; empty otherwise
  // Of the PBX's record, kept to join the rows of one conversation; empty (0)
  // where the PBX's table lacks the column or the call was stored without it.
  std::string LinkedID{};    // uniqueid of the oldest channel of the conversation
  int64_t Sequence = 0;      // the PBX's order of records that share a start
  std::string Channel{};     // the calling channel, e.g. "PJSIP/201-0000001a"
  std::string DstChannel{};  // the called channel
  std::string LastApp{};     // the dialplan application of the record, e.g. "Dial"
  // The number the trunk was asked to dial when the PBX's Dial data show one
  // that differs from Dst (a stripped outside-line prefix); empty otherwise.
  // Pricing reads it in place of Dst.
  std::string Dialled{};

  bool operator==(const Call&) const = default;
};

// The text of `call`'s direction where it is stored, written as JSON or CSV.
inline std::string_view DirectionText(const Call& call) {
  return call.Direction == CallDirection::kOther ? std::string_view(call.OtherDirection)
                                                 : DirectionText(call.Direction);
}

// Usage of one trunk.
struct TrunkStat {
  std::string Name;
  int64_t Out = 0;
  int64_t In = 0;
  TimePoint LastSeen;
};

// What one fetch returns.
struct CallBatch {
  std::vector<Call> calls;  // oldest first
  // The fetch read as many records as one fetch may (rows it could not read
  // included): more may follow after the newest of them.
  bool full = false;
};

// A source of calls. Used by one thread at a time.
class Collector {
 public:
  virtual ~Collector() = default;
  // The oldest calls that began strictly after `since`, up to the source's
  // limit per fetch, with every collector field filled in. On an error
  // nothing is returned.
  virtual Result<CallBatch> Fetch(TimePoint since) = 0;
  // The calls that began in the 24 hours up to and including `at` and ended
  // at or after `at`, oldest first, at most 50000, with every collector field
  // filled in; on an error nothing is returned. The PBX writes a call's record
  // only when the call ends, with the call's start as its time, so a long call
  // can appear behind calls imported after its start. The default fetches
  // nothing, for a source that records a call as soon as it begins.
  virtual Result<std::vector<Call>> FetchRunning(TimePoint at) {
    (void)at;
    return std::vector<Call>{};
  }
  // The calls whose conversation (linkedid, or uniqueid) is one of
  // `linkedids` and that began from `from` to `to`, both included; on an
  // error nothing is returned. The PBX writes a leg's record when that leg
  // ends, so the first legs of a long conversation can arrive behind the
  // import point together with its last leg. The default fetches nothing,
  // for a source without conversations.
  virtual Result<std::vector<Call>> FetchLinked(const std::vector<std::string>& linkedids, TimePoint from,
                                                TimePoint to) {
    (void)linkedids, (void)from, (void)to;
    return std::vector<Call>{};
  }
  // Names the collector to people (log, connection status).
  virtual std::string Name() const = 0;
};

// Records per local wall-clock hour, keyed "YYYY-MM-DD HH".
using HourCounts = std::map<std::string, int64_t>;

// Optional interface of a collector that can count its records per hour, so
// that the import can find hours whose records it missed; ask with
// dynamic_cast.
class HourlyCounter {
 public:
  virtual ~HourlyCounter() = default;
  // How the unique ids of this source's calls begin.
  virtual std::string_view KeyPrefix() const = 0;
  // Per wall-clock hour from `from` (included) to `to` (excluded), the number
  // of distinct unique ids of the records; hours without any are left out.
  virtual Result<HourCounts> CountPerHour(TimePoint from, TimePoint to) = 0;
  // The calls that began from `from` (included) to `to` (excluded), oldest
  // first, at most 50000.
  virtual Result<std::vector<Call>> FetchBetween(TimePoint from, TimePoint to) = 0;
};

// Optional second interface of a collector; ask with dynamic_cast.
class TrunkLister {
 public:
  virtual ~TrunkLister() = default;
  // One entry per trunk that carried at least one call that began after `since`.
  virtual Result<std::vector<TrunkStat>> ListTrunks(TimePoint since) = 0;
};
