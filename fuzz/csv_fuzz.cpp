// The CSV reader. The first byte picks the options; the rest is the text.
// Checked: text without double quotes reads as a plain split of lines and
// fields; whatever reads also reads the same after being written back with
// every field quoted.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "util/csv.h"
#include "util/text.h"

namespace {

CsvOptions PickOptions(uint8_t bits) {
  CsvOptions options;
  options.separator = bits & 1 ? ',' : ';';
  options.comment = bits & 2 ? '\0' : '#';
  options.trim_leading_space = (bits & 4) == 0;
  return options;
}

// The records of quote-free text: lines split at LF (one CR before it or at
// the very end dropped), empty and comment lines skipped, fields split at the
// separator.
std::vector<CsvRecord> PlainScan(std::string_view text, const CsvOptions& options) {
  std::vector<CsvRecord> records;
  int64_t line_number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    bool last = end == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
    start = last ? text.size() : end + 1;
    ++line_number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || (options.comment != '\0' && line.front() == options.comment)) continue;
    CsvRecord record{line_number, {}};
    for (;;) {
      size_t sep = line.find(options.separator);
      std::string_view field = line.substr(0, sep);
      record.fields.emplace_back(options.trim_leading_space ? TrimLeftSpace(field) : field);
      if (sep == std::string_view::npos) break;
      line.remove_prefix(sep + 1);
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::string WriteQuoted(const std::vector<CsvRecord>& records, char separator) {
  std::string out;
  for (const auto& record : records) {
    for (size_t i = 0; i < record.fields.size(); ++i) {
      if (i > 0) out += separator;
      out += '"';
      for (char c : record.fields[i]) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    }
    out += '\n';
  }
  return out;
}

bool SameFields(const std::vector<CsvRecord>& a, const std::vector<CsvRecord>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].fields != b[i].fields) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  CsvOptions options = PickOptions(data[0]);
  std::string_view text = AsText(data + 1, size - 1);
  auto records = ReadCsv(text, options);
  if (text.find('"') == std::string_view::npos) {
    FUZZ_CHECK(records.has_value(), records.error().message);
    auto plain = PlainScan(text, options);
    FUZZ_CHECK(SameFields(*records, plain), "differs from the plain split");
    for (size_t i = 0; i < plain.size(); ++i) FUZZ_CHECK((*records)[i].line == plain[i].line, "line number");
  }
  if (!records) {
    FUZZ_CHECK(records.error().message.starts_with("CSV: riadok "), records.error().message);
    return 0;
  }
  auto again = ReadCsv(WriteQuoted(*records, options.separator), options);
  FUZZ_CHECK(again.has_value(), again.error().message);
  // A CR before a line end is dropped also inside quotes, as a line end is
  // read: a field with "\r\n" comes back with "\n" alone.
  bool line_end_after_cr = std::ranges::any_of(*records, [](const CsvRecord& r) {
    return std::ranges::any_of(r.fields, [](const std::string& f) { return f.find("\r\n") != std::string::npos; });
  });
  if (!line_end_after_cr) FUZZ_CHECK(SameFields(*records, *again), "written and read again, the fields differ");
  return 0;
}
