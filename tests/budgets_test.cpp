// Budgets against the stored calls: the local month's spending and the
// alerts at 80 % and 100 %, once per month also across restarts.

#include "departments/budgets.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

TimePoint Local(const char* text) {
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(TimePoint{});
}

Call Priced(const std::string& id, const std::string& ext, TimePoint start, double cost) {
  Call c;
  c.UniqueID = id;
  c.Ext = ext;
  c.Dst = "0903123456";
  c.Direction = CallDirection::kOut;
  c.Start = start;
  c.Status = "ANSWERED";
  c.Duration = c.BillSec = 60;
  c.Cost = cost;
  return c;
}

class RecordedAlerts : public BudgetAlerts {
 public:
  void Alert(const BudgetAlert& alert) override { lines.push_back(BudgetAlertText(alert)); }
  std::vector<std::string> lines;
};

class BudgetsTest : public testing::Test {
 protected:
  void SetUp() override { Open(); }
  void Open() {
    store_.reset();
    auto store = OpenStore(dir_.path() + "/kalvion.db");
    ASSERT_TRUE(store.has_value()) << store.error().message;
    store_ = std::move(*store);
  }
  void Insert(const Call& c) { ASSERT_TRUE(store_->InsertCall(c).value_or(false)); }
  std::vector<std::string> Check(TimePoint now) {
    RecordedAlerts alerts;
    auto checked = CheckBudgets(*store_, departments_, budgets_, now, alerts);
    EXPECT_TRUE(checked.has_value()) << checked.error().message;
    return alerts.lines;
  }

  ScopedTimeZone zone_{"Europe/Bratislava"};
  TempDir dir_;
  std::unique_ptr<Store> store_;
  Departments departments_ = ParseDepartments("Obchod;100-109;100;sef@firma.sk\nSklad;200;;\n").value();
  ExtBudgets budgets_ = ParseExtBudgets("klapka;rozpocet\n101;10\n300;50,5\n").value();
};

// A local month runs from its local midnight: a call at 23:30 on its last
// day (already the next month in UTC) counts to it, one at 00:30 on the
// first day of the next (still this month in UTC) does not.
TEST_F(BudgetsTest, SpentIsTheCostOfTheLocalMonth) {
  Insert(Priced("a", "101", Local("2026-11-30T23:30:00+01:00"), 4));
  Insert(Priced("b", "101", Local("2026-12-01T00:30:00+01:00"), 8));
  Insert(Priced("c", "105", Local("2026-11-01T00:00:00+01:00"), 20.25));
  Insert(Priced("d", "105", Local("2026-10-31T23:59:59+01:00"), 1000));
  Insert(Priced("e", "200", Local("2026-11-15T12:00:00+01:00"), 3));
  auto uses = BudgetsOfMonth(*store_, departments_, budgets_, *ParseLocalMonth("2026-11"));
  ASSERT_TRUE(uses.has_value()) << uses.error().message;
  std::vector<BudgetUse> expected = {
      {"Obchod", "", Money::FromUnits(242500), Money::FromUnits(1000000), {"sef@firma.sk"}},
      {"", "101", Money::FromUnits(40000), Money::FromUnits(100000), {}},
      {"", "300", Money(), Money::FromUnits(505000), {}},
  };
  EXPECT_EQ(*uses, expected);
  EXPECT_DOUBLE_EQ((*uses)[1].Share(), 0.4);
}

TEST_F(BudgetsTest, EachThresholdAlertsOncePerMonthAlsoAfterARestart) {
  const TimePoint now = Local("2026-11-20T10:00:00+01:00");
  Insert(Priced("a", "102", Local("2026-11-02T08:00:00+01:00"), 79.99));
  EXPECT_EQ(Check(now), std::vector<std::string>{});

  Insert(Priced("b", "102", Local("2026-11-03T08:00:00+01:00"), 0.01));
  EXPECT_EQ(Check(now), std::vector<std::string>{"UPOZORNENIE: oddelenie Obchod dosiahlo 80 % mesacneho rozpoctu za "
                                                 "2026-11 (minute 80.0000 z 100.0000)"});
  EXPECT_EQ(Check(now), std::vector<std::string>{});

  // The extension 101 has its own budget of 10, passed at once: 100 % only.
  Insert(Priced("c", "101", Local("2026-11-04T08:00:00+01:00"), 20));
  EXPECT_EQ(
      Check(now),
      (std::vector<std::string>{
          "UPOZORNENIE: oddelenie Obchod dosiahlo 100 % mesacneho rozpoctu za 2026-11 (minute 100.0000 z 100.0000)",
          "UPOZORNENIE: klapka 101 dosiahla 100 % mesacneho rozpoctu za 2026-11 (minute 20.0000 z 10.0000)"}));

  Open();
  EXPECT_EQ(Check(now), std::vector<std::string>{});
  // A new month starts over.
  Insert(Priced("d", "101", Local("2026-12-01T00:10:00+01:00"), 9));
  EXPECT_EQ(Check(Local("2026-12-01T01:00:00+01:00")),
            std::vector<std::string>{
                "UPOZORNENIE: klapka 101 dosiahla 80 % mesacneho rozpoctu za 2026-12 (minute 9.0000 z 10.0000)"});
}

}  // namespace
