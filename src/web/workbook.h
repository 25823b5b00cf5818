#pragma once
// The workbook of the calls export (xlsx_export.cpp) for callers beside the
// web interface: the mailed reports.

#include <cstdint>
#include <string>

#include "store/store.h"
#include "util/error.h"
#include "util/money.h"
#include "web/web.h"

class Departments;

struct CallsWorkbookOptions {
  // Set: a sheet "Oddelenia" of the totals per department, and the
  // department that `dept` names.
  const Departments* departments = nullptr;
  // Not empty: only the calls of that department (kNoDepartment: of none).
  std::string dept;
};

// The totals of the calls a workbook holds, as its "Spolu" rows give them.
struct WorkbookTotals {
  int64_t calls = 0;
  int64_t answered = 0;
  int64_t billsec = 0;
  Money cost;
};

struct CallsWorkbook {
  std::string bytes;  // the .xlsx file
  WorkbookTotals totals;
};

// The workbook that "/api/export.xlsx" answers for `filter` (its Limit and
// Offset ignored; its Dept replaced when `options` names a department), built
// in a temporary file that is removed again, with the sheets of `options`
// besides. `store` is read in chunks, as the export reads.
Result<CallsWorkbook> BuildCallsWorkbook(const WebSettings& settings, const ExtNameStore& names, ReportReader& store,
                                         const CallFilter& filter, const CallsWorkbookOptions& options = {});
