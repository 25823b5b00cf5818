#pragma once
// Departments (oddelenia) of the PBX's extensions and the monthly budgets of
// departments and of single extensions: the two files beside the names file,
// the immutable models read from them, and the shared store with the
// validated, atomic replacement of either file.
//
// Both files are UTF-8 text in the names file's dialect (util/csv.h through
// ReadEditedCsv: ";" between fields, "#" as the first character of a comment
// line, CR LF read as LF, double-quote quoting, a byte-order mark at the start
// skipped); every field is trimmed of white space, missing trailing fields are
// empty and further ones ignored. A record whose first field is the header
// word of its file ("oddelenie", "klapka") in any letter case is the header
// line and skipped, as is a record whose fields are all empty.
//
//   oddelenia.csv   oddelenie;klapky;rozpocet;adresy
//   rozpocty.csv    klapka;rozpocet
//
// - oddelenie: the department's name, unique in the file, neither
//   kNoDepartment nor holding control characters.
// - klapky: items separated by ","; empty items are ignored. "A-B" with A and
//   B all ASCII digits, A <= B, is a range: it covers every all-digit
//   extension whose numeric value lies in A..B. Numeric values ignore leading
//   zeros on both sides and are compared exactly at any length (no overflow):
//   100-103 covers 101 and 0101 but not 1001, 9-10 covers 9 and 10. Any other
//   item is one extension (IsStorableExt) matched exactly: "0101" covers 0101
//   only. An extension covered by two departments is refused at the later
//   line; repeats within one department are harmless.
// - rozpocet: a monthly amount above zero, ParseMoney's form (decimal comma
//   or point); empty for no budget.
// - adresy: e-mail addresses (IsMailAddress) separated by ","; empty items
//   are ignored.
// - klapka (rozpocty.csv): one extension, exactly (IsStorableExt), at most
//   once in the file; a record with an empty rozpocet sets no budget.
//
// A file with any bad record is refused whole. Its error reads
// "riadok N: <reason>" with N the physical line (from 1, comment and blank
// lines counted) where the record starts, or is the reader's own
// "CSV: riadok L, stlpec C: ..."; the loaders put the file's path in front.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ext_totals.h"
#include "core/extension_set.h"
#include "util/error.h"
#include "util/money.h"
#include "util/mutex.h"
#include "util/text_map.h"

// The department shown for an extension that belongs to none.
inline constexpr std::string_view kNoDepartment = "Bez oddelenia";

inline constexpr std::string_view kDepartmentsFileName = "oddelenia.csv";
inline constexpr std::string_view kBudgetsFileName = "rozpocty.csv";

struct Department {
  std::string name;
  std::vector<std::string> extensions;  // the items of klapky, trimmed, as written
  std::optional<Money> budget;          // monthly; none when not set
  std::vector<std::string> addresses;

  bool operator==(const Department&) const = default;
};

// The departments of one file. Immutable once built; any thread may call.
class Departments {
 public:
  Departments() = default;

  // The department that `ext` belongs to, or null for none (kNoDepartment).
  // An exact item is one hash lookup; an all-digit extension not matched
  // exactly is one binary search over the ranges. The pointer lives as long
  // as this object.
  const Department* DepartmentOf(std::string_view ext) const;
  // The name of DepartmentOf(ext), or kNoDepartment.
  std::string_view DepartmentName(std::string_view ext) const;
  // The department called `name` exactly, or null.
  const Department* Find(std::string_view name) const;
  // The extensions of the department called `name` as a filter: its exact
  // items and ranges; for kNoDepartment those of no department; for any
  // other name the empty set, which matches no call.
  ExtensionSet Members(std::string_view name) const;

  // In the order of the file.
  const std::vector<Department>& List() const { return list_; }
  bool empty() const { return list_.empty(); }

 private:
  friend Result<Departments> ParseDepartments(std::string_view text);

  // Numeric values without leading zeros ("0" for zero), low <= high; sorted
  // by low and disjoint.
  struct Range {
    std::string low, high;
    uint32_t department;
  };

  std::vector<Department> list_;
  TextMap<uint32_t> by_name_;
  TextMap<uint32_t> exact_;
  std::vector<Range> ranges_;
};

// The totals of one department: the sums of its extensions' totals.
struct DepartmentTotals {
  std::string Dept;  // a department's name, or kNoDepartment
  int64_t Calls = 0;
  int64_t Answered = 0;
  int64_t BillSec = 0;
  Money Cost;
  int64_t Conversations = 0;  // of the counted conversations
  int64_t Missed = 0;

  bool operator==(const DepartmentTotals&) const = default;
};

// The per-extension totals of calls and conversations grouped by department:
// one row for every department of `departments`, in the order of the file,
// then one for kNoDepartment (the extensions of none and the calls without
// an extension), every row present, with zeros when nothing counts to it.
// Either list may be empty (a report without conversations).
std::vector<DepartmentTotals> SummarizeByDepartment(const std::vector<ExtSummary>& calls,
                                                    const std::vector<ConversationSummary>& conversations,
                                                    const Departments& departments);

// The own monthly budgets of single extensions. Immutable once built; any
// thread may call.
class ExtBudgets {
 public:
  struct Entry {
    std::string ext;
    Money budget;
    bool operator==(const Entry&) const = default;
  };

  // The budget of `ext` exactly, or none.
  std::optional<Money> BudgetOf(std::string_view ext) const;
  // The extensions with a budget, in the order of the file.
  const std::vector<Entry>& List() const { return list_; }
  bool empty() const { return list_.empty(); }

 private:
  friend Result<ExtBudgets> ParseExtBudgets(std::string_view text);

  std::vector<Entry> list_;
  TextMap<Money> by_ext_;
};

// The text of oddelenia.csv / rozpocty.csv as the models, or the first bad
// record ("riadok N: ...") or the reader's error. The file's path is not in
// the message.
Result<Departments> ParseDepartments(std::string_view text);
Result<ExtBudgets> ParseExtBudgets(std::string_view text);

// The files at `path`: an empty path or a missing file gives an empty model.
// A failure to read names the path (the system's error); a bad file gives
// "<path>: riadok N: ..." and nothing of the file is used.
Result<Departments> LoadDepartments(const std::string& path);
Result<ExtBudgets> LoadExtBudgets(const std::string& path);

// The paths of oddelenia.csv and rozpocty.csv in the folder of the names file
// `names_path`; both empty when `names_path` is empty.
struct DepartmentFiles {
  std::string departments;
  std::string budgets;
};
DepartmentFiles DepartmentFilesBeside(const std::string& names_path);

// The shared, file-backed departments and extension budgets. Created once at
// start-up and kept for the life of the process; any thread may call any
// member. Readers take a snapshot (one shared pointer copy under a shared
// lock) and look up in it without further locking; a replacement writes the
// file and installs the new model under the exclusive lock, so a snapshot is
// always a whole file that is on disk.
class DepartmentStore {
 public:
  explicit DepartmentStore(DepartmentFiles files, Departments departments = {}, ExtBudgets budgets = {});

  DepartmentStore(const DepartmentStore&) = delete;
  DepartmentStore& operator=(const DepartmentStore&) = delete;

  std::shared_ptr<const Departments> CurrentDepartments() const;
  std::shared_ptr<const ExtBudgets> CurrentBudgets() const;

  // True when the files have a place (the names file has a path). Fixed.
  bool Editable() const { return !files_.departments.empty(); }
  const DepartmentFiles& Files() const { return files_; }

  // Replaces oddelenia.csv (rozpocty.csv) by `content`, the whole file as the
  // page sends it: fails with "cesta k súborom oddelení a rozpočtov nie je
  // nastavená (ext_names v config.json)" when not Editable, with the error of
  // Parse*, prefixed by the path, when the content is bad, or with the
  // error of ReplaceFile. On any failure file and model stay as they were;
  // on success the file holds `content` byte for byte and the model is read
  // from it.
  Status ReplaceDepartments(std::string_view content);
  Status ReplaceBudgets(std::string_view content);

 private:
  template <class Model>
  Status Replace(const std::string& path, std::string_view temp_prefix, std::string_view content,
                 Result<Model> (*parse)(std::string_view));
  // The current model of a kind, chosen by the type of the null argument.
  std::shared_ptr<const Departments>& Current(const Departments*) REQUIRES(mu_) { return departments_; }
  std::shared_ptr<const ExtBudgets>& Current(const ExtBudgets*) REQUIRES(mu_) { return budgets_; }

  mutable SharedMutex mu_;
  const DepartmentFiles files_;
  std::shared_ptr<const Departments> departments_ GUARDED_BY(mu_);
  std::shared_ptr<const ExtBudgets> budgets_ GUARDED_BY(mu_);
};

struct NewDepartmentStoreResult {
  std::unique_ptr<DepartmentStore> store;  // never null, usable also beside errors
  Status departments_loaded;               // the failure of LoadDepartments, if any
  Status budgets_loaded;                   // the failure of LoadExtBudgets, if any
};

// Reads both files beside the names file `names_path` into a new store. A
// file that fails to read leaves its model empty; the store keeps the paths,
// so a later save replaces the bad file.
NewDepartmentStoreResult NewDepartmentStore(const std::string& names_path);
