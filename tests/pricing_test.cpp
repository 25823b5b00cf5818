// Why a price: the explanation beside Rate, and the grouping of numbers that
// no rule priced.

#include <gtest/gtest.h>

#include "core/call.h"
#include "core/config.h"
#include "main/config_file.h"
#include "rating/rating.h"
#include "rating/unpriced.h"
#include "test_support.h"
#include "util/file.h"

namespace {

// Five rules with different charging shapes: per-second abroad, a mobile rule with a fee and 60/30
// steps, a zero first interval, a free prefix and a zero next interval.
Rater SamplePricelist() {
  return Rater("vzor", {
                           {.Prefix = "00",
                            .Name = "Zahraničie",
                            .Operator = "",
                            .PricePerMin = 0.5,
                            .SetupFee = 0.05,
                            .FirstInterval = 1,
                            .NextInterval = 1},
                           {.Prefix = "09",
                            .Name = "Mobil",
                            .Operator = "Mob",
                            .PricePerMin = 0.12,
                            .SetupFee = 0.02,
                            .FirstInterval = 60,
                            .NextInterval = 30},
                           {.Prefix = "02",
                            .Name = "Bratislava",
                            .Operator = "",
                            .PricePerMin = 0.03,
                            .SetupFee = 0,
                            .FirstInterval = 0,
                            .NextInterval = 60},
                           {.Prefix = "0800",
                            .Name = "Zadarmo",
                            .Operator = "",
                            .PricePerMin = 0,
                            .SetupFee = 0,
                            .FirstInterval = 0,
                            .NextInterval = 0},
                           {.Prefix = "055",
                            .Name = "Košice",
                            .Operator = "",
                            .PricePerMin = 0.0999,
                            .SetupFee = 0,
                            .FirstInterval = 60,
                            .NextInterval = 0},
                       });
}

TEST(Explain, GivesWhatRateGivesWithItsReasons) {
  Rater rater = SamplePricelist();
  // 95 s on the 09 rule: the first 60 s, then 35 s left as two 30 s steps, 120 s charged; 0.12 per
  // minute for 2 minutes plus the 0.02 fee gives 0.26.
  PriceExplanation e = rater.Explain("+421903123456", 95);
  // The explanation shows the number in its national form.
  EXPECT_EQ(e.number, "0903123456");
  ASSERT_TRUE(e.rule.has_value());
  EXPECT_EQ(e.rule->Prefix, "09");
  ASSERT_TRUE(e.charge.has_value());
  // Charge records each stage: the first interval, what was left after it, the step size, the
  // number of steps and the seconds charged.
  EXPECT_EQ(*e.charge, (Charge{.billsec = 95, .first = 60, .remaining = 35, .next = 30, .steps = 2, .charged = 120}));
  EXPECT_EQ(e.rating, (Rating{"Mobil", "Mob", 0.26}));

  // Every branch of Rate: the explanation must never price differently.
  struct {
    const char* dst;
    int64_t billsec;
  } cases[] = {{"0903123456", 30}, {"00421903123456", 61}, {"0212345678", 61},
               {"0044123", 1},     {"0800123456", 600},    {"0551234", 600},
               {"1181", 60},       {"0903123456", 0},      {"0903123456", -5},
               {"+", 10},          {"421123456", 10},      {"0903", 9223372036854775807}};
  // Covers abroad, the zero-interval shapes, unknown numbers, and zero, negative and the largest
  // billsec.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dst << " " << c.billsec);
    EXPECT_EQ(rater.Explain(c.dst, c.billsec).rating, rater.Rate(c.dst, c.billsec));
  }
  // No rule: the unknown destination, no charge; nothing to price: the rule still shown.
  PriceExplanation unknown = rater.Explain("1181", 60);
  EXPECT_FALSE(unknown.rule.has_value());
  EXPECT_FALSE(unknown.charge.has_value());
  EXPECT_EQ(unknown.rating.dst_name, kUnknownDestination);
  PriceExplanation idle = rater.Explain("0903123456", 0);
  ASSERT_TRUE(idle.rule.has_value());
  EXPECT_EQ(idle.rule->Name, "Mobil");
  EXPECT_FALSE(idle.charge.has_value());
  EXPECT_EQ(idle.rating, Rating{});
  // Free time after the first step, and no steps at all.
  EXPECT_EQ(rater.Explain("0551234", 600).charge->charged, 60);
  EXPECT_EQ(rater.Explain("0800123456", 600).charge->charged, 0);
  // A Rater with no rules gives an empty Rating even for a positive billsec.
  EXPECT_EQ(Rater().Explain("0903", 60).rating, Rating{});
}

// T-own has its own file, T-op only an operator, T-none is not configured and the empty trunk
// names none; all but T-own use the default pricelist, named vzor after the Rater passed in rather
// than after the configured path.
TEST(Explain, TrunkNamesItsPricelistFileAndOperator) {
  TempDir dir;
  std::string own = dir.path() + "/vlastny.csv";
  ASSERT_TRUE(WriteFile(own, "09;Mobil vlastný;;0,06;0;1;1\n", 0644));
  Config cfg = defaultConfig();
  cfg.Pricelist = "pricelists/sk_vzor.csv";
  cfg.Trunks.emplace();
  (*cfg.Trunks)["T-own"] = TrunkConfig{.Operator = "", .Pricelist = own};
  (*cfg.Trunks)["T-op"] = TrunkConfig{.Operator = "Linkový", .Pricelist = ""};
  auto rating = NewTrunkRating(cfg.Trunks, cfg.Pricelist, std::make_shared<const Rater>(SamplePricelist()));
  ASSERT_TRUE(rating) << rating.error().message;

  Call call;
  call.Dst = "0903123456";
  call.BillSec = 61;
  for (const char* trunk : {"T-own", "T-op", "T-none", ""}) {
    SCOPED_TRACE(trunk);
    call.Trunk = trunk;
    TrunkPriceExplanation e = rating->Explain(call);
    EXPECT_EQ(e.price.rating, rating->Rate(call));
    bool has_own = call.Trunk == "T-own";
    EXPECT_EQ(e.default_pricelist, !has_own);
    EXPECT_EQ(e.pricelist, has_own ? own : cfg.Pricelist);
    EXPECT_EQ(e.pricelist_name, has_own ? "vlastny" : "vzor");
    EXPECT_EQ(e.trunk_operator, call.Trunk == "T-op" ? "Linkový" : "");
  }
  call.Trunk = "T-op";
  // The trunk's operator replaces the rule's in the rating itself.
  EXPECT_EQ(rating->Explain(call).price.rating.operator_name, "Linkový");
}

// Dst 00903123456 alone matches the 00 rule; with Dialled set, the 09 rule prices 61 s as 60 plus
// one 30 s step, 90 s, so 0.12 times 1.5 plus 0.02 gives 0.2, and Rate agrees.
TEST(Explain, PricesTheNumberTheTrunkDialledInPlaceOfDst) {
  auto rating = NewTrunkRating(std::nullopt, "", std::make_shared<const Rater>(SamplePricelist()));
  ASSERT_TRUE(rating) << rating.error().message;
  Call call;
  call.Dst = "00903123456";  // an outside-line prefix 0 before a mobile
  call.BillSec = 61;
  EXPECT_EQ(rating->Rate(call).dst_name, "Zahraničie");
  call.Dialled = "0903123456";
  TrunkPriceExplanation e = rating->Explain(call);
  EXPECT_EQ(e.price.number, "0903123456");
  EXPECT_EQ(e.price.rating, (Rating{"Mobil", "Mob", 0.2}));
  EXPECT_EQ(rating->Rate(call), e.price.rating);
}

// Mobile and service numbers keep four characters, Bratislava two, other areas three, the foreign
// ones shown seven, and short numbers and the empty string stay whole.
TEST(Unpriced, PrefixLongEnoughToTellOperatorsApart) {
  struct {
    const char* national;
    const char* prefix;
  } cases[] = {
      {"0905123456", "0905"},
      {"0950123456", "0950"},
      {"0212345678", "02"},
      {"0551234567", "055"},
      {"0800123456", "0800"},
      {"00420777123456", "0042077"},
      {"0043664123", "0043664"},
      {"1181", "1181"},
      {"112", "112"},
      {"", ""},
      {"004", "004"},
  };
  for (const auto& c : cases) EXPECT_EQ(unpricedPrefix(c.national), c.prefix) << c.national;
}

// +421905111111, 00421905222222 and 421905555555 join 0905 through their national form: calls
// 1+4+2+2+1 give 10 and seconds 390. Groups are ordered by calls, and the examples are numbers as
// written, the single-call ones of 0905 left out.
TEST(Unpriced, GroupsNumbersByNationalPrefixWithExamples) {
  const NumberCount numbers[] = {
      {"+421905111111", 1, 30}, {"00421905222222", 4, 200}, {"0905333333", 2, 100},
      {"0905444444", 2, 50},    {"421905555555", 1, 10},    {"1181", 5, 100},
      {"0042077712345", 1, 61}, {"00420777999", 1, 59},     {"0212345678", 1, 5},
  };
  std::vector<UnpricedGroup> groups = GroupUnpriced(numbers);
  std::vector<UnpricedGroup> want = {
      {"0905", 10, 390, {"00421905222222", "0905333333", "0905444444"}},
      {"1181", 5, 100, {"1181"}},
      {"0042077", 2, 120, {"0042077712345", "00420777999"}},
      {"02", 1, 5, {"0212345678"}},
  };
  EXPECT_EQ(groups, want);
  // No numbers give no groups.
  EXPECT_TRUE(GroupUnpriced({}).empty());
}

}  // namespace
