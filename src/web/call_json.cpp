/*
 * Writes the report records into a JsonWriter, one JSON object per call, extension total,
 * conversation or conversation total. Each function opens and closes its own object and writes its
 * keys in a fixed order, so the caller places the object inside an array or under a key. Times go
 * out through FormatRFC3339Local, in the local zone of the process.
 */
#include "web/call_json.h"

#include "util/time.h"

void WriteCall(JsonWriter& j, const Call& call, std::optional<bool> charged) {
  j.BeginObject();
  j.Key("id").Int(call.ID);
  j.Key("unique_id").String(call.UniqueID);
  j.Key("ext").String(call.Ext);
  j.Key("src").String(call.Src);
  j.Key("dst").String(call.Dst);
  j.Key("direction").String(DirectionText(call));
  j.Key("start").String(FormatRFC3339Local(call.Start));
  j.Key("duration").Int(call.Duration);
  j.Key("billsec").Int(call.BillSec);
  j.Key("status").String(call.Status);
  // The call's cost is written as a plain double, while the totals and conversations write theirs
  // through Value().
  j.Key("cost").Double(call.Cost);
  j.Key("dst_name").String(call.DstName);
  j.Key("operator").String(call.Operator);
  j.Key("trunk").String(call.Trunk);
  j.Key("ext_name").String(call.ExtName);
  // "charged" is omitted, not written as null, when no value is given, so call lists outside a
  // conversation carry only the plain keys.
  if (charged) j.Key("charged").Bool(*charged);
  j.EndObject();
}

void WriteExtSummary(JsonWriter& j, const ExtSummary& s) {
  j.BeginObject();
  j.Key("ext").String(s.Ext);
  j.Key("name").String(s.Name);
  j.Key("calls").Int(s.Calls);
  j.Key("answered").Int(s.Answered);
  j.Key("billsec").Int(s.BillSec);
  j.Key("cost").Double(s.Cost.Value());
  j.EndObject();
}

void WriteConversation(JsonWriter& j, const Conversation& c, std::string_view ext_name) {
  j.BeginObject();
  j.Key("id").Int(c.id);
  j.Key("start").String(FormatRFC3339Local(c.start));
  j.Key("end").String(FormatRFC3339Local(c.end));
  j.Key("direction").String(DirectionText(c.direction));
  j.Key("ext").String(c.ext);
  j.Key("ext_name").String(ext_name);
  j.Key("number").String(c.number);
  j.Key("trunk").String(c.trunk);
  j.Key("answered").Bool(c.answered);
  j.Key("status").String(c.status);
  j.Key("wait").Int(c.wait);
  j.Key("billsec").Int(c.billsec);
  j.Key("duration").Int(c.duration);
  j.Key("cost").Double(c.cost.Value());
  j.Key("dst_name").String(c.dst_name);
  j.Key("operator").String(c.operator_name);
  j.Key("legs").Int(c.legs);
  j.Key("complete").Bool(c.complete);
  // "returned" is always present, either as a time string or as null.
  j.Key("returned");
  if (c.returned) {
    j.String(FormatRFC3339Local(*c.returned));
  } else {
    j.Null();
  }
  j.EndObject();
}

void WriteConversationSummary(JsonWriter& j, const ConversationSummary& s) {
  j.BeginObject();
  j.Key("ext").String(s.Ext);
  j.Key("name").String(s.Name);
  j.Key("conversations").Int(s.Conversations);
  j.Key("answered").Int(s.Answered);
  j.Key("missed").Int(s.Missed);
  j.Key("unreturned").Int(s.Unreturned);
  j.Key("billsec").Int(s.BillSec);
  j.Key("cost").Double(s.Cost.Value());
  j.EndObject();
}
