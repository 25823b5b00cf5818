#pragma once
// The monthly budgets against the costs of the stored calls: what each has
// spent in a local calendar month, and the alerts when one crosses 80 % and
// 100 % of the current month's budget.

#include <string>
#include <string_view>
#include <vector>

#include "departments/departments.h"
#include "store/store.h"
#include "util/error.h"
#include "util/money.h"
#include "util/time.h"

// One budget and its spending in a month: a department's (Dept set) or an
// extension's own (Ext set).
struct BudgetUse {
  std::string Dept;
  std::string Ext;
  Money Spent;  // the cost of the calls that started in the month
  Money Budget;
  std::vector<std::string> Addresses;  // the department's; none for an extension

  // Spent / Budget: 1.1 is 110 %.
  double Share() const { return Spent.Value() / Budget.Value(); }
  bool operator==(const BudgetUse&) const = default;
};

// The budgets of the departments that have one (in the order of their file),
// then those of the extensions (in theirs), each with the cost of the calls
// that started in the local calendar month beginning at `month` (a local
// midnight of a first day) up to the next month's start. The costs come from
// the store's per-extension totals; the store's error when it fails.
Result<std::vector<BudgetUse>> BudgetsOfMonth(ReportReader& store, const Departments& departments,
                                              const ExtBudgets& budgets, TimePoint month);

// A budget that crossed a threshold.
struct BudgetAlert {
  BudgetUse use;
  int threshold = 0;  // 80 or 100 (percent)
  std::string month;  // "YYYY-MM", local
};

// Where the alerts go. Called from the import thread, one alert at a time.
class BudgetAlerts {
 public:
  virtual ~BudgetAlerts() = default;
  virtual void Alert(const BudgetAlert& alert) = 0;
};

// Writes each alert as one warning line of the log naming the department or
// extension and "80 %" or "100 %".
class LoggedBudgetAlerts : public BudgetAlerts {
 public:
  void Alert(const BudgetAlert& alert) override;
};

// The log line of LoggedBudgetAlerts.
std::string BudgetAlertText(const BudgetAlert& alert);

// Checks the budgets of the local month of `now` (BudgetsOfMonth): each that
// has reached 80 % or 100 % of its budget gives `alerts` one alert per
// threshold and month, noted in the store first (Store::NoteBudgetAlert), so
// that none is given twice, also across restarts; a budget already at 100 %
// when its 80 % was never given gives only the 100 % alert (the 80 % one is
// noted as passed). The store's error when it fails; the alerts given before
// stay given.
Status CheckBudgets(Store& store, const Departments& departments, const ExtBudgets& budgets, TimePoint now,
                    BudgetAlerts& alerts);
