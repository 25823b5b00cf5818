#pragma once
// The totals of one extension over a filter, of its calls and of its
// conversations, as the store sums them and the reports group them further.

#include <cstdint>
#include <string>

#include "util/money.h"

// Totals of one extension's calls.
struct ExtSummary {
  std::string Ext;   // empty for calls without an extension
  std::string Name;  // left empty by the store; filled by the caller
  int64_t Calls = 0;
  int64_t Answered = 0;  // calls whose status is exactly "ANSWERED"
  int64_t BillSec = 0;   // sum of answered seconds
  Money Cost;            // sum of prices

  bool operator==(const ExtSummary&) const = default;
};

// Totals of one extension's counted conversations.
struct ConversationSummary {
  std::string Ext;
  std::string Name;  // left empty by the store; filled by the caller
  int64_t Conversations = 0;
  int64_t Answered = 0;
  int64_t Missed = 0;
  int64_t Unreturned = 0;
  int64_t BillSec = 0;
  Money Cost;

  bool operator==(const ConversationSummary&) const = default;
};
