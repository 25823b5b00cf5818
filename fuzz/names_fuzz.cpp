// The names file loader. Checked: text without double quotes loads as a
// plain split of lines and fields says; loaded names that the page could
// save load back the same after SaveExtNames.

#include <map>
#include <string>

#include "extnames/extnames.h"
#include "fuzz_support.h"
#include "util/csv.h"
#include "util/file.h"
#include "util/text.h"

namespace {

std::map<std::string, std::string> Sorted(const ExtNames& names) { return {names.begin(), names.end()}; }

bool IsHeaderWord(std::string_view ext) {
  if (ext.size() != 6) return false;
  for (size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "klapka"[i]) return false;
  }
  return true;
}

// The names of quote-free text: each line that is neither empty nor begins
// with "#" gives its first two ";"-separated fields, trimmed; a later line
// wins; a record with an empty extension or name is skipped.
std::map<std::string, std::string> PlainScan(std::string_view text) {
  std::map<std::string, std::string> names;
  ForEachRecordLine(text, [&names](std::string_view line) {
    size_t sep = line.find(';');
    if (sep == std::string_view::npos) return;
    std::string_view ext = TrimSpace(line.substr(0, sep));
    std::string_view name = TrimSpace(line.substr(sep + 1, line.find(';', sep + 1) - sep - 1));
    if (ext.empty() || name.empty() || IsHeaderWord(ext)) return;
    names[std::string(ext)] = std::string(name);
  });
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = AsText(data, size);
  const std::string path = FuzzFolder() + "/klapky.csv";
  FUZZ_CHECK(WriteFile(path, text, 0600).has_value(), "cannot write the input");
  auto names = LoadExtNames(path);
  std::string_view body = SkipByteOrderMark(text);
  bool utf8 = CheckUtf8(text).has_value();
  FUZZ_CHECK(utf8 || !names, "a file that is not UTF-8 loaded");
  if (utf8 && body.find('"') == std::string_view::npos) {
    FUZZ_CHECK(names.has_value(), names.error().message);
    FUZZ_CHECK(Sorted(*names) == PlainScan(body), "differs from the plain split");
  }
  if (!names) return 0;

  std::vector<ExtNameRow> rows;
  for (const auto& [ext, name] : *names) rows.push_back({ext, name});
  auto clean = normalizeExtNameRows(rows);
  if (!clean) return 0;
  FUZZ_CHECK(clean->names == *names, "the page's validation changed loaded names");
  auto saved = SaveExtNames(path, clean->rows);
  FUZZ_CHECK(saved.has_value(), saved.error().message);
  auto again = LoadExtNames(path);
  FUZZ_CHECK(again.has_value(), again.error().message);
  FUZZ_CHECK(*again == *names, "saved and loaded again, the names differ");
  return 0;
}
