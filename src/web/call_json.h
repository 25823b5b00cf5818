#pragma once
// The wire form of the report records in the JSON answers.

#include <optional>
#include <string_view>

#include "core/call.h"
#include "core/conversation_record.h"
#include "store/store.h"
#include "web/json_writer.h"

// `call` as one JSON object, every key always written, in field order: id,
// unique_id, ext, src, dst, direction, start (RFC 3339 with the local offset,
// whole seconds), duration, billsec, status, cost, dst_name, operator, trunk,
// ext_name; then "charged" when `charged` is given (the calls of a
// conversation).
void WriteCall(JsonWriter& j, const Call& call, std::optional<bool> charged = std::nullopt);

// `s` as one JSON object with the keys ext, name, calls, answered, billsec,
// cost, in this order.
void WriteExtSummary(JsonWriter& j, const ExtSummary& s);

// `c` as one JSON object with the keys id, start, end, direction, ext,
// ext_name (`ext_name`), number, trunk, answered, status, wait, billsec,
// duration, cost, dst_name, operator, legs, complete, returned, in this
// order; times as the calls' start, `returned` null when empty.
void WriteConversation(JsonWriter& j, const Conversation& c, std::string_view ext_name);

// `s` as one JSON object with the keys ext, name, conversations, answered,
// missed, unreturned, billsec, cost, in this order.
void WriteConversationSummary(JsonWriter& j, const ConversationSummary& s);
