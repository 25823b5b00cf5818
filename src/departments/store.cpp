// Loading the departments and budgets files and replacing them from the page.

#include <fmt/format.h>

#include "departments/departments.h"
#include "util/file.h"

namespace {

// Matches ParseDepartments and ParseExtBudgets, so one template serves both files.
template <class Model>
using Parser = Result<Model> (*)(std::string_view);

// `content` as the model of the file at `path`; a fault names the path.
template <class Model>
Result<Model> Parse(const std::string& path, std::string_view content, Parser<Model> parse) {
  auto model = parse(content);
  // Only parse errors get the path put in front here. A read error from Load passes through
  // unchanged.
  if (!model) return std::unexpected(Wrap(path, model.error()));
  return model;
}

template <class Model>
Result<Model> Load(const std::string& path, Parser<Model> parse) {
  auto content = ReadOptionalFile(path);
  if (!content) return std::unexpected(content.error());
  return Parse(path, *content, parse);
}

}  // namespace

Result<Departments> LoadDepartments(const std::string& path) { return Load<Departments>(path, ParseDepartments); }

Result<ExtBudgets> LoadExtBudgets(const std::string& path) { return Load<ExtBudgets>(path, ParseExtBudgets); }

DepartmentFiles DepartmentFilesBeside(const std::string& names_path) {
  if (names_path.empty()) return {};
  return {SiblingPath(names_path, kDepartmentsFileName), SiblingPath(names_path, kBudgetsFileName)};
}

// Both models start as shared pointers that are never null, so the Current* methods always return
// a usable snapshot.
DepartmentStore::DepartmentStore(DepartmentFiles files, Departments departments, ExtBudgets budgets)
    : files_(std::move(files)),
      departments_(std::make_shared<const Departments>(std::move(departments))),
      budgets_(std::make_shared<const ExtBudgets>(std::move(budgets))) {}

std::shared_ptr<const Departments> DepartmentStore::CurrentDepartments() const {
  // The copy of the pointer happens under the shared lock. The caller's snapshot stays valid after
  // a later Replace installs another model.
  ReaderLock lock(mu_);
  return departments_;
}

std::shared_ptr<const ExtBudgets> DepartmentStore::CurrentBudgets() const {
  ReaderLock lock(mu_);
  return budgets_;
}

template <class Model>
Status DepartmentStore::Replace(const std::string& path, std::string_view temp_prefix, std::string_view content,
                                Parser<Model> parse) {
  if (!Editable()) {
    return Fail("cesta k súborom oddelení a rozpočtov nie je nastavená (ext_names v config.json)");
  }
  // Parsing happens before the lock is taken, so readers are not held up by it, and bad content
  // never reaches the file.
  auto model = Parse(path, content, parse);
  if (!model) return std::unexpected(model.error());
  auto fresh = std::make_shared<const Model>(std::move(*model));
  // The exclusive lock spans both the write and the install. Concurrent replacements of one file
  // are therefore serialized, and the installed model always matches what was written last.
  WriterLock lock(mu_);
  // A failed write returns before the swap, so the old model stays current.
  if (auto written = ReplaceFile(path, content, temp_prefix, 0600); !written) return written;
  // The old model is freed after the lock is released, or by its last reader.
  Current(static_cast<const Model*>(nullptr)).swap(fresh);
  return {};
}

Status DepartmentStore::ReplaceDepartments(std::string_view content) {
  // Each file gets its own temporary prefix.
  return Replace<Departments>(files_.departments, ".oddelenia-", content, ParseDepartments);
}

Status DepartmentStore::ReplaceBudgets(std::string_view content) {
  return Replace<ExtBudgets>(files_.budgets, ".rozpocty-", content, ParseExtBudgets);
}

NewDepartmentStoreResult NewDepartmentStore(const std::string& names_path) {
  DepartmentFiles files = DepartmentFilesBeside(names_path);
  auto departments = LoadDepartments(files.departments);
  auto budgets = LoadExtBudgets(files.budgets);
  // The store is always built. A model that failed to load is empty, and its status, success by
  // default, is filled in below.
  NewDepartmentStoreResult result{
      std::make_unique<DepartmentStore>(files, departments ? std::move(*departments) : Departments(),
                                        budgets ? std::move(*budgets) : ExtBudgets()),
      {},
      {}};
  if (!departments) result.departments_loaded = std::unexpected(departments.error());
  if (!budgets) result.budgets_loaded = std::unexpected(budgets.error());
  return result;
}
