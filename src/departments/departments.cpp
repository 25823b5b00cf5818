// Reading and checking the departments and budgets files, and the lookup of
// an extension's department.

#include "departments/departments.h"

#include <algorithm>

#include <fmt/format.h>

#include "extnames/extnames.h"
#include "extnames/header_word.h"
#include "util/csv.h"
#include "util/fold.h"
#include "util/quote.h"
#include "util/text.h"

namespace {

// The numeric value of all-digit text, without leading zeros ("0" for zero).
std::string_view NumericValue(std::string_view digits) {
  // Callers pass text that IsDigits accepted. For "0101" the first non-zero is at 1, giving "101";
  // for "000" there is none (npos), so the last "0" is kept and zero reads as "0".
  size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? digits.substr(digits.size() - 1) : digits.substr(first);
}

// Orders numeric values of any length exactly.
int CompareNumeric(std::string_view a, std::string_view b) {
  // Without leading zeros a longer value is the larger one, so length decides first ("99" <
  // "100"). Equal lengths compare byte-wise, which is numeric order for ASCII digits. The sign of
  // the result follows std::string_view::compare.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

// What one item of klapky covers: one extension exactly, or the numeric
// values low..high.
struct Cover {
  std::string_view item;  // as written, trimmed
  bool range = false;
  std::string_view low, high;  // numeric values, for a range
  uint32_t department = 0;
  int64_t line = 0;

  bool Overlaps(const Cover& other) const {
    // Two exact items clash only when written identically, so "0101" and "101" do not. Two ranges
    // clash when each one starts no later than the other ends.
    if (!range && !other.range) return item == other.item;
    if (range && other.range) return CompareNumeric(low, other.high) <= 0 && CompareNumeric(other.low, high) <= 0;
    // An exact item against a range: it lies inside only if it is all digits with a numeric value
    // in low..high. For example "0101" against 100-103 gives the value "101", which is inside.
    const Cover& point = range ? other : *this;
    const Cover& span = range ? *this : other;
    if (!IsDigits(point.item)) return false;
    std::string_view value = NumericValue(point.item);
    return CompareNumeric(span.low, value) <= 0 && CompareNumeric(value, span.high) <= 0;
  }
};

// The non-empty trimmed items of a list separated by ",".
std::vector<std::string_view> ListItems(std::string_view list) {
  // Each pass takes the text up to the next comma, or all of it when there is none, and keeps it
  // if it is non-empty after trimming. So "a,,b " gives a and b, and an empty list gives no items.
  std::vector<std::string_view> items;
  for (;;) {
    size_t comma = list.find(',');
    std::string_view item = TrimSpace(list.substr(0, comma));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) return items;
    list.remove_prefix(comma + 1);
  }
}

bool HasControl(std::string_view text) {
  // Catches C0 control bytes and DEL. Bytes from 0x80 up, as in UTF-8 letters, pass.
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// The trimmed fields of one record, empty past its end.
class Fields {
 public:
  // Holds a reference to the record, so a Fields must not outlive it. Here each one lives for one
  // loop pass.
  explicit Fields(const CsvRecord& record) : record_(record) {}
  std::string_view operator[](size_t i) const {
    // An index past the record's end reads as empty, so missing trailing fields behave like empty
    // ones.
    return i < record_.fields.size() ? TrimSpace(record_.fields[i]) : std::string_view();
  }
  bool Blank() const {
    // Also true for a record with no fields at all.
    return std::all_of(record_.fields.begin(), record_.fields.end(),
                       [](const std::string& field) { return TrimSpace(field).empty(); });
  }
  std::unexpected<Error> Bad(std::string_view reason) const {
    return Fail(fmt::format("riadok {}: {}", record_.line, reason));
  }

 private:
  const CsvRecord& record_;
};

// A budget field: none when empty, else an amount above zero.
Result<std::optional<Money>> ParseBudget(const Fields& fields, std::string_view text) {
  // An empty field is a success without an amount. Text ParseMoney rejects, or an amount of zero
  // or less, is an error at the record's line.
  if (text.empty()) return std::nullopt;
  std::optional<Money> amount = ParseMoney(text);
  if (!amount || *amount <= Money()) return fields.Bad(fmt::format("neplatna suma rozpoctu {}", Quote(text)));
  return amount;
}

}  // namespace

Result<Departments> ParseDepartments(std::string_view text) {
  auto records = ReadEditedCsv(text);
  if (!records) return std::unexpected(records.error());
  Departments out;
  // Every item of every earlier department, with its line, kept for the overlap check. The views
  // point into `records`.
  std::vector<Cover> covers;
  for (const CsvRecord& record : *records) {
    Fields fields(record);
    std::string_view name = fields[0];
    // The header word is recognised in any record, not only the first, and such a record is
    // skipped before the empty-name check.
    if (fields.Blank() || EqualFoldWord(name, "oddelenie")) continue;
    if (name.empty()) return fields.Bad("chyba nazov oddelenia");
    if (HasControl(name)) return fields.Bad(fmt::format("neplatny nazov oddelenia {}", Quote(name)));
    // The name is reserved because DepartmentName and SummarizeByDepartment use it for extensions
    // of no department.
    if (name == kNoDepartment) {
      return fields.Bad(fmt::format("nazov {} patri klapkam bez oddelenia", Quote(name)));
    }
    // by_name_ holds only earlier records, since this department is registered after all its
    // checks pass.
    if (out.by_name_.contains(name)) return fields.Bad(fmt::format("oddelenie {} je v subore dvakrat", Quote(name)));
    // This department's future position in list_, taken before push_back so its covers can refer
    // to it.
    const auto index = static_cast<uint32_t>(out.list_.size());
    Department department;
    department.name = name;
    for (std::string_view item : ListItems(fields[1])) {
      Cover cover;
      cover.item = item;
      cover.department = index;
      cover.line = record.line;
      // The item is split at its first dash: "100-103" gives low "100" and high "103". An item
      // without a dash gets an empty high. Items like "A-1" or "1-2-3" are not all digits on both
      // sides, so they are checked as one exact extension.
      size_t dash = item.find('-');
      std::string_view low = TrimSpace(item.substr(0, dash));
      std::string_view high = dash == std::string_view::npos ? std::string_view() : TrimSpace(item.substr(dash + 1));
      if (IsDigits(low) && IsDigits(high)) {
        cover.range = true;
        cover.low = NumericValue(low);
        cover.high = NumericValue(high);
        // A reversed range such as "20-10" is refused. "9-10" passes because CompareNumeric orders
        // by length first.
        if (CompareNumeric(cover.low, cover.high) > 0) {
          return fields.Bad(fmt::format("neplatny rozsah klapiek {}", Quote(item)));
        }
      } else if (!IsStorableExt(item)) {
        return fields.Bad(fmt::format("neplatna klapka {}", Quote(item)));
      }
      // The new item is compared with every earlier cover. Covers of the same department are
      // skipped, so repeats and overlapping ranges within one department are allowed and merged
      // below. The error names the earlier item, its department and its line.
      for (const Cover& other : covers) {
        if (other.department == index || !cover.Overlaps(other)) continue;
        return fields.Bad(fmt::format("klapky {} sa prekryvaju s {} z oddelenia {} (riadok {})", Quote(item),
                                      Quote(other.item), Quote(out.list_[other.department].name), other.line));
      }
      covers.push_back(cover);
      // Ranges are kept here as written too, e.g. "100-103".
      department.extensions.emplace_back(item);
    }
    auto budget = ParseBudget(fields, fields[2]);
    if (!budget) return std::unexpected(budget.error());
    department.budget = *budget;
    for (std::string_view address : ListItems(fields[3])) {
      if (!IsMailAddress(address)) return fields.Bad(fmt::format("neplatna adresa {}", Quote(address)));
      department.addresses.emplace_back(address);
    }
    // Reached only when every field is valid, so a refused record leaves by_name_ and list_
    // untouched. The whole result is discarded on error anyway.
    out.by_name_.emplace(department.name, index);
    out.list_.push_back(std::move(department));
  }

  // The views of `covers` point into `records`, alive until the return.
  std::vector<Departments::Range> ranges;
  for (const Cover& cover : covers) {
    if (cover.range) {
      // The range bounds are copied into owned strings, because the views in `covers` die with
      // `records`. An exact item repeated within one department maps to the same index, so emplace
      // keeping the first is harmless.
      ranges.push_back({std::string(cover.low), std::string(cover.high), cover.department});
    } else {
      out.exact_.emplace(cover.item, cover.department);
    }
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const auto& a, const auto& b) { return CompareNumeric(a.low, b.low) < 0; });
  // Ranges of different departments are disjoint by now; overlapping ones of
  // one department are merged so that a binary search finds each value.
  for (auto& range : ranges) {
    // Sorted by low, the next range overlaps the last kept one when it starts at or before that
    // one's high. Only ranges of the same department can do so, because cross-department overlaps
    // were refused above. For example 100-150 and 120-200 become 100-200, while 100-150 and
    // 151-160 stay two ranges.
    if (!out.ranges_.empty() && CompareNumeric(range.low, out.ranges_.back().high) <= 0) {
      if (CompareNumeric(range.high, out.ranges_.back().high) > 0) out.ranges_.back().high = std::move(range.high);
    } else {
      out.ranges_.push_back(std::move(range));
    }
  }
  return out;
}

Result<ExtBudgets> ParseExtBudgets(std::string_view text) {
  auto records = ReadEditedCsv(text);
  if (!records) return std::unexpected(records.error());
  ExtBudgets out;
  // Every listed extension is recorded, including one with an empty budget, so it counts for the
  // duplicate check too.
  TextMap<int64_t> seen;  // extension -> its line
  for (const CsvRecord& record : *records) {
    Fields fields(record);
    std::string_view ext = fields[0];
    if (fields.Blank() || IsHeaderExt(ext)) continue;
    if (ext.empty()) return fields.Bad("chyba klapka");
    if (!IsStorableExt(ext)) return fields.Bad(fmt::format("neplatna klapka {}", Quote(ext)));
    if (auto [it, fresh] = seen.emplace(ext, record.line); !fresh) {
      return fields.Bad(fmt::format("klapka {} je v subore dvakrat (aj riadok {})", Quote(ext), it->second));
    }
    auto budget = ParseBudget(fields, fields[1]);
    if (!budget) return std::unexpected(budget.error());
    // An empty budget is accepted but stored nowhere, so BudgetOf gives none for it.
    if (!*budget) continue;
    out.by_ext_.emplace(ext, **budget);
    out.list_.push_back({std::string(ext), **budget});
  }
  return out;
}

const Department* Departments::DepartmentOf(std::string_view ext) const {
  // Exact items are found first by hash. An extension that is not all digits and matched no exact
  // item belongs to no department.
  if (auto it = exact_.find(ext); it != exact_.end()) return &list_[it->second];
  if (ranges_.empty() || !IsDigits(ext)) return nullptr;
  std::string_view value = NumericValue(ext);
  // upper_bound finds the first range whose low exceeds the value. Since ranges are sorted and
  // disjoint, only the range before it can hold the value. With ranges 100-103 and 200-210: "0205"
  // (value 205) lands after 200-210 and is inside it; "150" falls back to 100-103 and is past its
  // high, giving null; "50" has no range before it, giving null.
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), value, [](std::string_view v, const Range& range) {
    return CompareNumeric(v, range.low) < 0;
  });
  if (after == ranges_.begin()) return nullptr;
  const Range& range = *std::prev(after);
  return CompareNumeric(value, range.high) <= 0 ? &list_[range.department] : nullptr;
}

std::string_view Departments::DepartmentName(std::string_view ext) const {
  const Department* department = DepartmentOf(ext);
  // The view points into this object's department name, or into the constant.
  return department ? std::string_view(department->name) : kNoDepartment;
}

const Department* Departments::Find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &list_[it->second];
}

std::optional<Money> ExtBudgets::BudgetOf(std::string_view ext) const {
  auto it = by_ext_.find(ext);
  return it == by_ext_.end() ? std::nullopt : std::optional<Money>(it->second);
}

ExtensionSet Departments::Members(std::string_view name) const {
  ExtensionSet set;
  // For kNoDepartment, outside is set and index stays empty, so the lists below gather the items
  // of all departments. An unknown name returns with outside false and both lists empty.
  set.outside = name == kNoDepartment;
  std::optional<uint32_t> index;  // of the department; none: every department's
  if (!set.outside) {
    auto found = by_name_.find(name);
    if (found == by_name_.end()) return set;
    index = found->second;
  }
  for (const auto& [ext, of] : exact_) {
    if (!index || of == *index) set.exact.push_back(ext);
  }
  // exact_ iterates in no particular order, so the list is sorted. The ranges are already sorted
  // by low.
  std::sort(set.exact.begin(), set.exact.end());
  for (const Range& range : ranges_) {
    if (!index || range.department == *index) set.ranges.push_back({range.low, range.high});
  }
  return set;
}

std::vector<DepartmentTotals> SummarizeByDepartment(const std::vector<ExtSummary>& calls,
                                                    const std::vector<ConversationSummary>& conversations,
                                                    const Departments& departments) {
  const std::vector<Department>& list = departments.List();
  // One row per department in file order, plus the last row for kNoDepartment.
  std::vector<DepartmentTotals> rows(list.size() + 1);
  for (size_t i = 0; i < list.size(); ++i) rows[i].Dept = list[i].name;
  rows.back().Dept = kNoDepartment;
  auto row_of = [&](std::string_view ext) -> DepartmentTotals& {
    const Department* department = departments.DepartmentOf(ext);
    // DepartmentOf returns a pointer into the vector that List() returns, so the pointer
    // difference is the department's row index.
    return department ? rows[static_cast<size_t>(department - list.data())] : rows.back();
  };
  for (const ExtSummary& e : calls) {
    DepartmentTotals& row = row_of(e.Ext);
    row.Calls += e.Calls;
    row.Answered += e.Answered;
    row.BillSec += e.BillSec;
    row.Cost += e.Cost;
  }
  for (const ConversationSummary& c : conversations) {
    DepartmentTotals& row = row_of(c.Ext);
    row.Conversations += c.Conversations;
    row.Missed += c.Missed;
  }
  return rows;
}
