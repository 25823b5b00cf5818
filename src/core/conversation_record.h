#pragma once
// The record of one conversation, as the conversation unit builds it and the
// store keeps it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/call.h"
#include "util/money.h"
#include "util/time.h"

// One conversation. Seconds are whole seconds.
struct Conversation {
  int64_t id = 0;  // the store's, when read from it; 0 otherwise
  // The group's key (see ConversationKey); the storage picks the id.
  std::string key;
  // Every key joined into this conversation, `key` first, the others in
  // ascending order: the storage keeps them as aliases of it.
  std::vector<std::string> keys;
  TimePoint start;  // the earliest Start of its records
  TimePoint end;    // the latest end of its records
  CallDirection direction = CallDirection::kIn;
  std::string ext;
  std::string number;
  // `number` in national form, as pricing reads it: the same outside number
  // however it was written, by which a missed conversation finds the one that
  // returned it; empty when it has none.
  std::string number_key;
  std::string trunk;
  bool answered = false;
  std::string status;    // ANSWERED, VOICEMAIL, BUSY, CONGESTION, FAILED or NO ANSWER
  int64_t wait = 0;      // seconds from start to the first answer, or to giving up
  int64_t billsec = 0;   // talk seconds, overlapping records counted once
  int64_t duration = 0;  // end − start
  Money cost;            // the exact sum of the prices of its charges
  std::string dst_name;
  std::string operator_name;
  int64_t legs = 0;  // number of records
  bool complete = false;
  // Counted in totals: complete, or 24 hours have passed since its last
  // record ended.
  bool counted = false;
  // The UniqueIDs of the records that make a charge (answered records whose
  // DstChannel is a charge), ascending.
  std::vector<std::string> charged;
  // Set by FillReturned, and by the store, on a missed conversation: the
  // start of the answered conversation that returned it.
  std::optional<TimePoint> returned;

  bool operator==(const Conversation&) const = default;
};
