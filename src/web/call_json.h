#pragma once
// The wire form of the report records in the JSON answers.

#include "core/call.h"
#include "store/store.h"
#include "web/json_writer.h"

// `call` as one JSON object, every key always written, in field order: id,
// unique_id, ext, src, dst, direction, start (RFC 3339 with the local offset,
// whole seconds), duration, billsec, status, cost, dst_name, operator, trunk,
// ext_name.
void WriteCall(JsonWriter& j, const Call& call);

// `s` as one JSON object with the keys ext, name, calls, answered, billsec,
// cost, in this order.
void WriteExtSummary(JsonWriter& j, const ExtSummary& s);
