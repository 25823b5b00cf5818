/*
 * Tests ReadCsv and the TrimSpace helpers by comparing expected records and error messages. Each
 * ReadCsv test checks that the result holds records or an error. It then compares the fields,
 * reduced to string vectors by FieldsOf, and sometimes the line each record starts on. The cases
 * cover comment and blank-line skipping, leading-space trimming, quoted fields across lines,
 * syntax errors with line and column, and options that change the separator, comment mark and
 * trimming.
 */
#include "util/csv.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Fields = std::vector<std::string>;

// Keeps only the fields, so a whole record list compares in one EXPECT_EQ.
std::vector<Fields> FieldsOf(const std::vector<CsvRecord>& records) {
  std::vector<Fields> out;
  for (const auto& r : records) out.push_back(r.fields);
  return out;
}

}  // namespace

TEST(Csv, ReadsRecordsSkippingCommentsAndEmptyLines) {
  std::string text =
      "# komentar;s;poliami\n"
      "\n"
      "prefix;nazov\r\n"
      "  02 ;\t Bratislava ;;0,03\r\n"
      "\r\n"
      " #101;A\n"
      "jedno\n"
      "   \n"
      "a;\n"
      "posledny;bez konca riadku\r";
  // With default options the separator is ';' and '#' starts a comment, as the expected fields
  // show.
  auto records = ReadCsv(text);
  ASSERT_TRUE(records) << records.error().message;
  // Leading space is trimmed but trailing space stays ("02 "). A line of only spaces gives one
  // empty field, while an empty line or a bare "\r\n" is dropped. A '#' after leading space is
  // data, and a lone final '\r' still ends the last record.
  EXPECT_EQ(FieldsOf(*records), (std::vector<Fields>{
                                    {"prefix", "nazov"},
                                    {"02 ", "Bratislava ", "", "0,03"},
                                    {"#101", "A"},
                                    {"jedno"},
                                    {""},
                                    {"a", ""},
                                    {"posledny", "bez konca riadku"},
                                }));
  std::vector<int64_t> lines;
  for (const auto& r : *records) lines.push_back(r.line);
  // Lines count from 1 and include skipped comment and blank lines, so the first record, on the
  // third line, reports 3.
  EXPECT_EQ(lines, (std::vector<int64_t>{3, 4, 6, 7, 8, 9, 10}));
}

TEST(Csv, QuotedFields) {
  std::string text =
      "101;\"Sklad; dvor\"\n"
      "102;  \"Povedal \"\"ahoj\"\"\";x\n"
      "103;\"dva\r\nriadky\"\n"
      "104;\"\"\n"
      "105;\"#nie komentar\n# ani toto\"\n"
      "106;koniec\n";
  auto records = ReadCsv(text);
  ASSERT_TRUE(records) << records.error().message;
  // Inside quotes the separator and '#' are data, a doubled quote becomes one, "\r\n" is stored as
  // "\n", and spaces before the opening quote are dropped.
  EXPECT_EQ(FieldsOf(*records), (std::vector<Fields>{
                                    {"101", "Sklad; dvor"},
                                    {"102", "Povedal \"ahoj\"", "x"},
                                    {"103", "dva\nriadky"},
                                    {"104", ""},
                                    {"105", "#nie komentar\n# ani toto"},
                                    {"106", "koniec"},
                                }));
  EXPECT_EQ((*records)[5].line, 8);
}

TEST(Csv, LeadingWhiteSpaceIsUnicodeButNotByteOrderMark) {
  // Leading Unicode spaces are trimmed from both fields. The trailing one after "y" stays, and the
  // byte-order-mark bytes at the start of the second line are kept as data.
  auto records = ReadCsv("\xC2\xA0\xE2\x80\x83x;\xE3\x80\x80y\xC2\xA0\n\xEF\xBB\xBFklapka;meno\n");
  ASSERT_TRUE(records) << records.error().message;
  EXPECT_EQ(FieldsOf(*records), (std::vector<Fields>{{"x", "y\xC2\xA0"}, {"\xEF\xBB\xBFklapka", "meno"}}));
}

TEST(Csv, SyntaxErrorsRejectTheTextAndNameLineAndColumn) {
  // Columns count characters from 1, so a multi-byte UTF-8 letter counts once: in "ďaľší;ž\"" the
  // quote is character 8. An unclosed quote is reported at the opening quote. A bad character
  // after a closing quote is reported where it stands, even on a later line.
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"a;b\n101;Sk\"lad\n", "CSV: riadok 2, stlpec 7: uvodzovka v poli bez uvodzoviek"},
      {"ďaľší;ž\"\n", "CSV: riadok 1, stlpec 8: uvodzovka v poli bez uvodzoviek"},
      // Not UTF-8 (Windows-1250 "š"): a byte counts as one character, as it shows.
      {"Ko\x9Aice;a\"b\n", "CSV: riadok 1, stlpec 9: uvodzovka v poli bez uvodzoviek"},
      {"101;\"Sklad\" ;x\n",
       "CSV: riadok 1, stlpec 12: za uzatvaracou uvodzovkou moze byt len oddelovac alebo koniec riadku"},
      {"101;\"a\"b\n", "CSV: riadok 1, stlpec 8: za uzatvaracou uvodzovkou moze byt len oddelovac alebo koniec riadku"},
      {"1;2\n3;  \"otvorena\nx;y\n", "CSV: riadok 2, stlpec 5: neuzavreta uvodzovka"},
      {"1;\"a\n\"b;c\n",
       "CSV: riadok 2, stlpec 2: za uzatvaracou uvodzovkou moze byt len oddelovac alebo koniec riadku"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto records = ReadCsv(c.text);
    // A syntax error yields only the error, with no records.
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().message, c.want);
  }
}

TEST(Csv, OptionsTurnOffCommentsAndTrimming) {
  CsvOptions options;
  options.separator = ',';
  // A zero comment character turns comment detection off, so "#a" is an ordinary field.
  options.comment = '\0';
  options.trim_leading_space = false;
  auto records = ReadCsv("#a, b;c\n", options);
  ASSERT_TRUE(records) << records.error().message;
  // With ',' as separator, ';' is plain data, and without trimming the leading space of " b;c"
  // stays.
  EXPECT_EQ(FieldsOf(*records), (std::vector<Fields>{{"#a", " b;c"}}));
}

TEST(Csv, TrimSpace) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  101  ", "101"},
      {"\xC2\xA0Sklad\xE2\x80\xAF", "Sklad"},
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"a b", "a b"},
      {"ž\xC2\x85", "ž"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // TrimSpace strips ASCII and multi-byte Unicode space from both ends but keeps inner spaces
    // and leading byte-order-mark bytes; an empty input stays empty.
    EXPECT_EQ(TrimSpace(c.text), c.want);
  }
  // TrimLeftSpace trims only the front.
  EXPECT_EQ(TrimLeftSpace("  a  "), "a  ");
}
