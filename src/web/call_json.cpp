#include "web/call_json.h"

#include "util/time.h"

void WriteCall(JsonWriter& j, const Call& call) {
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
  j.Key("cost").Double(call.Cost);
  j.Key("dst_name").String(call.DstName);
  j.Key("operator").String(call.Operator);
  j.Key("trunk").String(call.Trunk);
  j.Key("ext_name").String(call.ExtName);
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
