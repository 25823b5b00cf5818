/*
 * Tests the departments model. This covers parsing the departments file (name, extension items,
 * budget, addresses) and the per-extension budgets file, plus mapping extensions to departments
 * and summing call and conversation totals per department. It also covers DepartmentStore, which
 * loads both files from the directory of the names file and rewrites them. Parsed and
 * ExpectRefused wrap the parser results, and a randomized test compares lookups against a plain
 * reading of the items. Store tests work in a TempDir and check that a refused or failed
 * replacement leaves the file, the current snapshot and the directory unchanged.
 */
#include "departments/departments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"
#include "util/file.h"

namespace {

namespace fs = std::filesystem;

// A parse failure is reported as a test failure, but an empty Departments is still returned so the
// calling test can go on.
Departments Parsed(std::string_view text) {
  auto departments = ParseDepartments(text);
  EXPECT_TRUE(departments.has_value()) << departments.error().message;
  return departments.value_or(Departments());
}

// Pairs an input text with the exact message its parser must return.
struct Refusal {
  const char* text;
  const char* error;
};

// Each text is refused by `parse` with exactly its error.
template <class Model>
void ExpectRefused(Result<Model> (*parse)(std::string_view), const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.text);
    auto refused = parse(c.text);
    // ASSERT_FALSE returns from ExpectRefused, so a wrongly accepted text also skips the cases
    // after it.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, c.error);
  }
}

// Sorted so the comparison does not depend on directory iteration order; used to prove no
// temporary file is left behind.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Departments, ExtensionsAndRanges) {
  // The header row is not counted (List() has four departments). A range compares numeric values,
  // so leading zeros and values past 64 bits still match. A single item matches only its exact
  // text. Spaces around items and around the dash are ignored, empty items are skipped, and
  // non-digit items such as "*97" match literally.
  const Departments departments = Parsed(
      "oddelenie;klapky;rozpocet;adresy\n"
      "Obchod;100-103,200\n"
      "Sklad;9-10, 0300 ,*97,, 0050 - 0060\n"
      "Velke;18446744073709551616-18446744073709551620,000-0\n"
      "Zlucene;400-500,410-420,450-460\n");
  struct {
    const char* ext;
    std::string_view department;
  } cases[] = {
      {"100", "Obchod"},
      {"101", "Obchod"},
      {"103", "Obchod"},
      {"0101", "Obchod"},  // the numeric value counts
      {"1001", kNoDepartment},
      {"99", kNoDepartment},
      {"104", kNoDepartment},
      {"200", "Obchod"},
      {"0200", kNoDepartment},  // a single item matches exactly
      {"9", "Sklad"},
      {"10", "Sklad"},
      {"8", kNoDepartment},
      {"11", kNoDepartment},
      {"0300", "Sklad"},
      {"300", kNoDepartment},
      {"*97", "Sklad"},
      {"55", "Sklad"},
      {"18446744073709551617", "Velke"},  // beyond 64 bits
      {"0018446744073709551620", "Velke"},
      {"18446744073709551621", kNoDepartment},
      {"1", kNoDepartment},
      {"0", "Velke"},
      {"00", "Velke"},
      {"430", "Zlucene"},  // inside the wider of two overlapping ranges
      {"455", "Zlucene"},
      {"501", kNoDepartment},
      {"", kNoDepartment},
      {"1-2", kNoDepartment},
      {"abc", kNoDepartment},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(departments.DepartmentName(c.ext), c.department);
    // DepartmentOf gives null exactly when DepartmentName gives kNoDepartment.
    EXPECT_EQ(departments.DepartmentOf(c.ext) == nullptr, c.department == kNoDepartment);
  }
  ASSERT_NE(departments.Find("Sklad"), nullptr);
  // Find is case-sensitive, and extensions keeps each item as written without its surrounding
  // spaces, with empty items dropped.
  EXPECT_EQ(departments.Find("Sklad")->extensions, (std::vector<std::string>{"9-10", "0300", "*97", "0050 - 0060"}));
  EXPECT_EQ(departments.Find("sklad"), nullptr);
  EXPECT_EQ(departments.List().size(), 4u);
}

// Members: what the store's filter gets for a name; the exact items sorted.
TEST(Departments, MembersOfADepartment) {
  const Departments departments = Parsed("Obchod;200,100-103,0050\nSklad;9-10,*97\nPrazdne;\n");
  using Set = ExtensionSet;
  // Members splits a department's items into exact items sorted as strings and ranges as low/high
  // pairs; the flag is false for a named department or an unknown name.
  EXPECT_EQ(departments.Members("Obchod"), (Set{{"0050", "200"}, {{"100", "103"}}, false}));
  EXPECT_EQ(departments.Members("Prazdne"), Set{});
  EXPECT_EQ(departments.Members("Nikto"), Set{});
  EXPECT_EQ(departments.Members("obchod"), Set{});
  // For kNoDepartment, every department's items are gathered with the flag true. Ranges come out
  // in numeric order (9-10 before 100-103), although Obchod precedes Sklad in the file.
  EXPECT_EQ(departments.Members(kNoDepartment), (Set{{"*97", "0050", "200"}, {{"9", "10"}, {"100", "103"}}, true}));
  // Even with no departments, kNoDepartment gets the flag set.
  EXPECT_EQ(Departments().Members(kNoDepartment), (Set{{}, {}, true}));
}

// Rows for every department in the file's order, "Bez oddelenia" last, empty
// ones with zeros; the extension's own totals summed into its department's.
TEST(Departments, TotalsGroupedByDepartment) {
  const Departments departments = Parsed("Sklad;9-10\nObchod;100-103,200\nPrazdne;300\n");
  std::vector<ExtSummary> calls = {
      {"101", "", 2, 1, 60, Money::FromUnits(15000)}, {"200", "", 1, 1, 30, Money::FromUnits(2500)},
      {"1001", "", 4, 3, 90, Money::FromUnits(100)},  {"", "", 1, 0, 0, Money()},
      {"10", "", 5, 5, 500, Money::FromUnits(7)},
  };
  auto conversation = [](std::string ext, int64_t conversations, int64_t missed) {
    ConversationSummary c;
    c.Ext = std::move(ext);
    c.Conversations = conversations;
    c.Missed = missed;
    return c;
  };
  std::vector<ConversationSummary> conversations = {conversation("102", 3, 1), conversation("77", 2, 2)};
  // Obchod sums 101 and 200: 2+1 and 1+1 for the counts, 60+30=90, and 15000+2500=17500 units,
  // plus conversation 102 (3, 1). Extensions 1001 and "" and conversation 77 fall to
  // kNoDepartment: 4+1=5 and 3+0=3.
  std::vector<DepartmentTotals> expected = {
      {"Sklad", 5, 5, 500, Money::FromUnits(7), 0, 0},
      {"Obchod", 3, 2, 90, Money::FromUnits(17500), 3, 1},
      {"Prazdne", 0, 0, 0, Money(), 0, 0},
      {std::string(kNoDepartment), 5, 3, 90, Money::FromUnits(100), 2, 2},
  };
  EXPECT_EQ(SummarizeByDepartment(calls, conversations, departments), expected);
  DepartmentTotals nothing;
  nothing.Dept = kNoDepartment;
  // With no input there is still one kNoDepartment row, all zeros.
  EXPECT_EQ(SummarizeByDepartment({}, {}, Departments()), std::vector<DepartmentTotals>{nothing});
}

// Whether `item` of klapky covers `ext`, read plainly: for the small numbers
// that LookupAgreesWithThePlainRule writes.
bool PlainlyCovers(const std::string& item, const std::string& ext) {
  size_t dash = item.find('-');
  if (dash == std::string::npos) return item == ext;
  // A non-numeric extension can only match a single item by exact text; ranges compare as
  // integers, so "007" is covered by "5-10".
  if (ext.find_first_not_of("0123456789") != std::string::npos) return false;
  int value = std::stoi(ext);
  return std::stoi(item.substr(0, dash)) <= value && value <= std::stoi(item.substr(dash + 1));
}

// Random small files against the plain rule: a file is accepted exactly when
// no extension is covered by two departments, and then each extension is in
// the department that covers it.
TEST(Departments, LookupAgreesWithThePlainRule) {
  // The fixed seed makes every run generate the same 300 files.
  std::mt19937 random(29);
  auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // Adds zero to two leading zeros, so numeric matching of ranges against padded text is
  // exercised.
  auto number = [&](int value) { return std::string(pick(3), '0') + std::to_string(value); };
  std::set<std::string> digit_extensions;
  // Candidates are 0 to 70 with zero to two leading zeros, covering values past the largest
  // generated bound of 59.
  for (int value = 0; value <= 70; ++value) {
    for (int zeros = 0; zeros < 3; ++zeros) digit_extensions.insert(std::string(zeros, '0') + std::to_string(value));
  }
  for (int round = 0; round < 300; ++round) {
    // One to four departments, each with zero to four items: a range, a single number, or a name
    // "x0" to "x3".
    std::vector<std::vector<std::string>> items(1 + pick(4));
    std::set<std::string> extensions = digit_extensions;
    std::string file;
    for (size_t d = 0; d < items.size(); ++d) {
      file += "D" + std::to_string(d) + ";";
      for (int n = pick(5); n > 0; --n) {
        int kind = pick(3);
        int a = pick(60), b = pick(60);
        std::string item = kind == 0   ? number(std::min(a, b)) + "-" + number(std::max(a, b))
                           : kind == 1 ? number(a)
                                       : "x" + std::to_string(pick(4));
        // Single items join the candidates, since they match only their own text.
        if (kind != 0) extensions.insert(item);
        items[d].push_back(item);
        // The trailing comma leaves an empty item, which the parser skips.
        file += item + ",";
      }
      file += "\n";
    }
    SCOPED_TRACE(file);
    auto parsed = ParseDepartments(file);
    bool overlap = false;
    for (const std::string& ext : extensions) {
      std::vector<std::string> by;
      for (size_t d = 0; d < items.size(); ++d) {
        if (std::any_of(items[d].begin(), items[d].end(),
                        [&ext](const std::string& item) { return PlainlyCovers(item, ext); })) {
          by.push_back("D" + std::to_string(d));
        }
      }
      overlap = overlap || by.size() > 1;
      // Lookups are checked only for extensions that no two departments cover. A file with any
      // overlap must fail to parse.
      if (parsed && by.size() <= 1) {
        EXPECT_EQ(parsed->DepartmentName(ext), by.empty() ? kNoDepartment : std::string_view(by.front())) << ext;
      }
    }
    EXPECT_EQ(parsed.has_value(), !overlap) << (parsed ? "" : parsed.error().message);
  }
}

TEST(Departments, DialectOfTheNamesFile) {
  // The byte-order-mark bytes precede a comment line. The header is matched regardless of case.
  // "12,50" becomes 125000 units and "1.5" becomes 15000, so one unit is 1/10000 and both decimal
  // marks are read. Addresses are split on commas and trimmed, an extra column is ignored, and a
  // line of empty fields is skipped.
  const Departments departments = Parsed(
      "\xEF\xBB\xBF# oddelenia\r\n"
      "ODDELENIE;Klapky;Rozpocet;Adresy\r\n"
      "\r\n"
      "\"Obchod; predaj\";\"100, 101\";  12,50 ;\" veduci@firma.sk , uctaren@firma.sk \";navyse\r\n"
      "Sklad;102;1.5\r\n"
      "Recepcia\r\n"
      " ; ;\r\n");
  ASSERT_EQ(departments.List().size(), 3u);
  EXPECT_EQ(departments.List()[0],
            (Department{
                "Obchod; predaj", {"100", "101"}, Money::FromUnits(125000), {"veduci@firma.sk", "uctaren@firma.sk"}}));
  EXPECT_EQ(departments.List()[1], (Department{"Sklad", {"102"}, Money::FromUnits(15000), {}}));
  EXPECT_EQ(departments.List()[2], (Department{"Recepcia", {}, std::nullopt, {}}));
  EXPECT_EQ(departments.DepartmentName("101"), "Obchod; predaj");
}

TEST(Departments, BadFileNamesTheLine) {
  // An overlap is reported on the later line and names the earlier department and its line. A
  // budget of zero, a negative budget, more than four decimals and a grouped form like "12,345.0"
  // are refused. A newline inside a quoted field is shown as \n, and CSV syntax errors pass
  // through with their own prefix.
  ExpectRefused<Departments>(
      ParseDepartments,
      {
          // The later of two lines that claim an extension, counting comments and
          // blank lines.
          {"A;100\n# B;100\n\nB;100", "riadok 4: klapky \"100\" sa prekryvaju s \"100\" z oddelenia \"A\" (riadok 1)"},
          {"A;100-103\nB;0101", "riadok 2: klapky \"0101\" sa prekryvaju s \"100-103\" z oddelenia \"A\" (riadok 1)"},
          {"A;0101\nB;100-103", "riadok 2: klapky \"100-103\" sa prekryvaju s \"0101\" z oddelenia \"A\" (riadok 1)"},
          {"A;100-110\nB;200,110-120",
           "riadok 2: klapky \"110-120\" sa prekryvaju s \"100-110\" z oddelenia \"A\" (riadok 1)"},
          {"A;1;12,345.0", "riadok 1: neplatna suma rozpoctu \"12,345.0\""},
          {"A;1;\n\nB;2;0", "riadok 3: neplatna suma rozpoctu \"0\""},
          {"A;1;-5", "riadok 1: neplatna suma rozpoctu \"-5\""},
          {"A;1;1,23456", "riadok 1: neplatna suma rozpoctu \"1,23456\""},
          {"A;10-9", "riadok 1: neplatny rozsah klapiek \"10-9\""},
          {"A;1;;sef@firma.sk, uctaren", "riadok 1: neplatna adresa \"uctaren\""},
          {"A;1;;\"a@b.sk\r\nx@y.sk\"", "riadok 1: neplatna adresa \"a@b.sk\\nx@y.sk\""},
          {"A;1\nA;2", "riadok 2: oddelenie \"A\" je v subore dvakrat"},
          {"Bez oddelenia;1", "riadok 1: nazov \"Bez oddelenia\" patri klapkam bez oddelenia"},
          {";100", "riadok 1: chyba nazov oddelenia"},
          {"A;\"10\n1\"", "riadok 1: neplatna klapka \"10\\n1\""},
          {"A;1\nB;x\"y", "CSV: riadok 2, stlpec 4: uvodzovka v poli bez uvodzoviek"},
      });
}

TEST(Departments, ExtensionBudgets) {
  // The header line is skipped; "102;" has no budget and is left out of List(), though the
  // duplicate check below still counts it.
  auto budgets = ParseExtBudgets(
      "# vlastne rozpocty klapiek\n"
      "klapka;rozpocet\n"
      "101;20\n"
      "102;\n"
      "\"103\";7,5\n");
  ASSERT_TRUE(budgets.has_value()) << budgets.error().message;
  // 20 becomes 200000 units. Lookup is by exact text, so "0101" does not find 101.
  EXPECT_EQ(budgets->BudgetOf("101"), Money::FromUnits(200000));
  EXPECT_EQ(budgets->BudgetOf("102"), std::nullopt);
  EXPECT_EQ(budgets->BudgetOf("103"), Money::FromUnits(75000));
  EXPECT_EQ(budgets->BudgetOf("0101"), std::nullopt);
  EXPECT_EQ(budgets->List().size(), 2u);

  ExpectRefused<ExtBudgets>(ParseExtBudgets,
                            {
                                {"101;20\n#\n101;30", "riadok 3: klapka \"101\" je v subore dvakrat (aj riadok 1)"},
                                {"101;\n101;30", "riadok 2: klapka \"101\" je v subore dvakrat (aj riadok 1)"},
                                {"101;2O", "riadok 1: neplatna suma rozpoctu \"2O\""},
                                {";20", "riadok 1: chyba klapka"},
                                {"a;5\n\"1;2\";5", "riadok 2: neplatna klapka \"1;2\""},
                            });
}

TEST(Departments, FilesBesideTheNamesFile) {
  TempDir dir;
  const std::string names = dir.path() + "/klapky.csv";
  // Both files sit in the names file's directory; a bare names file gives bare names.
  DepartmentFiles files = DepartmentFilesBeside(names);
  EXPECT_EQ(fs::path(files.departments), fs::path(dir.path()) / "oddelenia.csv");
  EXPECT_EQ(fs::path(files.budgets), fs::path(dir.path()) / "rozpocty.csv");
  EXPECT_EQ(DepartmentFilesBeside("klapky.csv").departments, "oddelenia.csv");

  // Missing files: nothing, and no error.
  NewDepartmentStoreResult none = NewDepartmentStore(names);
  EXPECT_TRUE(none.departments_loaded.has_value());
  EXPECT_TRUE(none.budgets_loaded.has_value());
  EXPECT_TRUE(none.store->CurrentDepartments()->empty());
  EXPECT_TRUE(none.store->CurrentBudgets()->empty());
  EXPECT_TRUE(none.store->Editable());

  // A bad file is refused whole with its path and line; the other still loads.
  ASSERT_TRUE(WriteFile(files.departments, "A;100\nB;101\nC;100-101\n", 0644).has_value());
  ASSERT_TRUE(WriteFile(files.budgets, "101;20\n", 0644).has_value());
  // Each file loads on its own. The refused departments file gives an error prefixed with its path
  // and leaves no departments, while the budgets still load.
  NewDepartmentStoreResult bad = NewDepartmentStore(names);
  ASSERT_FALSE(bad.departments_loaded.has_value());
  EXPECT_EQ(bad.departments_loaded.error().message,
            files.departments + ": riadok 3: klapky \"100-101\" sa prekryvaju s \"100\" z oddelenia \"A\" (riadok 1)");
  EXPECT_TRUE(bad.store->CurrentDepartments()->empty());
  EXPECT_EQ(bad.store->CurrentBudgets()->BudgetOf("101"), Money::FromUnits(200000));

  // No names file: nowhere to keep departments.
  NewDepartmentStoreResult nowhere = NewDepartmentStore("");
  EXPECT_FALSE(nowhere.store->Editable());
  auto refused = nowhere.store->ReplaceDepartments("A;100\n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "cesta k súborom oddelení a rozpočtov nie je nastavená (ext_names v config.json)");
}

TEST(Departments, SaveReplacesTheFileWholeOrNotAtAll) {
  TempDir dir;
  const std::string names = dir.path() + "/klapky.csv";
  const DepartmentFiles files = DepartmentFilesBeside(names);
  const std::string old_content = "Obchod;100-103\n";
  ASSERT_TRUE(WriteFile(files.departments, old_content, 0644).has_value());
  NewDepartmentStoreResult created = NewDepartmentStore(names);
  DepartmentStore& store = *created.store;
  std::shared_ptr<const Departments> before = store.CurrentDepartments();

  // Refused content: the file and the model stay, no temporary file is left.
  auto refused = store.ReplaceDepartments("Obchod;100-103\r\n# x\r\nSklad;104;1,5;\r\nServis;99-100\r\n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, files.departments +
                                         ": riadok 4: klapky \"99-100\" sa prekryvaju s \"100-103\" z oddelenia "
                                         "\"Obchod\" (riadok 1)");
  EXPECT_EQ(ReadFile(files.departments).value(), old_content);
  // Same shared_ptr, so the current model object was not swapped.
  EXPECT_EQ(store.CurrentDepartments(), before);

  // Accepted content is kept byte for byte, comments included; a snapshot
  // taken before still answers with the old departments.
  const std::string content = "# oddelenia\r\nObchod;100-103\r\nSklad;104;1,5;\r\n";
  ASSERT_TRUE(store.ReplaceDepartments(content).has_value());
  EXPECT_EQ(ReadFile(files.departments).value(), content);
  EXPECT_EQ(store.CurrentDepartments()->DepartmentName("104"), "Sklad");
  // Snapshots are separate objects; replacement installs a new one and leaves the old one
  // readable.
  EXPECT_EQ(before->DepartmentName("104"), kNoDepartment);
  // The rewritten file is owner read/write only, even though it was first written with 0644.
  EXPECT_EQ(fs::status(files.departments).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(store.ReplaceBudgets("klapka;rozpocet\n104;3\n").has_value());
  EXPECT_EQ(store.CurrentBudgets()->BudgetOf("104"), Money::FromUnits(30000));
  EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{"oddelenia.csv", "rozpocty.csv"}));

  // A file that cannot be replaced (a non-empty folder in its place): the
  // error is returned, the model stays and no temporary file is left.
  ASSERT_TRUE(RemoveFile(files.budgets).has_value());
  fs::create_directory(files.budgets);
  ASSERT_TRUE(WriteFile(files.budgets + "/x", "x", 0644).has_value());
  auto failed = store.ReplaceBudgets("104;5\n");
  ASSERT_FALSE(failed.has_value());
  // The failure message starts with the path of the file that could not be replaced.
  EXPECT_TRUE(failed.error().message.starts_with(files.budgets + ": ")) << failed.error().message;
  EXPECT_EQ(store.CurrentBudgets()->BudgetOf("104"), Money::FromUnits(30000));
  EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{"oddelenia.csv", "rozpocty.csv"}));
}

}  // namespace
