#include "util/csv.h"

#include <fmt/format.h>

#include "util/json_text.h"
#include "util/text.h"

// Hand-written rather than a library: the files need Unicode-aware leading
// trim, strict quote errors with line and column, and CR LF folding together,
// a mix no packaged C++ CSV reader offers as is.

namespace {

class Reader {
 public:
  Reader(std::string_view text, const CsvOptions& options) : text_(text), options_(options) {}

  Result<std::vector<CsvRecord>> ReadAll() {
    std::vector<CsvRecord> records;
    while (NextLine()) {
      if (line_.empty()) continue;
      if (options_.comment != '\0' && line_.front() == options_.comment) continue;
      CsvRecord record;
      record.line = line_number_;
      auto status = ReadRecord(record.fields);
      if (!status) return std::unexpected(status.error());
      records.push_back(std::move(record));
    }
    return records;
  }

 private:
  // Moves to the next physical line: line_ is its text without the line end.
  bool NextLine() {
    if (next_ >= text_.size()) return false;
    size_t end = text_.find('\n', next_);
    has_newline_ = end != std::string_view::npos;
    if (!has_newline_) end = text_.size();
    line_ = text_.substr(next_, end - next_);
    if (!line_.empty() && line_.back() == '\r') line_.remove_suffix(1);
    next_ = has_newline_ ? end + 1 : end;
    ++line_number_;
    return true;
  }

  std::unexpected<Error> Fault(int64_t line_number, std::string_view line, size_t offset,
                               std::string_view reason) const {
    return Fail(
        fmt::format("CSV: riadok {}, stlpec {}: {}", line_number, CountCodePoints(line.substr(0, offset)) + 1, reason));
  }

  // Reads the fields of the record that starts at line_, consuming further
  // lines where a quoted field spans them.
  Status ReadRecord(std::vector<std::string>& fields) {
    size_t pos = 0;  // in line_
    for (;;) {
      if (options_.trim_leading_space) pos = line_.size() - TrimLeftSpace(line_.substr(pos)).size();
      if (pos >= line_.size() || line_[pos] != '"') {
        size_t end = line_.find(options_.separator, pos);
        std::string_view field = line_.substr(pos, end == std::string_view::npos ? end : end - pos);
        if (size_t quote = field.find('"'); quote != std::string_view::npos) {
          return Fault(line_number_, line_, pos + quote, "uvodzovka v poli bez uvodzoviek");
        }
        fields.emplace_back(field);
        if (end == std::string_view::npos) return {};
        pos = end + 1;
        continue;
      }
      const int64_t open_line = line_number_;
      const std::string_view open_text = line_;
      const size_t open_pos = pos;
      std::string field;
      ++pos;
      for (;;) {
        size_t quote = line_.find('"', pos);
        if (quote == std::string_view::npos) {
          field.append(line_.substr(pos));
          if (!has_newline_ || !NextLine()) {
            return Fault(open_line, open_text, open_pos, "neuzavreta uvodzovka");
          }
          field.push_back('\n');
          pos = 0;
          continue;
        }
        field.append(line_.substr(pos, quote - pos));
        pos = quote + 1;
        if (pos < line_.size() && line_[pos] == '"') {
          field.push_back('"');
          ++pos;
          continue;
        }
        break;
      }
      fields.push_back(std::move(field));
      if (pos >= line_.size()) return {};
      if (line_[pos] != options_.separator) {
        return Fault(line_number_, line_, pos, "za uzatvaracou uvodzovkou moze byt len oddelovac alebo koniec riadku");
      }
      ++pos;
    }
  }

  std::string_view text_;
  CsvOptions options_;
  size_t next_ = 0;           // start of the next unread line in text_
  std::string_view line_;     // the current line, without its line end
  bool has_newline_ = false;  // whether a line feed ended the current line
  int64_t line_number_ = 0;
};

}  // namespace

Result<std::vector<CsvRecord>> ReadCsv(std::string_view text, const CsvOptions& options) {
  return Reader(text, options).ReadAll();
}

std::string_view SkipByteOrderMark(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

Status CheckUtf8(std::string_view text) {
  int64_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\n') {
      ++line;
      line_start = ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(text.substr(i));
    if (n == 0) {
      return Fail(fmt::format("CSV: riadok {}, stlpec {}: text nie je v kodovani UTF-8", line,
                              CountCodePoints(text.substr(line_start, i - line_start)) + 1));
    }
    i += n;
  }
  return {};
}

Result<std::vector<CsvRecord>> ReadEditedCsv(std::string_view text) {
  if (auto utf8 = CheckUtf8(text); !utf8) return std::unexpected(utf8.error());
  return ReadCsv(SkipByteOrderMark(text));
}
