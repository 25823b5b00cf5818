#pragma once
// The CSV reader of the system's hand-edited files (pricelists, extension
// names). Pure functions over text in memory; any thread may call.
//
// The rules, with the default options:
// - records end at a line feed; a carriage return right before it, or at the
//   very end of the text, is dropped, so CR LF files read the same;
// - a line whose very first byte is the comment character is skipped, as is an
//   empty line; neither is a record. A comment character after leading blanks
//   starts an ordinary field;
// - fields are separated by the separator; records may have any number of
//   fields (a line of blanks is one empty field);
// - leading white space (Unicode White_Space) of every field is dropped, also
//   before an opening double quote; trailing white space is kept;
// - a field that begins with a double quote runs to the next lone double quote,
//   may hold separators and line breaks (a CR LF inside reads as LF), and "" in
//   it stands for one double quote. After the closing quote only a separator or
//   the end of the line may follow;
// - a double quote inside an unquoted field, anything else after a closing
//   quote, or a quote that is never closed is an error, and the whole text is
//   rejected. The error reads "CSV: riadok L, stlpec C: <reason>" with L the
//   line (from 1) and C the character (CountCodePoints, from 1) where the
//   fault is; for an unclosed quote that is the opening quote.
// Bytes are not checked for valid UTF-8; they pass through unchanged.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

struct CsvOptions {
  char separator = ';';
  char comment = '#';  // '\0': no comment lines
  bool trim_leading_space = true;
};

struct CsvRecord {
  int64_t line = 0;                 // the line the record starts on, from 1
  std::vector<std::string> fields;  // at least one
};

// All records of `text`, in order, or the first syntax error.
Result<std::vector<CsvRecord>> ReadCsv(std::string_view text, const CsvOptions& options = {});

// `text` without a UTF-8 byte-order mark at its start (spreadsheets write
// one); a mark anywhere else stays.
std::string_view SkipByteOrderMark(std::string_view text);

// Whether `text` is all valid UTF-8; else the place of the first fault as
// "CSV: riadok L, stlpec C: text nie je v kodovani UTF-8", counted as the
// reader counts.
Status CheckUtf8(std::string_view text);

// The records of a hand-edited file of the system (the names file and the
// files beside it) with the default options: CheckUtf8 first, so that text in
// another encoding is refused rather than shown as U+FFFD and saved so, then a
// byte-order mark at the start skipped, then ReadCsv. Errors are theirs.
Result<std::vector<CsvRecord>> ReadEditedCsv(std::string_view text);
