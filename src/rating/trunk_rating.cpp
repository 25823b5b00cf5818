#include <map>

#include <fmt/format.h>

#include "collector/call.h"
#include "main/config.h"
#include "rating/rating.h"

Rating TrunkRating::Rate(const Call& call) const {
  auto rater = by_trunk_.find(call.Trunk);
  Rating rating = (rater != by_trunk_.end() ? *rater->second : *def_).Rate(call.Dst, call.BillSec);
  if (auto op = operators_.find(call.Trunk); op != operators_.end()) rating.operator_name = op->second;
  return rating;
}

Result<TrunkRating> NewTrunkRating(const Config& cfg, std::shared_ptr<const Rater> def) {
  TrunkRating rating;
  rating.def_ = def ? std::move(def) : std::make_shared<const Rater>();
  if (!cfg.Trunks) return rating;
  std::map<std::string, std::shared_ptr<const Rater>> loaded;  // by path text, so each is read once
  for (const auto& [trunk, trunk_cfg] : *cfg.Trunks) {
    if (!trunk_cfg.Operator.empty()) rating.operators_[trunk] = trunk_cfg.Operator;
    if (trunk_cfg.Pricelist.empty() || trunk_cfg.Pricelist == cfg.Pricelist) continue;
    auto& rater = loaded[trunk_cfg.Pricelist];
    if (!rater) {
      auto pricelist = LoadPricelist(trunk_cfg.Pricelist);
      if (!pricelist) {
        return std::unexpected(Wrap(fmt::format("linka {}: cennik {}", trunk, trunk_cfg.Pricelist), pricelist.error()));
      }
      rater = std::make_shared<const Rater>(std::move(*pricelist));
    }
    rating.by_trunk_[trunk] = rater;
  }
  return rating;
}
