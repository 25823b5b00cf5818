/*
 * Keeps a map from extension to name, a store that guards one such map with a read-write lock, and
 * the reader of the names file. LoadExtNames parses the file with ReadEditedCsv and passes each
 * usable record to ExtNames::Set, so a later record for an extension overrides an earlier one.
 * NewExtNameStore builds a store from that result, or an empty store keeping the path when loading
 * fails. The store's lookups take the shared lock and return copies. Replace cleans the rows with
 * normalizeExtNameRows, then writes the file and swaps in the new map under the exclusive lock.
 */
#include "extnames/extnames.h"

#include <mutex>

#include "extnames/header_word.h"
#include "util/csv.h"
#include "util/file.h"
#include "util/text.h"

void ExtNames::Set(std::string ext, std::string name) {
  if (ext.empty()) return;
  // Removal keeps the rule that no key maps to an empty name.
  if (name.empty()) {
    names_.erase(ext);
  } else {
    names_.insert_or_assign(std::move(ext), std::move(name));
  }
}

std::string_view ExtNames::Name(std::string_view ext) const {
  auto it = names_.find(ext);
  // The view points into the map's stored name.
  return it == names_.end() ? std::string_view() : std::string_view(it->second);
}

std::string ExtNames::Label(std::string_view ext) const {
  std::string label(ext);
  std::string_view name = Name(ext);
  if (!name.empty()) {
    label += " \xE2\x80\x93 ";  // en dash
    label += name;
  }
  return label;
}

ExtNameStore::ExtNameStore(std::string path, ExtNames names) : path_(std::move(path)), names_(std::move(names)) {}

std::string ExtNameStore::Name(std::string_view ext) const {
  ReaderLock lock(mu_);
  // Copied before the lock is released: a view could dangle once Replace swaps the map.
  return std::string(names_.Name(ext));
}

std::string ExtNameStore::Label(std::string_view ext) const {
  ReaderLock lock(mu_);
  return names_.Label(ext);
}

size_t ExtNameStore::Count() const {
  ReaderLock lock(mu_);
  return names_.size();
}

ExtNames ExtNameStore::All() const {
  ReaderLock lock(mu_);
  return names_;
}

Status ExtNameStore::Replace(const std::vector<ExtNameRow>& rows) {
  if (!Editable()) {
    return Fail("cesta k súboru s menami klapiek nie je nastavená (ext_names v config.json)");
  }
  // The rows are validated before the lock, so a bad row fails without blocking readers.
  auto clean = normalizeExtNameRows(rows);
  if (!clean) return std::unexpected(clean.error());
  WriterLock lock(mu_);
  // The save happens under the lock. On failure the map stays as it was.
  if (auto st = SaveExtNames(path_, clean->rows); !st) return st;
  // The old map is freed after the lock is released.
  std::swap(names_, clean->names);
  return {};
}

Result<ExtNames> LoadExtNames(const std::string& path) {
  auto content = ReadOptionalFile(path);
  if (!content) return std::unexpected(content.error());
  auto records = ReadEditedCsv(*content);
  if (!records) return std::unexpected(records.error());
  ExtNames names;
  for (const CsvRecord& record : *records) {
    // Records with fewer than two fields are skipped; blank records fall under this rule too.
    if (record.fields.size() < 2) continue;
    std::string_view ext = TrimSpace(record.fields[0]);
    std::string_view name = TrimSpace(record.fields[1]);
    if (ext.empty() || name.empty() || IsHeaderExt(ext)) continue;
    names.Set(std::string(ext), std::string(name));
  }
  return names;
}

NewExtNameStoreResult NewExtNameStore(const std::string& path) {
  auto names = LoadExtNames(path);
  // On failure the store still keeps the path, so a later Replace can write the file again.
  if (!names) return {std::make_unique<ExtNameStore>(path), std::unexpected(names.error())};
  return {std::make_unique<ExtNameStore>(path, std::move(*names)), {}};
}
