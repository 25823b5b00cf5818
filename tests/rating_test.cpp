/*
 * Checks how calls are rated: numbers brought to national form, the first matching rule found by
 * an index that must agree with a plain scan, charging steps, rounding, reading pricelist CSV and
 * its numbers, loading files, the shipped sample, and choosing a pricelist and operator by trunk.
 * ExampleRater and MakeRule build small rule sets, and LinearFind and Prefixes read a Rater back
 * through Rules().
 */
#include "rating/rating.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/call.h"
#include "main/config_file.h"
#include "test_support.h"
#include "util/file.h"

namespace {

// The operator comes last here and defaults to empty, while Rule takes it third.
Rule MakeRule(std::string prefix, std::string name, double per_min, double fee, int64_t first, int64_t next,
              std::string op = "") {
  return Rule{std::move(prefix), std::move(name), std::move(op), per_min, fee, first, next};
}

// The worked example: international, mobile and other national numbers.
Rater ExampleRater() {
  return Rater("vzor", {
                           MakeRule("0", "Ostatné SK", 0.05, 0, 60, 60),
                           MakeRule("09", "Mobil", 0.12, 0.02, 60, 30, "Telekom"),
                           MakeRule("00", "Zahraničie", 0.50, 0.05, 1, 1),
                       });
}

// What Rater::find must agree with: the first rule in order whose prefix begins
// the number.
const Rule* LinearFind(const Rater& rater, std::string_view number) {
  // Rules() is read in the order the Rater keeps them, which is not always the order given, as the
  // tests below show.
  for (const auto& rule : rater.Rules()) {
    if (number.starts_with(rule.Prefix)) return &rule;
  }
  return nullptr;
}

std::vector<std::string> Prefixes(const Rater& rater) {
  std::vector<std::string> out;
  for (const auto& rule : rater.Rules()) out.push_back(rule.Prefix);
  return out;
}

}  // namespace

// 30 s on a mobile is charged as the whole first minute: 0.12 plus the 0.02 fee, 0.14. 00421 alone
// meets the 00 rule: 10 one-second steps at 0.5/60 plus 0.05, rounded to 0.1333. 4212345678
// becomes 02345678 and takes the 0 rule's first minute at 0.05.
TEST(Rater, WorkedExampleAndNationalForm) {
  Rater rater = ExampleRater();
  const Rating mobile95{"Mobil", "Telekom", 0.26};
  struct {
    const char* dst;
    int64_t billsec;
    Rating want;
  } cases[] = {
      {"+421903123456", 95, mobile95},
      {"421903123456", 95, mobile95},
      {"00421903123456", 95, mobile95},
      {"0903123456", 95, mobile95},
      {"+421903123456", 30, {"Mobil", "Telekom", 0.14}},
      {"00421", 10, {"Zahraničie", "", 0.1333}},         // stays 00421: an international number
      {"421123456", 60, {"Neznáma destinácia", "", 0}},  // 9 characters: unchanged
      {"4212345678", 60, {"Ostatné SK", "", 0.05}},      // becomes 02345678
      {"+", 60, {"Neznáma destinácia", "", 0}},
      {"", 60, {"Neznáma destinácia", "", 0}},
      {"0903123456", 0, {}},
      {"0903123456", -5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dst << " " << c.billsec);
    EXPECT_EQ(rater.Rate(c.dst, c.billsec), c.want);
  }
  // An empty Rater gives an empty Rating, not the unknown destination.
  EXPECT_EQ(Rater().Rate("0903123456", 60), Rating{});
}

// A leading + is dropped once, +421 or 00421 followed by more digits becomes 0, and + before
// another country's digits becomes 00; 421 becomes 0 in the 10-character case, not with 9, and
// +421, +4219 and spaced or hyphenated forms only lose the +.
TEST(Rater, NationalForm) {
  struct {
    const char* dst;
    const char* want;
  } cases[] = {
      {"+421903123456", "0903123456"},
      {"00421903123456", "0903123456"},
      {"+00421903", "0903"},
      {"00421", "00421"},
      {"004211", "01"},
      {"421123456", "421123456"},
      {"4212345678", "02345678"},
      {"+", ""},
      {"++421903123456", "+421903123456"},
      {"0042", "0042"},
      // "+" with another country's code: the international form.
      {"+420603123456", "00420603123456"},
      {"+436641234567", "00436641234567"},
      {"+18095551234", "0018095551234"},
      {"+1", "001"},
      {"+421", "421"},
      {"+4219", "4219"},
      {"+0903123456", "0903123456"},
      {"+43 664 1234567", "43 664 1234567"},
      {"+43-664", "43-664"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    EXPECT_EQ(nationalForm(c.dst), c.want);
  }
}

// The empty prefix matches every number, even + whose national form is empty, and is kept after 02
// although given first, so the longer prefix wins where both match.
TEST(Rater, EmptyPrefixCoversEveryNumberAndSortsLast) {
  Rater rater("x", {MakeRule("", "Všetko", 0.6, 0, 1, 1), MakeRule("02", "Bratislava", 0.6, 0, 1, 1)});
  EXPECT_EQ(Prefixes(rater), (std::vector<std::string>{"02", ""}));
  EXPECT_EQ(rater.Rate("+", 10).dst_name, "Všetko");
  EXPECT_EQ(rater.Rate("0212345", 10).dst_name, "Bratislava");
  EXPECT_EQ(rater.Rate("0312345", 10).dst_name, "Všetko");
}

// 60/30 on 95 s gives 60 plus two 30 s steps, 120; 0/60 on 61 s two whole minutes; 60/0 on 600 s
// only 60; zero or negative intervals charge nothing. The last case charges 1 plus one step of
// INT64_MAX, 2^63 seconds, past the int64 range.
TEST(Rater, ChargingSteps) {
  // 60 per minute makes the price the charged seconds plus the fee.
  struct {
    int64_t first, next, billsec;
    double want;
  } cases[] = {
      {60, 30, 95, 120}, {60, 30, 30, 60},   {60, 30, 60, 60},
      {60, 30, 61, 90},  {0, 60, 61, 120},   {60, 0, 600, 60},
      {0, 0, 100, 0},    {-1, -1, 100, 0},   {0, 1, 1, 1},
      {1, 1, 61, 61},    {60, 60, 121, 180}, {1, INT64_MAX, INT64_MAX, 9223372036854775808.0},  // past the int64 range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "/" << c.next << " " << c.billsec);
    Rater rater("x", {MakeRule("0", "N", 60, 0.5, c.first, c.next)});
    // The 0.5 fee is expected on top in every case, even where no seconds are charged.
    EXPECT_DOUBLE_EQ(rater.Rate("0", c.billsec).cost, c.want + 0.5);
  }
}

// 0.0999 times 61/60 is 0.101565, rounded to 0.1016; 0.0003/60 is 0.000005, rounded to 0; 0.006/60
// is 0.0001. EXPECT_EQ compares exactly, so the rounded double must equal the literal.
TEST(Rater, RoundsToFourPlaces) {
  struct {
    double per_min;
    int64_t billsec;
    double want;
  } cases[] = {{0.0999, 61, 0.1016}, {0.0003, 1, 0}, {0.006, 1, 0.0001}, {0.0000599, 60, 0.0001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.per_min);
    Rater rater("x", {MakeRule("0", "N", c.per_min, 0, 1, 1)});
    EXPECT_EQ(rater.Rate("0", c.billsec).cost, c.want);
  }
}

// Equal prefixes keep file order, and 09 goes before 0: 0903 takes B, the first 09 rule, and 0203
// takes A, the first 0 rule.
TEST(Rater, SamePrefixFirstInFileWins) {
  Rater rater("x", {MakeRule("0", "A", 1, 0, 1, 1), MakeRule("09", "B", 1, 0, 1, 1), MakeRule("0", "C", 1, 0, 1, 1),
                    MakeRule("09", "D", 1, 0, 1, 1)});
  EXPECT_EQ(rater.Rate("0903", 1).dst_name, "B");
  EXPECT_EQ(rater.Rate("0203", 1).dst_name, "A");
}

TEST(Rater, IndexedLookupAgreesWithScanningTheRules) {
  std::mt19937 rng(7);
  auto digits = [&](size_t n) {  // digits and other bytes take different paths in the index
    std::string s;
    // Only 0, 1, 9, * and #, so no number starts with + or 421 and its national form is the number
    // itself, letting LinearFind scan the raw string.
    for (size_t i = 0; i < n; ++i) s.push_back("019*#"[rng() % 5]);
    return s;
  };
  std::vector<Rule> rules;
  // Prefixes of 0 to 6 characters, so empty and repeated prefixes occur among the 500 rules.
  for (int i = 0; i < 500; ++i) rules.push_back(MakeRule(digits(rng() % 7), "r" + std::to_string(i), 1, 0, 1, 1));
  Rater rater("x", rules);
  for (int i = 0; i < 5000; ++i) {
    std::string number = digits(rng() % 9);
    const Rule* want = LinearFind(rater, number);
    SCOPED_TRACE(number);
    EXPECT_EQ(rater.Rate(number, 1).dst_name, want ? want->Name : "Neznáma destinácia");
  }
}

// Skipped: # lines, header lines whose first field is prefix in any case even after leading
// spaces, blank lines and rows under seven fields. Fields are trimmed, extra ones ignored, CRLF
// taken, numbers take comma or point, a + or an exponent.
TEST(Pricelist, ReadsRulesSkippingHeadersCommentsAndShortRows) {
  std::string text =
      "# Slovensko, tarify od marca\n"
      "prefix;destinácia;operátor;cena/min;poplatok;1. interval;ďalší interval\r\n"
      "02;Bratislava;;0,03;0;60;60\r\n"
      "\n"
      "  09 ;  Mobilné siete ; O2 ;0,12; 0 ; 60 ;1;navyše\n"
      "PREFIX;x;x;x;x;x;x\n"
      "00;Zahraničie;;0,50;0,05;1;1\n"
      "  Prefix;x;x;x;x;x;x\n"
      "0;Ostatné SK;;0.05;0;+60;60\n"
      "poznámka;bez čísel\n"
      ";Všetko;;1e-1;0;-1;0\n";
  auto rater = parsePricelist("pricelists/sk_vzor.csv", text);
  ASSERT_TRUE(rater) << rater.error().message;
  EXPECT_EQ(rater->Name(), "sk_vzor");
  // Three header lines and two skipped rows leave five rules, here in file order.
  ASSERT_EQ(Prefixes(*rater), (std::vector<std::string>{"02", "09", "00", "0", ""}));
  EXPECT_EQ(rater->Rules()[1], MakeRule("09", "Mobilné siete", 0.12, 0, 60, 1, "O2"));
  EXPECT_EQ(rater->Rules()[3], MakeRule("0", "Ostatné SK", 0.05, 0, 60, 60));
  EXPECT_EQ(rater->Rules()[4], MakeRule("", "Všetko", 0.1, 0, -1, 0));
}

// Record numbers count data rows, short ones included, but not comments or blank lines, so the
// 60.0 row is record 3; prefix with a trailing space is no header, and thousands separators, empty
// fields, hex and non-integer intervals are refused.
TEST(Pricelist, BadRowsNameTheirRecordNumber) {
  struct {
    const char* text;
    int record;
  } cases[] = {
      {"# a\n# b\n02;B;;0,03;0;60;60\nkratky;riadok\n09;M;;0,12;0;60.0;1\n", 3},  // interval 60.0
      {"prefix ;d;o;cena;poplatok;i1;i2\n", 1},
      {"02;B;;1.234,5;0;60;60\n", 1},
      {"02;B;;0,03;;60;60\n", 1},
      {"02;B;;0,03;0;60;\n", 1},
      {"\n02;B;;0,03;0;60;60\n\n#\n02;B;;0,03;0x1;60;60\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rater = parsePricelist("x/Cennik.csv", c.text);
    ASSERT_FALSE(rater);
    EXPECT_EQ(rater.error().message, "cennik x/Cennik.csv: chybny riadok " + std::to_string(c.record));
  }
}

// The UTF-8 byte order mark is dropped both before a header and before a data row.
TEST(Pricelist, ByteOrderMarkAtTheStartIsSkipped) {
  for (std::string_view text : {"\xEF\xBB\xBFprefix;d;o;cena;poplatok;i1;i2\n02;B;;0,03;0;60;60\n",
                                "\xEF\xBB\xBF"
                                "02;B;;0,03;0;60;60\n"}) {
    auto rater = parsePricelist("Cennik.csv", text);
    ASSERT_TRUE(rater) << rater.error().message;
    EXPECT_EQ(Prefixes(*rater), (std::vector<std::string>{"02"}));
  }
}

// A CSV syntax error keeps its own row and column message, with no pricelist wrapper.
TEST(Pricelist, CsvErrorIsReturnedAsItStands) {
  auto rater = parsePricelist("c.csv", "02;B;;0,03;0;60;60\n09;\"M\"x;;0,12;0;60;1\n");
  ASSERT_FALSE(rater);
  EXPECT_EQ(rater.error().message,
            "CSV: riadok 2, stlpec 7: za uzatvaracou uvodzovkou moze byt len oddelovac alebo koniec riadku");
}

// Only a lower-case .csv is cut, once, from what follows the last / or \; .csv alone and a
// trailing slash give an empty name, and empty text gives no rules.
TEST(Pricelist, NameIsTheBaseNameLessLowerCaseCsv) {
  struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"pricelists/sk_vzor.csv", "sk_vzor"},
      {"cennik.csv", "cennik"},
      {"Cennik.CSV", "Cennik.CSV"},
      {"C:\\cenniky\\OPER.CSV", "OPER.CSV"},
      {"a\\b/c.csv.csv", "c.csv"},
      {".csv", ""},
      {"dir/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto rater = parsePricelist(c.path, "");
    ASSERT_TRUE(rater);
    EXPECT_EQ(rater->Name(), c.want);
    EXPECT_TRUE(rater->Rules().empty());
  }
  EXPECT_EQ(filepathBase("bez_oddelovaca"), "bez_oddelovaca");
}

// Accepted: surrounding spaces, a sign, comma or point, exponents, a bare point at either end,
// leading zeros. Refused: empty text, group separators, inner spaces, inf, nan, hex, incomplete
// exponents, a lone point, two signs, too large a value, underscores.
TEST(ParseNum, DecimalCommaOrPointAndNothingElse) {
  struct {
    const char* text;
    double want;
  } good[] = {{"0,12", 0.12},   {" 0.12 ", 0.12}, {"\t-0,5", -0.5}, {"+1", 1}, {"1e3", 1000},
              {"1,5E-1", 0.15}, {".5", 0.5},      {"5.", 5},        {"007", 7}};
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    auto n = parseNum(c.text);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_DOUBLE_EQ(*n, c.want);
  }
  for (const char* bad : {"", " ", "1.234,5", "1,2,3", "12abc", "1 2", "inf", "nan", "0x10", "1e", "e5", ".", "+-1",
                          "--1", "1e999", "1_000"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseNum(bad));
  }
}

TEST(Pricelist, LoadsTheFileOrReturnsItsReadError) {
  TempDir dir;
  std::string path = dir.path() + "/Cennik.CSV";
  ASSERT_TRUE(WriteFile(path, "02;Bratislava;;0,03;0;60;60\n", 0644));
  auto rater = LoadPricelist(path);
  ASSERT_TRUE(rater) << rater.error().message;
  EXPECT_EQ(rater->Name(), "Cennik.CSV");
  EXPECT_EQ(rater->Rules().size(), 1u);

  auto missing = LoadPricelist(dir.path() + "/nie.csv");
  ASSERT_FALSE(missing);
  // A missing file's error is ReadFile's own message, unchanged.
  EXPECT_EQ(missing.error().message, ReadFile(dir.path() + "/nie.csv").error().message);

  // A FIFO or a device is no pricelist: refused at once instead of waiting
  // for a writer.
  std::optional<Result<Rater>> from_fifo;
  // True only when the load returned within two seconds by itself; otherwise the helper unblocked
  // it by opening the FIFO for writing.
  EXPECT_TRUE(ReturnsOnAFifoWithoutAWriter(dir.path() + "/fifo.csv",
                                           [&] { from_fifo = LoadPricelist(dir.path() + "/fifo.csv"); }));
  ASSERT_TRUE(from_fifo && !*from_fifo);
  EXPECT_EQ(from_fifo->error().message, dir.path() + "/fifo.csv: nie je obycajny subor");
  auto device = LoadPricelist("/dev/zero");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message, "/dev/zero: nie je obycajny subor");

  auto sample = LoadPricelist(KALVION_SOURCE_DIR "/pricelists/sk_vzor.csv");
  ASSERT_TRUE(sample) << sample.error().message;
  EXPECT_EQ(sample->Name(), "sk_vzor");
  EXPECT_FALSE(sample->Rules().empty());
}

// Each case checks the sample's name and cost for 60 s across mobiles in national and + forms,
// free emergency and help lines, premium and directory numbers, +1 codes, satellite networks and a
// catch-all abroad.
TEST(Pricelist, SampleCoversMobilesServiceNumbersAndCostlyForeignAreas) {
  auto sample = LoadPricelist(KALVION_SOURCE_DIR "/pricelists/sk_vzor.csv");
  ASSERT_TRUE(sample) << sample.error().message;
  const Rater& rater = *sample;
  struct {
    const char* dst;
    const char* name;
    double cost;  // for 60 answered seconds
  } cases[] = {
      {"0903123456", "Mobilné siete SR", 0.09},
      {"+421944123456", "Mobilné siete SR", 0.09},
      {"0951123456", "Mobilné siete SR", 0.09},
      {"0900123456", "Audiotex (prémiové číslo)", 1.2},
      {"112", "Tiesňová linka 112", 0},
      {"159", "Mestská polícia 159", 0},
      {"116111", "Linky pomoci 116xxx", 0},
      {"116000", "Linky pomoci 116xxx", 0},
      {"1181", "Informácie o telefónnych číslach 1181", 0.6},
      {"0012125551234", "USA a Kanada", 0.22},
      {"+12125551234", "USA a Kanada", 0.22},
      {"0018765551234", "Karibik – Jamajka", 0.8},
      {"+18095551234", "Karibik – Dominikánska republika", 0.8},
      {"0012685551234", "Karibik – Antigua a Barbuda", 0.8},
      {"0014415551234", "Bermudy", 0.8},
      {"00870123456789", "Satelitná sieť Inmarsat", 6},
      {"+881612345678", "Satelitné siete (Iridium, Globalstar)", 6},
      {"00882161234567", "Medzinárodné siete (882)", 6},
      {"00883123456789", "Medzinárodné siete (883)", 6},
      {"+436641234567", "Rakúsko", 0.18},
      {"+4915112345678", "Nemecko", 0.16},
      {"+38591234567", "Zahraničie – ostatné", 0.95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    Rating got = rater.Rate(c.dst, 60);
    EXPECT_EQ(got.dst_name, c.name);
    EXPECT_DOUBLE_EQ(got.cost, c.cost);
  }
  // Numbers move between mobile networks, so no mobile rule names an operator.
  for (const Rule& rule : rater.Rules()) {
    // 0900 is the premium rule and is left out of the check.
    if (rule.Prefix.starts_with("09") && rule.Prefix != "0900") {
      EXPECT_EQ(rule.Operator, "") << rule.Prefix;
    }
  }
  // The prices stay marked as examples.
  auto text = ReadFile(KALVION_SOURCE_DIR "/pricelists/sk_vzor.csv");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Ceny sú LEN PRÍKLADY"), std::string::npos);
}

namespace {

Call OutCall(std::string trunk, std::string dst, int64_t billsec) {
  Call call;
  call.Trunk = std::move(trunk);
  call.Dst = std::move(dst);
  call.BillSec = billsec;
  return call;
}

}  // namespace

// Empty and unknown trunks use the default; T-op keeps its rules but names Orange even for zero
// seconds and unknown numbers; T-def gets the default; T-own takes its file's rules and operator
// with no fallback; T-both takes its file under its own operator.
TEST(TrunkRating, ChoosesPricelistAndOperatorByTrunk) {
  TempDir dir;
  std::string trunk_list = dir.path() + "/linka.csv";
  ASSERT_TRUE(WriteFile(trunk_list, "09;Mobil linky;Op linky;0,6;0;1;1\n", 0644));
  Config cfg = defaultConfig();
  cfg.Pricelist = dir.path() + "/chyba.csv";  // never read: the default comes from the caller
  cfg.Trunks = std::map<std::string, TrunkConfig>{
      {"T-op", {"Orange", ""}},
      {"T-def", {"", cfg.Pricelist}},
      {"T-own", {"", trunk_list}},
      {"T-both", {"Moja", trunk_list}},
  };
  auto def = std::make_shared<const Rater>(ExampleRater());
  auto rating = NewTrunkRating(cfg.Trunks, cfg.Pricelist, def);
  ASSERT_TRUE(rating) << rating.error().message;

  struct {
    const char* trunk;
    const char* dst;
    int64_t billsec;
    Rating want;
  } cases[] = {
      {"", "0903123456", 95, {"Mobil", "Telekom", 0.26}},
      {"T-neznama", "0903123456", 95, {"Mobil", "Telekom", 0.26}},
      {"T-op", "0903123456", 95, {"Mobil", "Orange", 0.26}},
      {"T-op", "0903123456", 0, {"", "Orange", 0}},
      {"T-op", "123", 10, {"Neznáma destinácia", "Orange", 0}},
      {"T-def", "0903123456", 95, {"Mobil", "Telekom", 0.26}},
      {"T-own", "0903123456", 10, {"Mobil linky", "Op linky", 0.1}},
      {"T-own", "0212345", 10, {"Neznáma destinácia", "", 0}},
      {"T-both", "0903123456", 10, {"Mobil linky", "Moja", 0.1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.trunk << " " << c.dst << " " << c.billsec);
    // At 0.6 per minute with 1/1 steps, 10 s on T-own costs 0.1.
    EXPECT_EQ(rating->Rate(OutCall(c.trunk, c.dst, c.billsec)), c.want);
  }
}

// Whether the default is an empty Rater or a null pointer, the priced trunk still rates by its own
// file and any other trunk gets an empty Rating; with no trunks at all every call takes the
// default.
TEST(TrunkRating, EmptyDefaultPricelistWithAPricedTrunk) {
  TempDir dir;
  std::string trunk_list = dir.path() + "/linka.csv";
  ASSERT_TRUE(WriteFile(trunk_list, "0;Národné;;0,6;0;1;1\n", 0644));
  Config cfg = defaultConfig();
  cfg.Trunks = std::map<std::string, TrunkConfig>{{"T1", {"", trunk_list}}};
  for (auto def : {std::make_shared<const Rater>(), std::shared_ptr<const Rater>()}) {
    auto rating = NewTrunkRating(cfg.Trunks, cfg.Pricelist, def);
    ASSERT_TRUE(rating) << rating.error().message;
    EXPECT_EQ(rating->Rate(OutCall("T1", "0212345", 10)), (Rating{"Národné", "", 0.1}));
    EXPECT_EQ(rating->Rate(OutCall("T2", "0212345", 10)), Rating{});
  }
  cfg.Trunks.reset();
  auto none = NewTrunkRating(cfg.Trunks, cfg.Pricelist, std::make_shared<const Rater>(ExampleRater()));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Rate(OutCall("T1", "0903123456", 95)).cost, 0.26);
}

// The message puts linka and the trunk, then cennik and the path, before the parse error, which
// names the path itself, so it appears twice; the comment is not counted, so the bad row is record
// 1, and a missing file wraps ReadFile's message likewise.
TEST(TrunkRating, FailingTrunkPricelistNamesTrunkAndPath) {
  TempDir dir;
  std::string bad = dir.path() + "/zly.csv";
  ASSERT_TRUE(WriteFile(bad, "# x\n09;M;;drahe;0;1;1\n", 0644));
  Config cfg = defaultConfig();
  cfg.Trunks = std::map<std::string, TrunkConfig>{{"T1", {"", bad}}};
  auto rating = NewTrunkRating(cfg.Trunks, cfg.Pricelist, std::make_shared<const Rater>());
  ASSERT_FALSE(rating);
  EXPECT_EQ(rating.error().message, "linka T1: cennik " + bad + ": cennik " + bad + ": chybny riadok 1");

  std::string missing = dir.path() + "/nie.csv";
  cfg.Trunks = std::map<std::string, TrunkConfig>{{"T2", {"Op", missing}}};
  rating = NewTrunkRating(cfg.Trunks, cfg.Pricelist, std::make_shared<const Rater>());
  ASSERT_FALSE(rating);
  EXPECT_EQ(rating.error().message, "linka T2: cennik " + missing + ": " + ReadFile(missing).error().message);
}
