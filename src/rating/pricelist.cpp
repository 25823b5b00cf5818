/*
 * Turns a CSV pricelist into a Rater. parseNum and parseInterval check single fields.
 * parsePricelist reads the records, skips short rows and header rows, and builds one Rule per
 * remaining row; the first bad number fails the whole file. The Rater is named after the file's
 * base name without .csv.
 */
#include <charconv>

#include <fmt/format.h>

#include "rating/rating.h"
#include "util/csv.h"
#include "util/file.h"
#include "util/fold.h"
#include "util/quote.h"
#include "util/text.h"

namespace {

// The columns, in order, are prefix, name, operator, price per minute, setup fee, first interval
// and next interval. Extra columns are ignored.
constexpr size_t kRuleFields = 7;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips a run of digits from `i`; returns how many there were.
size_t SkipDigits(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i - start;
}

// Drops one leading "+": from_chars reads a "-" but no "+".
std::string_view DropPlus(std::string_view s) { return s.starts_with('+') ? s.substr(1) : s; }

// A whole number: ParseDecimal with white space around it.
Result<int64_t> parseInterval(std::string_view s) {
  auto value = ParseDecimal(TrimSpace(s));
  if (!value) return Fail("neplatne cele cislo " + Quote(s));
  return *value;
}

// A header row: its first field is the word "prefix" in any letter case.
bool IsHeader(std::string_view first_field) { return EqualFoldAscii(first_field, "prefix"); }

}  // namespace

Result<double> parseNum(std::string_view s) {
  std::string text(TrimSpace(s));
  for (char& c : text) {
    // A decimal comma is turned into a point before any check.
    if (c == ',') c = '.';
  }
  // The grammar is checked first: from_chars also takes inf, nan and hex forms.
  size_t i = text.starts_with('+') || text.starts_with('-') ? 1 : 0;
  size_t digits = SkipDigits(text, i);
  if (i < text.size() && text[i] == '.') {
    ++i;
    digits += SkipDigits(text, i);
  }
  bool ok = digits > 0;
  if (ok && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    ok = SkipDigits(text, i) > 0;
  }
  ok = ok && i == text.size();
  double value = 0;
  std::string_view number = DropPlus(text);
  // from_chars can still fail after the grammar check, for example on a value too large for a
  // double.
  if (!ok || std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc()) {
    return Fail("neplatne cislo " + Quote(s));
  }
  return value;
}

std::string_view filepathBase(std::string_view p) {
  size_t slash = p.find_last_of("/\\");
  // For example, "a\b/c.csv" gives "c.csv".
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

Result<Rater> LoadPricelist(const std::string& path) {
  auto text = ReadRegularFile(path);
  if (!text) return std::unexpected(text.error());
  return parsePricelist(path, *text);
}

Result<Rater> parsePricelist(const std::string& path, std::string_view text) {
  auto records = ReadCsv(SkipByteOrderMark(text));
  if (!records) return std::unexpected(records.error());

  std::string_view name = filepathBase(path);
  // Only the lower-case extension is removed.
  if (name.ends_with(".csv")) name.remove_suffix(4);

  std::vector<Rule> rules;
  for (size_t n = 0; n < records->size(); ++n) {
    const auto& f = (*records)[n].fields;
    if (f.size() < kRuleFields || IsHeader(f[0])) continue;
    auto price = parseNum(f[3]);
    auto fee = parseNum(f[4]);
    auto first = parseInterval(f[5]);
    auto next = parseInterval(f[6]);
    // n + 1 counts records from 1, as the error message states.
    if (!price || !fee || !first || !next) return Fail(fmt::format("cennik {}: chybny riadok {}", path, n + 1));
    rules.push_back(Rule{std::string(TrimSpace(f[0])), std::string(TrimSpace(f[1])), std::string(TrimSpace(f[2])),
                         *price, *fee, *first, *next});
  }
  return Rater(std::string(name), std::move(rules));
}
