/*
 * Checks the small text helpers against tables of inputs and expected results: digit tests,
 * code-point counts, signed decimal parsing with its two kinds of failure, ASCII case folding,
 * leading Unicode white space, path joining, money amounts in fixed units, and mail address
 * checks. Each table case runs under SCOPED_TRACE, so a failure names its input.
 */
#include <gtest/gtest.h>

#include "util/file.h"
#include "util/fold.h"
#include "util/money.h"
#include "util/text.h"

namespace {

TEST(Text, DigitsOnly) {
  for (const char* yes : {"0", "0123456789", "007"}) EXPECT_TRUE(IsDigits(yes)) << yes;
  // Only ASCII digits count, and the empty string is not digits; a sign, a space or a dot anywhere
  // makes the answer false.
  for (const char* no : {"", " 1", "1 ", "+1", "-1", "1.5", "١"}) EXPECT_FALSE(IsDigits(no)) << no;
}

TEST(Text, CodePointsCountEachInvalidByteAsOne) {
  struct {
    const char* text;
    size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"Ján Šťastný", 11},
      {"\xF0\x9F\x93\x9E", 1},  // one character of four bytes
      {"Ko\x9Aice", 6},         // Windows-1250 "š": a lone continuation byte
      {"\xC3", 1},              // a sequence cut short
      {"\xE2\x82", 2},          // each byte of a cut sequence
      {"\xC0\xAF", 2},          // an overlong form
      {"\xED\xA0\x80", 3},      // a surrogate
  };
  // A byte that does not begin a valid sequence is counted by itself, so a three-byte sequence cut
  // after two bytes gives 2, not 1 or 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CountCodePoints(c.text), c.want);
  }
}

TEST(Text, DecimalIntegers) {
  struct {
    const char* text;
    std::expected<int64_t, DecimalFault> want;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"+7", 7},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::unexpected(DecimalFault::kOutOfRange)},
      {"-9223372036854775809", std::unexpected(DecimalFault::kOutOfRange)},
      {"+99999999999999999999999", std::unexpected(DecimalFault::kOutOfRange)},
      {"", std::unexpected(DecimalFault::kMalformed)},
      {"+", std::unexpected(DecimalFault::kMalformed)},
      {"-", std::unexpected(DecimalFault::kMalformed)},
      {"+-1", std::unexpected(DecimalFault::kMalformed)},
      {" 1", std::unexpected(DecimalFault::kMalformed)},
      {"1 ", std::unexpected(DecimalFault::kMalformed)},
      {"1.0", std::unexpected(DecimalFault::kMalformed)},
      {"0x10", std::unexpected(DecimalFault::kMalformed)},
      {"\xD9\xA1", std::unexpected(DecimalFault::kMalformed)},  // Arabic-Indic one
  };
  // Out of range is kept apart from malformed: valid digits too large for int64, with or without a
  // sign, give kOutOfRange, while anything other than one optional sign followed by ASCII digits
  // gives kMalformed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDecimal(c.text), c.want);
  }
}

TEST(Text, AsciiCaseFolding) {
  EXPECT_TRUE(EqualFoldAscii("Basic ", "basic "));
  EXPECT_TRUE(EqualFoldAscii("CONTENT-type", "Content-Type"));
  // Strings of different lengths never match, even when one is a prefix of the other.
  EXPECT_FALSE(EqualFoldAscii("prefix", "prefi"));
  EXPECT_FALSE(EqualFoldAscii("prefix", "prefiy"));
  // Only ASCII letters fold: not "@" against "`", nor letters beyond ASCII.
  EXPECT_FALSE(EqualFoldAscii("@", "`"));
  EXPECT_FALSE(EqualFoldAscii("Č", "č"));
}

TEST(Text, LeadingWhiteSpace) {
  // The length is in bytes, not characters: the two-byte no-break space gives 2, and a lone lead
  // byte with nothing after it is not space and gives 0.
  EXPECT_EQ(LeadingSpaceLength(""), 0u);
  EXPECT_EQ(LeadingSpaceLength("\tx"), 1u);
  EXPECT_EQ(LeadingSpaceLength("\xC2\xA0x"), 2u);      // no-break space
  EXPECT_EQ(LeadingSpaceLength("\xE3\x80\x80x"), 3u);  // ideographic space
  EXPECT_EQ(LeadingSpaceLength("\xE2\x80\x8B"), 0u);   // zero width space is not White_Space
  EXPECT_EQ(LeadingSpaceLength("\xC2"), 0u);
  EXPECT_EQ(TrimSpace("\xE2\x80\x83 a b\xC2\x85\n"), "a b");
}

TEST(Text, JoinedPaths) {
  EXPECT_EQ(JoinPath("data", "kalvion.db"), "data/kalvion.db");
  // The folder is normalised lexically: "./" is dropped, "dáta/.." cancels out and the trailing
  // slash merges with the separator, leaving a relative path.
  EXPECT_EQ(JoinPath("./dáta/../účty/", "kalvion.db"), "účty/kalvion.db");
  EXPECT_EQ(JoinPath("/var/lib/kalvion", "kalvion.db"), "/var/lib/kalvion/kalvion.db");
}

TEST(Text, MoneyAmounts) {
  struct {
    const char* text;
    // Amounts are held in ten-thousandths: "12,5" is 12.5 × 10000 = 125000 and "0.0001" is 1.
    // Comma or dot separates at most four fraction digits; signs, exponents, grouping and an empty
    // side are refused.
    std::optional<int64_t> units;
  } cases[] = {
      {"12", 120000},
      {"12,5", 125000},
      {"12.50", 125000},
      {"0.0001", 1},
      {"007", 70000},
      {"922337203685477.5807", INT64_MAX},
      {"922337203685477.5808", std::nullopt},
      {"922337203685478", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1,23456", std::nullopt},
      {"12.", std::nullopt},
      {",5", std::nullopt},
      {"1.000,50", std::nullopt},
      {"1 000", std::nullopt},
      {" 1", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
  };
  // The largest amount is INT64_MAX units, 922337203685477.5807; one unit more, or a whole part of
  // 922337203685478, gives nullopt instead of wrapping.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Money> amount = ParseMoney(c.text);
    EXPECT_EQ(amount ? std::optional<int64_t>(amount->Units()) : std::nullopt, c.units);
  }
}

TEST(Text, MailAddresses) {
  for (const char* yes : {"a@b", "veduci.obchodu+kalvion@firma.sk", "jan@mail.firma-x.sk", "ján@fírma.sk"}) {
    EXPECT_TRUE(IsMailAddress(yes)) << yes;
  }
  for (const char* no : {"", "firma.sk", "@firma.sk", "jan@", "jan@@firma.sk", "jan @firma.sk", "jan@firma..sk",
                         "jan@-firma.sk", "jan@firma.sk.", ".jan@firma.sk", "j..an@firma.sk", "jan@firma.sk\r\nRCPT",
                         "<jan@firma.sk>", "jan,eva@firma.sk", "jan@firma_x.sk"}) {
    EXPECT_FALSE(IsMailAddress(no)) << no;
  }
  // A local part of 64 bytes and a domain label of 63 bytes are the largest accepted; the next two
  // checks go one byte past each limit.
  EXPECT_TRUE(IsMailAddress(std::string(64, 'a') + "@" + std::string(63, 'b') + ".sk"));
  EXPECT_FALSE(IsMailAddress(std::string(65, 'a') + "@firma.sk"));
  EXPECT_FALSE(IsMailAddress("a@" + std::string(64, 'b') + ".sk"));
}

}  // namespace
