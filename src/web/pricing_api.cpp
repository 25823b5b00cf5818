// The pricing API: the calls no pricelist rule priced, grouped by leading
// digits, and the reasons behind the price of one stored call.

#include <limits>

#include "rating/rating.h"
#include "rating/unpriced.h"
#include "store/store.h"
#include "web/filter.h"
#include "web/handlers.h"
#include "web/json_writer.h"

namespace {

// Charged seconds beyond the 64-bit range only come from absurd intervals;
// they are written as a (rounded) number rather than wrapped.
void WriteSeconds(JsonWriter& j, __int128 seconds) {
  // Both bounds are inclusive, so the int64 extremes still go through Int.
  if (seconds >= std::numeric_limits<int64_t>::min() && seconds <= std::numeric_limits<int64_t>::max()) {
    j.Int(static_cast<int64_t>(seconds));
  } else {
    j.Double(static_cast<double>(seconds));
  }
}

void WritePrice(JsonWriter& j, double cost, std::string_view dst_name, std::string_view operator_name) {
  // Keys are in ascending byte order (cost, dst_name, operator), the order used for every object
  // here.
  j.BeginObject().Key("cost").Double(cost).Key("dst_name").String(dst_name);
  j.Key("operator").String(operator_name).EndObject();
}

}  // namespace

Handler unpricedHandler(Context ctx) {
  return [ctx](const Request& r, ResponseWriter& w) {
    // Only calls with the unknown destination under the request's filter are listed; a store error
    // answers 500 with its text.
    auto numbers = ctx->store.UnpricedNumbers(requestFilter(*ctx, r), kUnknownDestination);
    if (!numbers) return SendError(w, 500, numbers.error().message);
    std::vector<NumberCount> counts;
    counts.reserve(numbers->size());
    // GroupUnpriced takes just the number, call count and billed seconds of each row.
    for (const NumberTotals& n : *numbers) counts.push_back({n.Dst, n.Calls, n.BillSec});
    JsonWriter j;
    j.BeginArray();
    for (const UnpricedGroup& g : GroupUnpriced(counts)) {
      // The keys billsec, calls, examples and prefix keep ascending order; examples is an array of
      // texts.
      j.BeginObject().Key("billsec").Int(g.billsec).Key("calls").Int(g.calls).Key("examples").BeginArray();
      for (const std::string& example : g.examples) j.String(example);
      j.EndArray().Key("prefix").String(g.prefix).EndObject();
    }
    j.EndArray();
    writeJSON(w, j.text());
  };
}

Handler priceHandler(Context ctx) {
  return [ctx](const Request& r, ResponseWriter& w) {
    // An id of zero or below answers 400 before the pricelists or the store are touched.
    int64_t id = parseQueryInt(QueryValue(r.query, "id"));
    if (id <= 0) return SendError(w, 400, "Chýba číslo hovoru (id).");
    if (ctx->rating == nullptr) return SendError(w, 500, "Cenníky nie sú načítané.");
    auto found = ctx->store.CallByID(id);
    if (!found) return SendError(w, 500, found.error().message);
    // A store error answers 500; a lookup that found no call answers 404.
    if (!*found) return SendError(w, 404, "Hovor nenájdený.");
    const Call& call = **found;
    bool rated = GetsPrice(call);
    TrunkPriceExplanation e = ctx->rating->Explain(call);
    // For a call that gets a price, "now" is the current pricelists' verdict; otherwise it is the
    // stored values, so "changed" is always false for such a call.
    Rating now = rated ? e.price.rating : Rating{call.DstName, call.Operator, call.Cost};

    JsonWriter j;
    // Keys run in ascending byte order from billsec to trunk_operator; a new key must go in at its
    // sorted place.
    j.BeginObject();
    j.Key("billsec").Int(call.BillSec);
    // Compares cost exactly as doubles, together with destination name and operator. For example,
    // a stored 0.12 against a new 0.1200001 counts as changed.
    j.Key("changed").Bool(now.cost != call.Cost || now.dst_name != call.DstName || now.operator_name != call.Operator);
    j.Key("charge");
    // The charge is written only for a call that gets a price and whose explanation has one;
    // otherwise it is null.
    if (rated && e.price.charge) {
      const Charge& c = *e.price.charge;
      j.BeginObject().Key("billsec").Int(c.billsec).Key("charged");
      WriteSeconds(j, c.charged);
      j.Key("first").Int(c.first).Key("next").Int(c.next).Key("remaining").Int(c.remaining);
      j.Key("steps").Int(c.steps).EndObject();
    } else {
      j.Null();
    }
    j.Key("direction").String(DirectionText(call));
    j.Key("dst").String(call.Dst);
    j.Key("id").Int(call.ID);
    j.Key("now");
    WritePrice(j, now.cost, now.dst_name, now.operator_name);
    j.Key("number").String(e.price.number);
    j.Key("pricelist").String(e.pricelist);
    j.Key("pricelist_default").Bool(e.default_pricelist);
    j.Key("pricelist_name").String(e.pricelist_name);
    j.Key("rated").Bool(rated);
    j.Key("rule");
    // The matched rule is written whenever the explanation has one, even for a call that gets no
    // price.
    if (e.price.rule) {
      const Rule& rule = *e.price.rule;
      j.BeginObject().Key("first_interval").Int(rule.FirstInterval).Key("name").String(rule.Name);
      j.Key("next_interval").Int(rule.NextInterval).Key("operator").String(rule.Operator);
      j.Key("prefix").String(rule.Prefix).Key("price_per_min").Double(rule.PricePerMin);
      j.Key("setup_fee").Double(rule.SetupFee).EndObject();
    } else {
      j.Null();
    }
    j.Key("status").String(call.Status);
    j.Key("stored");
    WritePrice(j, call.Cost, call.DstName, call.Operator);
    j.Key("trunk").String(call.Trunk);
    j.Key("trunk_operator").String(e.trunk_operator);
    j.EndObject();
    writeJSON(w, j.text());
  };
}
