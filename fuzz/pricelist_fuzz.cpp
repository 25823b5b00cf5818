// The pricelist loader, and the pricing of numbers under what it loaded.
// Checked: a pricelist without double quotes loads as a plain split of its
// lines says (rules of seven fields, the header skipped); for numbers made of
// each rule's prefix, the rule applied is the one a linear scan picks (the
// longest prefix of the national form, the earlier of equal ones), and the
// price under a rule of sensible figures is a finite number.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "rating/rating.h"
#include "util/csv.h"
#include "util/text.h"

namespace {

// The Rater keeps rules of equal prefix length in file order, so the first
// longest match is the earliest in the file.
const Rule* LinearScan(const std::vector<Rule>& rules, std::string_view number) {
  const Rule* best = nullptr;
  for (const Rule& rule : rules) {
    if (number.starts_with(rule.Prefix) && (best == nullptr || rule.Prefix.size() > best->Prefix.size())) best = &rule;
  }
  return best;
}

size_t PlainRuleCount(std::string_view text) {
  size_t rules = 0;
  ForEachRecordLine(text, [&rules](std::string_view line) {
    size_t fields = 1;
    for (char c : line) fields += c == ';';
    std::string_view first = TrimLeftSpace(line.substr(0, line.find(';')));
    bool header = first.size() == 6 && std::equal(first.begin(), first.end(), "prefix", [](char a, char b) {
                    return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
                  });
    if (fields >= 7 && !header) ++rules;
  });
  return rules;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = AsText(data, size);
  auto rater = parsePricelist("cenniky/vzor.csv", text);
  std::string_view body = SkipByteOrderMark(text);
  if (rater && body.find('"') == std::string_view::npos) {
    FUZZ_CHECK(rater->Rules().size() == PlainRuleCount(body), "rule count differs from the plain split");
  }
  if (!rater) return 0;
  FUZZ_CHECK(rater->Name() == "vzor", rater->Name());

  std::vector<std::string> numbers = {"", "0903123456", "+421903123456", "00420212345678", "+", "112"};
  for (const Rule& rule : rater->Rules()) numbers.push_back(rule.Prefix + "1");
  for (const std::string& dst : numbers) {
    for (int64_t billsec : {int64_t(1), int64_t(61), int64_t(3600), int64_t(1) << 40}) {
      PriceExplanation why = rater->Explain(dst, billsec);
      const Rule* expected = LinearScan(rater->Rules(), why.number);
      FUZZ_CHECK(why.rule.has_value() == (expected != nullptr), "rule found or not for " + dst);
      if (expected != nullptr) FUZZ_CHECK(*why.rule == *expected, "another rule for " + dst);
      Rating rating = rater->Rate(dst, billsec);
      FUZZ_CHECK(rating == why.rating, "Rate and Explain differ for " + dst);
      if (expected != nullptr && std::abs(expected->PricePerMin) < 1e9 && std::abs(expected->SetupFee) < 1e9) {
        FUZZ_CHECK(std::isfinite(rating.cost), "a price that is no number for " + dst);
      }
    }
  }
  return 0;
}
