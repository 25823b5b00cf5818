#include <algorithm>
#include <cmath>

#include "rating/charging.h"
#include "rating/rating.h"
#include "util/text.h"

Rater::Rater(std::string name, std::vector<Rule> rules) : name_(std::move(name)), rules_(std::move(rules)) {
  std::stable_sort(rules_.begin(), rules_.end(),
                   [](const Rule& a, const Rule& b) { return a.Prefix.size() > b.Prefix.size(); });
  nodes_.emplace_back();
  for (size_t i = 0; i < rules_.size(); ++i) {
    uint32_t node = 0;
    for (char c : rules_[i].Prefix) {
      auto byte = static_cast<unsigned char>(c);
      uint32_t next = child(node, byte);
      if (next == 0) {
        next = static_cast<uint32_t>(nodes_.size());
        nodes_.emplace_back();
        if (byte >= '0' && byte <= '9') {
          nodes_[node].digit[byte - '0'] = next;
        } else {
          other_children_[uint64_t{node} << 8 | byte] = next;
        }
      }
      node = next;
    }
    if (nodes_[node].rule < 0) nodes_[node].rule = static_cast<int32_t>(i);
  }
}

uint32_t Rater::child(uint32_t node, unsigned char byte) const {
  if (byte >= '0' && byte <= '9') return nodes_[node].digit[byte - '0'];
  auto it = other_children_.find(uint64_t{node} << 8 | byte);
  return it == other_children_.end() ? 0 : it->second;
}

std::string nationalForm(std::string_view dst) {
  if (dst.starts_with('+')) {
    dst.remove_prefix(1);
    // E.164 as phones and contact lists dial it: "+<country><number>" is
    // "00<country><number>" everywhere but at home. A "+" before a 0 begins no
    // country code and keeps its old meaning.
    bool e164 = IsDigits(dst) && dst.front() != '0';
    if (e164 && !dst.starts_with("421")) return "00" + std::string(dst);
  }
  if (dst.starts_with("00421") && dst.size() > 5) return "0" + std::string(dst.substr(5));
  if (dst.starts_with("421") && dst.size() > 9) return "0" + std::string(dst.substr(3));
  return std::string(dst);
}

// The first rule in rules_ order whose prefix begins `number`: rules are
// longest first, so that is the deepest rule on the number's path.
const Rule* Rater::find(std::string_view number) const {
  if (nodes_.empty()) return nullptr;
  int32_t best = nodes_[0].rule;
  uint32_t node = 0;
  for (char c : number) {
    node = child(node, static_cast<unsigned char>(c));
    if (node == 0) break;
    if (nodes_[node].rule >= 0) best = nodes_[node].rule;
  }
  return best < 0 ? nullptr : &rules_[static_cast<size_t>(best)];
}

Rating Rater::Rate(std::string_view dst, int64_t billsec) const {
  if (billsec <= 0 || rules_.empty()) return {};
  const Rule* rule = find(nationalForm(dst));
  if (rule == nullptr) return {std::string(kUnknownDestination), "", 0};
  return {rule->Name, rule->Operator, PriceOf(*rule, ChargeOf(*rule, billsec).charged)};
}
