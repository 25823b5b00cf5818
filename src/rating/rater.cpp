#include <algorithm>
#include <cmath>

#include "rating/rating.h"

namespace {

// Seconds charged for `billsec` answered seconds under `rule`. Wide enough that
// no interval written in a file can overflow it.
__int128 ChargedSeconds(const Rule& rule, int64_t billsec) {
  __int128 charged = 0;
  __int128 remaining = billsec;
  if (rule.FirstInterval > 0) {
    charged = rule.FirstInterval;
    remaining -= rule.FirstInterval;
  }
  if (remaining > 0 && rule.NextInterval > 0) {
    __int128 steps = (remaining + rule.NextInterval - 1) / rule.NextInterval;
    charged += steps * rule.NextInterval;
  }
  return charged;
}

// Four decimal places, halves rounded up: the same as cutting to a 64-bit
// integer wherever that integer exists.
double round4(double price) { return std::trunc(price * 10000 + 0.5) / 10000; }

}  // namespace

Rater::Rater(std::string name, std::vector<Rule> rules) : name_(std::move(name)), rules_(std::move(rules)) {
  std::stable_sort(rules_.begin(), rules_.end(),
                   [](const Rule& a, const Rule& b) { return a.Prefix.size() > b.Prefix.size(); });
  by_prefix_.reserve(rules_.size());
  for (size_t i = 0; i < rules_.size(); ++i) {
    by_prefix_.try_emplace(rules_[i].Prefix, i);
    if (lengths_.empty() || lengths_.back() != rules_[i].Prefix.size()) lengths_.push_back(rules_[i].Prefix.size());
  }
}

std::string nationalForm(std::string_view dst) {
  if (dst.starts_with('+')) dst.remove_prefix(1);
  if (dst.starts_with("00421") && dst.size() > 5) return "0" + std::string(dst.substr(5));
  if (dst.starts_with("421") && dst.size() > 9) return "0" + std::string(dst.substr(3));
  return std::string(dst);
}

// The first rule in rules_ order whose prefix begins `number`: probing the
// lengths longest first finds the longest matching prefix, and the index keeps
// the first rule of each prefix.
const Rule* Rater::find(std::string_view number) const {
  for (size_t length : lengths_) {
    if (length > number.size()) continue;
    auto it = by_prefix_.find(number.substr(0, length));
    if (it != by_prefix_.end()) return &rules_[it->second];
  }
  return nullptr;
}

Rating Rater::Rate(std::string_view dst, int64_t billsec) const {
  if (billsec <= 0 || rules_.empty()) return {};
  const Rule* rule = find(nationalForm(dst));
  if (rule == nullptr) return {std::string(kUnknownDestination), "", 0};
  double charged = static_cast<double>(ChargedSeconds(*rule, billsec));
  return {rule->Name, rule->Operator, round4(charged * rule->PricePerMin / 60 + rule->SetupFee)};
}
