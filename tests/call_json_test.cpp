/*
 * Turns stored calls and extension summaries into JSON text and checks the exact bytes produced.
 * WriteCall emits every field of a Call as one object in a fixed key order, with the start time
 * rendered in the process's local zone. AppendJsonNumber is the number formatter underneath, and
 * it decides when a double is printed plainly and when in exponent form.
 */
#include <gtest/gtest.h>

#include "core/call.h"
#include "store/store.h"
#include "test_support.h"
#include "util/json_text.h"
#include "web/call_json.h"

namespace {

TEST(CallJson, WritesEveryKeyInFieldOrder) {
  ScopedTimeZone tz("Europe/Bratislava");
  Call c;
  c.ID = 7;
  c.UniqueID = "fpbx:1700000000.5:1:2";
  c.Ext = "101";
  c.Src = "101";
  c.Dst = "0903 \"1\"";
  c.Direction = CallDirection::kOut;
  // The fraction .9 is dropped rather than rounded, and 07:05:07Z becomes 09:05:07+02:00 because
  // Bratislava is two hours ahead of UTC in August.
  c.Start = ParseRFC3339("2026-08-14T07:05:07.9Z").value();
  c.Duration = 65;
  c.BillSec = 60;
  c.Status = "ANSWERED";
  c.Cost = 0.1235;
  c.DstName = "Neznáma destinácia";
  c.Operator = "O2";
  c.Trunk = "T1";
  c.ExtName = "<Ján>";
  JsonWriter j;
  j.BeginArray();
  WriteCall(j, c);
  EXPECT_EQ(j.text(),
            "[{\"id\":7,\"unique_id\":\"fpbx:1700000000.5:1:2\",\"ext\":\"101\",\"src\":\"101\","
            "\"dst\":\"0903 \\\"1\\\"\",\"direction\":\"out\",\"start\":\"2026-08-14T09:05:07+02:00\","
            "\"duration\":65,\"billsec\":60,\"status\":\"ANSWERED\",\"cost\":0.1235,"
            "\"dst_name\":\"Neznáma destinácia\",\"operator\":\"O2\",\"trunk\":\"T1\","
            "\"ext_name\":\"\\u003cJán\\u003e\"}");

  // A default Call still writes all fifteen keys. Under UTC its zero start prints with a Z suffix,
  // and its direction defaults to "in".
  ScopedTimeZone utc("UTC");
  JsonWriter empty;
  WriteCall(empty, Call{});
  EXPECT_EQ(empty.text(),
            "{\"id\":0,\"unique_id\":\"\",\"ext\":\"\",\"src\":\"\",\"dst\":\"\",\"direction\":\"in\","
            "\"start\":\"1970-01-01T00:00:00Z\",\"duration\":0,\"billsec\":0,\"status\":\"\",\"cost\":0,"
            "\"dst_name\":\"\",\"operator\":\"\",\"trunk\":\"\",\"ext_name\":\"\"}");
}

TEST(CallJson, ExtSummaryKeys) {
  JsonWriter j;
  WriteExtSummary(j, {"101", "Ján", 3, 2, 125, Money::FromPrice(1.5)});
  EXPECT_EQ(j.text(), "{\"ext\":\"101\",\"name\":\"Ján\",\"calls\":3,\"answered\":2,\"billsec\":125,\"cost\":1.5}");
}

// Plain decimals run from 1e-6 to 1e20 and exponent form is used outside that range, so 1e-7
// becomes "1e-7" and 1e21 becomes "1e+21". Non-finite values become null, and negative zero keeps
// its sign.
TEST(CallJson, NumbersInShortestForm) {
  struct {
    double value;
    const char* want;
  } cases[] = {{0, "0"},
               {-0.0, "-0"},
               {12, "12"},
               {0.1, "0.1"},
               {0.1235, "0.1235"},
               {1e-6, "0.000001"},
               {1e-7, "1e-7"},
               {1.5e-10, "1.5e-10"},
               {1e20, "100000000000000000000"},
               {1e21, "1e+21"},
               {std::numeric_limits<double>::infinity(), "null"},
               {std::nan(""), "null"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendJsonNumber(out, c.value);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
