/*
 * Writes one call as a JSON object, its fields in a fixed order.
 */
#include "core/call.h"

#include <fmt/format.h>

#include "util/json_text.h"

// Each key literal carries its leading comma or brace, so no separator logic is needed; the PBX
// join fields are not written.
void AppendCallJson(std::string& out, const Call& call) {
  auto text = [&out](const char* key, std::string_view value) {
    out += key;
    AppendJsonString(out, value);
  };
  auto integer = [&out](const char* key, int64_t value) {
    out += key;
    fmt::format_to(std::back_inserter(out), "{}", value);
  };
  integer("{\"id\":", call.ID);
  text(",\"unique_id\":", call.UniqueID);
  text(",\"ext\":", call.Ext);
  text(",\"src\":", call.Src);
  text(",\"dst\":", call.Dst);
  text(",\"direction\":", call.Direction);
  text(",\"start\":", FormatRFC3339Local(call.Start));
  integer(",\"duration\":", call.Duration);
  integer(",\"billsec\":", call.BillSec);
  text(",\"status\":", call.Status);
  // Cost, a double, goes through the JSON number writer instead.
  out += ",\"cost\":";
  AppendJsonNumber(out, call.Cost);
  text(",\"dst_name\":", call.DstName);
  text(",\"operator\":", call.Operator);
  text(",\"trunk\":", call.Trunk);
  text(",\"ext_name\":", call.ExtName);
  out += '}';
}
