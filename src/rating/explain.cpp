// The reasons behind a price, from the same matching and charging as Rate.

#include "core/call.h"
#include "rating/charging.h"
#include "rating/rating.h"

PriceExplanation Rater::Explain(std::string_view dst, int64_t billsec) const {
  PriceExplanation e;
  e.number = nationalForm(dst);
  const Rule* rule = find(e.number);
  // The rule is recorded before the billsec check, so even an unanswered call shows which rule
  // covers it.
  if (rule != nullptr) e.rule = *rule;
  // These early returns match Rate: there is no price and no charge.
  if (billsec <= 0 || rules_.empty()) return e;
  if (rule == nullptr) {
    e.rating = {std::string(kUnknownDestination), "", 0};
    return e;
  }
  e.charge = ChargeOf(*rule, billsec);
  e.rating = {rule->Name, rule->Operator, PriceOf(*rule, e.charge->charged)};
  return e;
}

TrunkPriceExplanation TrunkRating::Explain(const Call& call) const {
  TrunkPriceExplanation e;
  auto own = paths_.find(call.Trunk);
  // A trunk without its own path is explained with the default pricelist's path.
  e.default_pricelist = own == paths_.end();
  e.pricelist = e.default_pricelist ? def_path_ : own->second;
  const Rater& rater = raterFor(call.Trunk);
  e.pricelist_name = rater.Name();
  if (auto op = operators_.find(call.Trunk); op != operators_.end()) e.trunk_operator = op->second;
  e.price = rater.Explain(PricedNumber(call), call.BillSec);
  // The trunk's operator is applied last, as Rate does, even to an empty rating.
  applyOperator(call.Trunk, e.price.rating);
  return e;
}
