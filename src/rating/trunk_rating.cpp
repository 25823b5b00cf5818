/*
 * Prices a call by its trunk. NewTrunkRating loads each trunk's own pricelist into a Rater,
 * sharing one Rater among trunks with the same path, and records operator names per trunk. Rate
 * takes the trunk's Rater, or the default when the trunk has none, and then sets the operator name
 * when the trunk has one.
 */
#include <map>

#include <fmt/format.h>

#include "core/call.h"
#include "rating/rating.h"

bool GetsPrice(const Call& call) { return call.Direction == CallDirection::kOut && call.Status == "ANSWERED"; }

// A call with no dialled digits is priced by its destination instead.
const std::string& PricedNumber(const Call& call) { return call.Dialled.empty() ? call.Dst : call.Dialled; }

const Rater& TrunkRating::raterFor(const std::string& trunk) const {
  auto rater = by_trunk_.find(trunk);
  return rater != by_trunk_.end() ? *rater->second : *def_;
}

void TrunkRating::applyOperator(const std::string& trunk, Rating& rating) const {
  if (auto op = operators_.find(trunk); op != operators_.end()) rating.operator_name = op->second;
}

Rating TrunkRating::Rate(const Call& call) const {
  Rating rating = raterFor(call.Trunk).Rate(PricedNumber(call), call.BillSec);
  applyOperator(call.Trunk, rating);
  return rating;
}

Result<TrunkRating> NewTrunkRating(const std::optional<TrunkConfigs>& trunks, std::string_view default_pricelist,
                                   std::shared_ptr<const Rater> def) {
  TrunkRating rating;
  rating.def_ = def ? std::move(def) : std::make_shared<const Rater>();
  rating.def_path_ = default_pricelist;
  if (!trunks) return rating;
  std::map<std::string, std::shared_ptr<const Rater>> loaded;  // by path text, so each is read once
  for (const auto& [trunk, trunk_cfg] : *trunks) {
    if (!trunk_cfg.Operator.empty()) rating.operators_[trunk] = trunk_cfg.Operator;
    // Such a trunk gets no by_trunk_ entry, so raterFor falls back to def_. Its operator name
    // above is still kept.
    if (trunk_cfg.Pricelist.empty() || trunk_cfg.Pricelist == default_pricelist) continue;
    // A path seen for the first time inserts a null pointer, so null means that path is not loaded
    // yet.
    auto& rater = loaded[trunk_cfg.Pricelist];
    if (!rater) {
      auto pricelist = LoadPricelist(trunk_cfg.Pricelist);
      if (!pricelist) {
        return std::unexpected(Wrap(fmt::format("linka {}: cennik {}", trunk, trunk_cfg.Pricelist), pricelist.error()));
      }
      rater = std::make_shared<const Rater>(std::move(*pricelist));
    }
    rating.by_trunk_[trunk] = rater;
    rating.paths_[trunk] = trunk_cfg.Pricelist;
  }
  return rating;
}
