// The budgets' spending from the per-extension totals, and their alerts.

#include "departments/budgets.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/log.h"
#include "util/text_map.h"

Result<std::vector<BudgetUse>> BudgetsOfMonth(ReportReader& store, const Departments& departments,
                                              const ExtBudgets& budgets, TimePoint month) {
  std::vector<BudgetUse> uses;
  // Without any department or extension budget the store is not queried and the list stays empty.
  if (!budgets.empty() ||
      std::ranges::any_of(departments.List(), [](const Department& d) { return d.budget.has_value(); })) {
    ExtTotalsQuery q;
    q.From = month;
    // The query runs from this month's start to the next month's, one local month on.
    q.To = AddLocalDate(month, 0, 1, 0);
    auto per_ext = store.Summary(q);
    if (!per_ext) return std::unexpected(per_ext.error());
    // The loop below reads these totals by the index of departments.List(), pairing each
    // department with its cost.
    std::vector<DepartmentTotals> per_department = SummarizeByDepartment(*per_ext, {}, departments);
    for (size_t i = 0; i < departments.List().size(); ++i) {
      const Department& d = departments.List()[i];
      if (d.budget) uses.push_back({d.name, "", per_department[i].Cost, *d.budget, d.addresses});
    }
    TextMap<Money> cost_of;
    // An extension with no calls in the month has no totals row and is charged zero.
    for (const ExtSummary& e : *per_ext) cost_of.emplace(e.Ext, e.Cost);
    for (const ExtBudgets::Entry& entry : budgets.List()) {
      auto found = cost_of.find(entry.ext);
      uses.push_back({"", entry.ext, found == cost_of.end() ? Money() : found->second, entry.budget, {}});
    }
  }
  return uses;
}

// Builds the log line naming the extension or department, the threshold, the month and the spent
// and budget amounts.
std::string BudgetAlertText(const BudgetAlert& alert) {
  const BudgetUse& use = alert.use;
  std::string subject =
      use.Dept.empty() ? fmt::format("klapka {} dosiahla", use.Ext) : fmt::format("oddelenie {} dosiahlo", use.Dept);
  return fmt::format("UPOZORNENIE: {} {} % mesacneho rozpoctu za {} (minute {} z {})", subject, alert.threshold,
                     alert.month, use.Spent.Format(), use.Budget.Format());
}

void LoggedBudgetAlerts::Alert(const BudgetAlert& alert) { Log(BudgetAlertText(alert)); }

Status CheckBudgets(Store& store, const Departments& departments, const ExtBudgets& budgets, TimePoint now,
                    BudgetAlerts& alerts) {
  // Checks the local month that contains now.
  TimePoint month = StartOfLocalMonth(now);
  auto uses = BudgetsOfMonth(store, departments, budgets, month);
  if (!uses) return std::unexpected(uses.error());
  std::string month_text = FormatLocal(month, "%Y-%m");
  for (BudgetUse& use : *uses) {
    // Exact in units, and wide enough for any two amounts.
    auto reached = [&](int threshold) {
      // Compares Spent·100 with Budget·threshold in integer units: spent 40, budget 50 gives 4000
      // against 4000 at 80, reached, and 4000 against 5000 at 100, not.
      return static_cast<__int128>(use.Spent.Units()) * 100 >= static_cast<__int128>(use.Budget.Units()) * threshold;
    };
    // Only the highest threshold reached is alerted in a pass.
    int threshold = reached(100) ? 100 : reached(80) ? 80 : 0;
    if (threshold == 0) continue;
    // A department and an extension of the same text are told apart.
    std::string subject = use.Dept.empty() ? "klapka:" + use.Ext : "oddelenie:" + use.Dept;
    if (threshold == 100) {
      // Past 100 % at once: the 80 % alert is passed over, not given later.
      if (auto noted = store.NoteBudgetAlert(month_text, subject, 80); !noted) return std::unexpected(noted.error());
    }
    // True only when this month, subject and threshold were not noted before, so restarts and
    // later passes stay silent.
    auto fresh = store.NoteBudgetAlert(month_text, subject, threshold);
    if (!fresh) return std::unexpected(fresh.error());
    if (*fresh) alerts.Alert({std::move(use), threshold, month_text});
  }
  return {};
}
