// Validation, ordering and the atomic write of the names file.

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "extnames/extnames.h"
#include "extnames/header_word.h"
#include "util/csv.h"
#include "util/file.h"
#include "util/json_text.h"
#include "util/quote.h"
#include "util/text.h"

namespace {

// Counted in bytes, not characters.
constexpr size_t kMaxExtBytes = 32;

// The last line, "klapka;meno", is the column row. An extension equal to that word is refused so
// that a saved row cannot be mistaken for it.
constexpr std::string_view kFileHeader =
    "# Kalvion - mená ku klapkám\n"
    "# Formát: klapka;meno    (oddeľovač bodkočiarka, riadky s # sú komentáre)\n"
    "# Meno sa zobrazí v prehľade hovorov, v rozúčtovaní aj v exporte do Excelu.\n"
    "# Súbor sa dá upraviť aj vo web rozhraní - záložka \"Klapky\".\n"
    "# Klapky bez mena zostávajú v súbore ako pripomienka, že meno chýba.\n"
    "klapka;meno\n";

// Characters that would break a record of the file, which is written unquoted.
bool HasForbidden(std::string_view text) { return text.find_first_of(";\r\n\"") != std::string_view::npos; }

}  // namespace

// Checks only the length and the record-breaking characters. The "#" and header-word checks are
// done in normalizeExtNameRows.
bool IsStorableExt(std::string_view ext) { return ext.size() <= kMaxExtBytes && !HasForbidden(ext); }

// Orders extensions with all-digit ones first, and shorter digit strings before longer ones, so
// "9" < "10" < "100" as numbers. Digit strings of equal length, and all non-digit ones, compare
// bytewise, e.g. "101" < "102" and "A1" < "B".
bool extLess(std::string_view a, std::string_view b) {
  bool a_digits = IsDigits(a);
  bool b_digits = IsDigits(b);
  if (a_digits && b_digits && a.size() != b.size()) return a.size() < b.size();
  // Exactly one side is all digits, and that side sorts first: extLess("999", "A") is true.
  if (a_digits != b_digits) return a_digits;
  return a < b;
}

// Trims both fields and drops rows whose extension is blank, whatever their name. Fails on the
// first bad extension, bad name or duplicate, with no partial result. Returns the kept rows sorted
// by extLess and the same pairs in out.names.
Result<NormalizedExtNames> normalizeExtNameRows(const std::vector<ExtNameRow>& rows) {
  NormalizedExtNames out;
  // Holds views into the caller's rows, which stay alive for the whole loop. Duplicates are found
  // after trimming, so " 101" and "101" clash; the comparison is case-sensitive.
  std::unordered_set<std::string_view> seen;
  for (const ExtNameRow& row : rows) {
    std::string_view ext = TrimSpace(row.Ext);
    std::string_view name = TrimSpace(row.Name);
    if (ext.empty()) continue;
    // A leading "#" or the header word would be skipped when the file is read
    // again: refused so that nothing reported as saved is lost.
    if (!IsStorableExt(ext) || ext.starts_with('#') || IsHeaderExt(ext)) {
      return Fail(fmt::format("neplatná klapka {}", Quote(ext)));
    }
    // An empty name passes; the file header keeps extensions without a name as a reminder.
    if (HasForbidden(name)) {
      return Fail(fmt::format("meno klapky {} nesmie obsahovať bodkočiarku, úvodzovky ani zalomenie riadka", ext));
    }
    if (CountCodePoints(name) > maxExtNameLen) {
      return Fail(fmt::format("meno klapky {} je dlhšie ako {} znakov", ext, maxExtNameLen));
    }
    if (!seen.insert(ext).second) return Fail(fmt::format("klapka {} je v zozname dvakrát", ext));
    out.rows.push_back({std::string(ext), std::string(name)});
    out.names.Set(std::string(ext), std::string(name));
  }
  // Extensions are unique by now, so the unstable sort still gives one fixed order.
  std::sort(out.rows.begin(), out.rows.end(),
            [](const ExtNameRow& a, const ExtNameRow& b) { return extLess(a.Ext, b.Ext); });
  return out;
}

// Writes the rows unquoted, in the order given. It relies on rows already passed through
// normalizeExtNameRows, since a ";" or a line break in a field would split the record.
Status SaveExtNames(const std::string& path, const std::vector<ExtNameRow>& rows) {
  std::string content(kFileHeader);
  for (const ExtNameRow& row : rows) {
    content += row.Ext;
    content += ';';
    content += row.Name;
    content += '\n';
  }
  // The whole text goes to ReplaceFile with the ".klapky-" prefix and mode 0600, read and write
  // for the owner only.
  return ReplaceFile(path, content, ".klapky-", 0600);
}
