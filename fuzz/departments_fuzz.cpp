// The departments and budgets files. The first byte picks the file; the rest
// is its text. Checked: an accepted departments file puts each of its items
// (and both ends of each range) in its own department and finds each
// department by its name; an accepted budgets file gives each extension its
// amount, above zero.

#include <cstdint>
#include <string>

#include "departments/departments.h"
#include "fuzz_support.h"
#include "util/text.h"

namespace {

void CheckDepartments(std::string_view text) {
  auto parsed = ParseDepartments(text);
  if (!parsed) return;
  for (const Department& department : parsed->List()) {
    FUZZ_CHECK(parsed->Find(department.name) == &department, "not found by its name: " + department.name);
    for (const std::string& item : department.extensions) {
      size_t dash = item.find('-');
      std::string_view low = TrimSpace(std::string_view(item).substr(0, dash));
      std::string_view high =
          dash == std::string::npos ? std::string_view() : TrimSpace(std::string_view(item).substr(dash + 1));
      bool range = IsDigits(low) && IsDigits(high);
      for (std::string_view ext : {range ? low : item, range ? high : item}) {
        FUZZ_CHECK(parsed->DepartmentOf(ext) == &department,
                   std::string(ext) + " of " + department.name + " is in " + std::string(parsed->DepartmentName(ext)));
      }
    }
  }
}

void CheckBudgets(std::string_view text) {
  auto parsed = ParseExtBudgets(text);
  if (!parsed) return;
  for (const ExtBudgets::Entry& entry : parsed->List()) {
    FUZZ_CHECK(entry.budget > Money(), "a budget of zero or less for " + entry.ext);
    FUZZ_CHECK(parsed->BudgetOf(entry.ext) == entry.budget, "another budget for " + entry.ext);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text = AsText(data + 1, size - 1);
  if (data[0] & 1) {
    CheckBudgets(text);
  } else {
    CheckDepartments(text);
  }
  return 0;
}
