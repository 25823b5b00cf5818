/*
 * Exercises the extension-name list end to end: an ExtNames map with name and label lookups, row
 * normalization that trims, validates and sorts edited rows, saving to a header-led CSV through a
 * temporary file, loading with CSV and UTF-8 checks, and ExtNameStore, which normalizes, saves and
 * only then installs the new map. Failure tests check that a rejected list or a failed write
 * changes neither the file nor the names in memory. Round-trip tests feed normalized rows through
 * SaveExtNames and LoadExtNames and expect the same map, and thread tests check that readers never
 * see a half-replaced map and that concurrent saves end with the file and the memory in agreement.
 */
#include "extnames/extnames.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "extnames/header_word.h"
#include "test_support.h"
#include "util/file.h"

// Lets gtest print a row as "ext;name" in failure messages instead of raw bytes.
void PrintTo(const ExtNameRow& row, std::ostream* out) { *out << row.Ext << ";" << row.Name; }

namespace {

namespace fs = std::filesystem;

// The exact header that SaveExtNames writes before any row, ending with the column-title line;
// saved files are compared to it byte for byte.
constexpr std::string_view kSavedHeader =
    "# Kalvion - mená ku klapkám\n"
    "# Formát: klapka;meno    (oddeľovač bodkočiarka, riadky s # sú komentáre)\n"
    "# Meno sa zobrazí v prehľade hovorov, v rozúčtovaní aj v exporte do Excelu.\n"
    "# Súbor sa dá upraviť aj vo web rozhraní - záložka \"Klapky\".\n"
    "# Klapky bez mena zostávajú v súbore ako pripomienka, že meno chýba.\n"
    "klapka;meno\n";

// Used to build lengths in characters from multibyte pieces, so a byte limit and a character limit
// can be told apart.
std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Goes through Set, so a pair with an empty name ends up absent, as it would in any other use of
// Set.
ExtNames Names(const std::map<std::string, std::string>& pairs) {
  ExtNames names;
  for (const auto& [ext, name] : pairs) names.Set(ext, name);
  return names;
}

// Copies into an ordered std::map, so maps compare regardless of the iteration order of ExtNames.
std::map<std::string, std::string> Pairs(const ExtNames& names) { return {names.begin(), names.end()}; }

// Files left in `dir` whose names look like the writer's temporary files.
std::vector<std::string> TempFilesIn(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // ".klapky-" is the prefix of the writer's temporary files; any match left behind means a save
    // did not clean up.
    if (name.starts_with(".klapky-")) found.push_back(name);
  }
  return found;
}

TEST(ExtNames, NameAndLabel) {
  ExtNames names = Names({{"101", "Sklad"}, {"102", ""}});
  // "102" has an empty name, so Set does not store it and only one entry counts.
  EXPECT_EQ(names.size(), 1u);
  struct {
    const char* ext;
    const char* name;
    const char* label;
  } cases[] = {
      {"101", "Sklad", "101 \xE2\x80\x93 Sklad"},
      {"102", "", "102"},
      {"999", "", "999"},
      {"", "", ""},
  };
  // An unknown or empty extension yields an empty name, and its label is the extension alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(names.Name(c.ext), c.name);
    EXPECT_EQ(names.Label(c.ext), c.label);
  }
  // Setting an empty name erases an existing entry.
  names.Set("101", "");
  EXPECT_TRUE(names.empty());
}

TEST(ExtNames, HeaderWordFoldsCase) {
  for (std::string_view word : {"klapka", "KLAPKA", "Klapka", "\xE2\x84\xAAlapka",
                                "klap\xE2\x84\xAA"
                                "a"}) {
    EXPECT_TRUE(IsHeaderExt(word)) << word;
  }
  // A prefix, a longer word, a leading space or a leading byte-order mark are not the header word;
  // the comparison is exact apart from case.
  for (std::string_view word : {"klapk", "klapkaa", " klapka", "\xEF\xBB\xBFklapka", ""}) {
    EXPECT_FALSE(IsHeaderExt(word)) << word;
  }
}

// Read from the list: strings of digits only come first, shorter before longer and same-length
// ones byte by byte (so "99" precedes "007"); all others follow in plain byte order, so "*97" <
// "A1" < "a1".
TEST(ExtNames, ExtLessOrder) {
  const std::vector<std::string> sorted = {"9",    "10",  "99", "007",      "100", "101",
                                           "1000", "*97", "A1", "Recepcia", "a1",  "a1b"};
  for (size_t i = 0; i < sorted.size(); ++i) {
    for (size_t j = 0; j < sorted.size(); ++j) {
      // Testing every pair, including i == j, checks that the order is strict and total over this
      // list.
      EXPECT_EQ(extLess(sorted[i], sorted[j]), i < j) << sorted[i] << " vs " << sorted[j];
    }
  }
}

TEST(ExtNames, NormalizeTrimsDropsAndSorts) {
  // Rows with a blank extension are dropped; "10" has no name, so it stays in rows but not in
  // names; inner whitespace such as the tab is kept.
  auto clean = normalizeExtNameRows({{"Recepcia", "Vrátnica"},
                                     {" 100 ", "  Sklad  "},
                                     {"   ", "bez klapky"},
                                     {"", "tiež bez klapky"},
                                     {"10", ""},
                                     {"A1", "x"},
                                     {"a1", "y"},
                                     {"9", "Šéf\tkancelária"},
                                     {"1#", "mriežka vnútri"}});
  ASSERT_TRUE(clean.has_value()) << clean.error().message;
  const std::vector<ExtNameRow> want = {
      {"9", "Šéf\tkancelária"}, {"10", ""}, {"100", "Sklad"}, {"1#", "mriežka vnútri"}, {"A1", "x"},
      {"Recepcia", "Vrátnica"}, {"a1", "y"}};
  // The rows come back trimmed and sorted by extLess, with "1#" placed after "100" and before
  // "A1".
  EXPECT_EQ(clean->rows, want);
  EXPECT_EQ(Pairs(clean->names), (std::map<std::string, std::string>{{"9", "Šéf\tkancelária"},
                                                                     {"1#", "mriežka vnútri"},
                                                                     {"100", "Sklad"},
                                                                     {"A1", "x"},
                                                                     {"Recepcia", "Vrátnica"},
                                                                     {"a1", "y"}}));

  // An empty list is valid and gives empty rows and an empty map.
  auto empty = normalizeExtNameRows({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_TRUE(empty->names.empty());
}

TEST(ExtNames, NormalizeLimitsAndMessages) {
  // 60 two-byte characters fit, so the name limit counts characters, not bytes, and applies after
  // trimming.
  const std::string name60 = Repeat("á", 60);  // 120 bytes
  const std::string ext32 = Repeat("7", 32);
  struct {
    std::vector<ExtNameRow> rows;
    // Messages quote the extension with quotes, newlines and carriage returns escaped by a
    // backslash.
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{{"101", name60}}, nullptr},
      {{{"101", name60 + "a"}}, "meno klapky 101 je dlhšie ako 60 znakov"},
      {{{" 101 ", " " + name60 + "é "}}, "meno klapky 101 je dlhšie ako 60 znakov"},
      {{{ext32, "A"}}, nullptr},
      {{{ext32 + "7", "A"}}, "neplatná klapka \"777777777777777777777777777777777\""},
      {{{Repeat("é", 17), "A"}}, "neplatná klapka \"ééééééééééééééééé\""},
      {{{"1;2", "A"}}, "neplatná klapka \"1;2\""},
      {{{"1\"2", "A"}}, "neplatná klapka \"1\\\"2\""},
      {{{"1\n2", "A"}}, "neplatná klapka \"1\\n2\""},
      {{{"1\r2", "A"}}, "neplatná klapka \"1\\r2\""},
      // Would read back as a comment or as the header line.
      {{{"#101", "A"}}, "neplatná klapka \"#101\""},
      {{{" #101", "A"}}, "neplatná klapka \"#101\""},
      {{{"klapka", "meno"}}, "neplatná klapka \"klapka\""},
      {{{"KLAPKA", ""}}, "neplatná klapka \"KLAPKA\""},
      {{{"\xE2\x84\xAAlapka", "x"}}, "neplatná klapka \"\xE2\x84\xAAlapka\""},
      {{{"klapka1", "x"}}, nullptr},
      {{{"101", "a;b"}}, "meno klapky 101 nesmie obsahovať bodkočiarku, úvodzovky ani zalomenie riadka"},
      {{{"101", "a\"b"}}, "meno klapky 101 nesmie obsahovať bodkočiarku, úvodzovky ani zalomenie riadka"},
      {{{"101", "a\nb"}}, "meno klapky 101 nesmie obsahovať bodkočiarku, úvodzovky ani zalomenie riadka"},
      {{{"101", "a\rb"}}, "meno klapky 101 nesmie obsahovať bodkočiarku, úvodzovky ani zalomenie riadka"},
      {{{"101", "A"}, {" 101 ", ""}}, "klapka 101 je v zozname dvakrát"},
      {{{"A1", "x"}, {"a1", "y"}}, nullptr},
      // The checks run in order, row by row: the first failing one is reported.
      {{{"1;", "a;" + name60}}, "neplatná klapka \"1;\""},
      {{{"101", "a;" + name60}}, "meno klapky 101 nesmie obsahovať bodkočiarku, úvodzovky ani zalomenie riadka"},
      {{{"101", "A"}, {"101", name60 + "x"}}, "meno klapky 101 je dlhšie ako 60 znakov"},
      {{{"101", "A"}, {"101", "B"}, {"#", ""}}, "klapka 101 je v zozname dvakrát"},
  };
  // The first row stands for the case in the trace; every case has at least one row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows.front().Ext + ";" + c.rows.front().Name);
    auto clean = normalizeExtNameRows(c.rows);
    if (c.error == nullptr) {
      // The streamed error() is evaluated only when the expectation fails, which is exactly when
      // it holds an error.
      EXPECT_TRUE(clean.has_value()) << clean.error().message;
    } else {
      ASSERT_FALSE(clean.has_value());
      EXPECT_EQ(clean.error().message, c.error);
    }
  }
}

TEST(ExtNames, SaveWritesExactContentAndNoTempFile) {
  TempDir dir;
  const std::string path = dir.path() + "/klapky.csv";
  // The old 0644 file is replaced, and the saved file ends up owner read and write only; the old
  // mode is not kept.
  ASSERT_TRUE(WriteFile(path, "stary obsah\n", 0644).has_value());
  ASSERT_TRUE(SaveExtNames(path, {{"9", "Šéf"}, {"10", ""}, {"A1", "x y"}}).has_value());
  EXPECT_EQ(ReadFile(path).value(), std::string(kSavedHeader) + "9;Šéf\n10;\nA1;x y\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(TempFilesIn(dir.path()), std::vector<std::string>{});

  // An empty list still writes the header.
  ASSERT_TRUE(SaveExtNames(path, {}).has_value());
  EXPECT_EQ(ReadFile(path).value(), kSavedHeader);
}

// A bare name has no directory part, so the temporary file and the rename must work in the current
// directory.
TEST(ExtNames, SaveToBareFileNameUsesWorkingDirectory) {
  TempDir dir;
  fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  auto st = SaveExtNames("klapky.csv", {{"101", "Sklad"}});
  // The directory is restored before any assertion, so a failure cannot leave the process inside a
  // removed folder.
  fs::current_path(previous);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(ReadFile(dir.path() + "/klapky.csv").value(), std::string(kSavedHeader) + "101;Sklad\n");
  EXPECT_EQ(TempFilesIn(dir.path()), std::vector<std::string>{});
}

TEST(ExtNames, FailedRenameLeavesTargetAndRemovesTempFile) {
  TempDir dir;
  // A non-empty directory at the target cannot be replaced by a file.
  const std::string path = dir.path() + "/klapky.csv";
  // The file inside makes the directory non-empty, so the final rename onto it fails after the
  // temporary file has been written.
  fs::create_directory(path);
  ASSERT_TRUE(WriteFile(path + "/x", "x", 0644).has_value());
  auto st = SaveExtNames(path, {{"101", "Sklad"}});
  ASSERT_FALSE(st.has_value());
  // The error starts with the target path and carries a nonzero system error code.
  EXPECT_TRUE(st.error().message.starts_with(path + ": ")) << st.error().message;
  EXPECT_NE(st.error().code, 0);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(TempFilesIn(dir.path()), std::vector<std::string>{});
}

TEST(ExtNames, ReplaceSavesThenInstalls) {
  TempDir dir;
  const std::string path = dir.path() + "/klapky.csv";
  // Starts with a map already installed, which Replace must discard entirely.
  ExtNameStore store(path, Names({{"555", "Starý"}}));
  EXPECT_TRUE(store.Editable());
  EXPECT_EQ(store.Path(), path);

  // Replace normalizes first: the name is trimmed, the blank extension dropped, the order sorted;
  // the unnamed "10" is saved but not counted.
  ASSERT_TRUE(store.Replace({{"100", " Sklad "}, {"9", "Šéf"}, {"10", ""}, {"", "bez klapky"}}).has_value());
  EXPECT_EQ(ReadFile(path).value(), std::string(kSavedHeader) + "9;Šéf\n10;\n100;Sklad\n");
  EXPECT_EQ(store.Count(), 2u);
  EXPECT_EQ(store.Name("100"), "Sklad");
  EXPECT_EQ(store.Name("10"), "");
  EXPECT_EQ(store.Name("555"), "");  // absent from the list: loses its name
  EXPECT_EQ(store.Label("9"), "9 \xE2\x80\x93 Šéf");
  EXPECT_EQ(Pairs(store.All()), (std::map<std::string, std::string>{{"9", "Šéf"}, {"100", "Sklad"}}));

  // An error in the fifth row: nothing of the first four is used.
  auto st = store.Replace({{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}, {"5", "e;f"}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "meno klapky 5 nesmie obsahovať bodkočiarku, úvodzovky ani zalomenie riadka");
  EXPECT_EQ(ReadFile(path).value(), std::string(kSavedHeader) + "9;Šéf\n10;\n100;Sklad\n");
  EXPECT_EQ(Pairs(store.All()), (std::map<std::string, std::string>{{"9", "Šéf"}, {"100", "Sklad"}}));

  ASSERT_TRUE(store.Replace({}).has_value());
  EXPECT_EQ(ReadFile(path).value(), kSavedHeader);
  EXPECT_EQ(store.Count(), 0u);
}

TEST(ExtNames, ReplaceFailureKeepsNames) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.path() + "/subor", "", 0644).has_value());
  struct {
    std::string path;
    std::string error;  // expected message, empty: any system error
  } cases[] = {
      {"", "cesta k súboru s menami klapiek nie je nastavená (ext_names v config.json)"},
      {dir.path() + "/chyba/klapky.csv", ""},  // missing directory
      {dir.path() + "/subor/klapky.csv", ""},  // parent is a file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // An empty path makes the store not editable; Replace then fails with the fixed configuration
    // message before touching the disk.
    ExtNameStore store(c.path, Names({{"101", "Sklad"}}));
    EXPECT_EQ(store.Editable(), !c.path.empty());
    auto st = store.Replace({{"102", "Nový"}});
    ASSERT_FALSE(st.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().message, c.error);
    } else {
      EXPECT_NE(st.error().code, 0) << st.error().message;
    }
    EXPECT_EQ(Pairs(store.All()), (std::map<std::string, std::string>{{"101", "Sklad"}}));
    // No file is created for any of the failing paths.
    EXPECT_FALSE(fs::exists(c.path));
  }
  // The regular file used as a parent directory keeps its empty contents.
  EXPECT_EQ(ReadFile(dir.path() + "/subor").value(), "");
  EXPECT_EQ(TempFilesIn(dir.path()), std::vector<std::string>{});
}

TEST(ExtNames, ReadersSeeOneMapWhole) {
  TempDir dir;
  auto rows_named = [](const std::string& name) {
    std::vector<ExtNameRow> rows;
    // All 40 rows carry the same name, so a map mixing two saves, or of the wrong size, is
    // detectable.
    for (int i = 100; i < 140; ++i) rows.push_back({std::to_string(i), name});
    return rows;
  };
  const auto rows_a = rows_named("A");
  const auto rows_b = rows_named("B");
  ExtNameStore store(dir.path() + "/klapky.csv");
  ASSERT_TRUE(store.Replace(rows_a).has_value());

  std::atomic<bool> done = false;
  std::atomic<int> torn = 0;
  std::atomic<int> reads = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        ExtNames all = store.All();
        // A read is whole only if it has all 40 entries and every name equals the first one.
        bool whole = all.size() == 40 && std::all_of(all.begin(), all.end(),
                                                     [&](const auto& p) { return p.second == all.begin()->second; });
        if (!whole) ++torn;
        ++reads;
      }
    });
  }
  // Saves go on until the readers have had their turns, however busy the machine.
  int saves = 0;
  // Saving stops only once there are at least 20 saves and 100 reads in total.
  for (; saves < 20 || reads < 100; ++saves) {
    ASSERT_TRUE(store.Replace(saves % 2 ? rows_a : rows_b).has_value());
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn, 0);
  // The last save used index saves - 1; for example saves = 21 gives index 20, which is even, so
  // rows_b and "B".
  EXPECT_EQ(store.Name("100"), saves % 2 ? "B" : "A");  // the last save
}

TEST(ExtNames, LoadReadsFileRules) {
  struct {
    const char* label;
    std::string content;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"saved, no rows", std::string(kSavedHeader), {}},
      {"short and unnamed records", "101;\n101\n;Bez klapky\n102;   \n103;Sklad;x\n", {{"103", "Sklad"}}},
      {"spaces around fields", "  101 ;  Sklad  \n", {{"101", "Sklad"}}},
      {"unicode spaces",
       "\xC2\xA0"
       "101\xE2\x80\x83;\xE3\x80\x80Sklad\xC2\xA0\n",
       {{"101", "Sklad"}}},
      {"header in any case", "KLAPKA;Meno\nKlapka;meno\n\xE2\x84\xAAlapka;x\n101;A\n", {{"101", "A"}}},
      {"quoted name",
       "101;\"a;b\"\n102; \"c \"\"d\"\"\"\n103;\"e\nf\"\n",
       {{"101", "a;b"}, {"102", "c \"d\""}, {"103", "e\nf"}}},
      {"later wins", "101;A\n101;B\n", {{"101", "B"}}},
      {"comment only in the first column", "#101;A\n #102;B\n", {{"#102", "B"}}},
      {"CR LF and empty lines", "\r\n101;A\r\n\n102;B\r\n", {{"101", "A"}, {"102", "B"}}},
      {"byte-order mark skipped", "\xEF\xBB\xBFklapka;meno\n101;A\n", {{"101", "A"}}},
      {"byte-order mark before a row",
       "\xEF\xBB\xBF"
       "101;A\n\xEF\xBB\xBF"
       "102;B\n",
       {{"101", "A"},
        {"\xEF\xBB\xBF"
         "102",
         "B"}}},
  };
  TempDir dir;
  const std::string path = dir.path() + "/klapky.csv";
  // One path is reused; each case overwrites the file before loading.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(WriteFile(path, c.content, 0644).has_value());
    auto names = LoadExtNames(path);
    ASSERT_TRUE(names.has_value()) << names.error().message;
    EXPECT_EQ(Pairs(*names), c.want);
  }

  // An empty path and a missing file both load as an empty map, not as an error.
  for (const std::string& missing : {std::string(), dir.path() + "/nie.csv"}) {
    auto names = LoadExtNames(missing);
    ASSERT_TRUE(names.has_value()) << missing;
    EXPECT_TRUE(names->empty());
  }
}

TEST(ExtNames, LoadRejectsWholeFile) {
  TempDir dir;
  const std::string path = dir.path() + "/klapky.csv";
  struct {
    std::string content;
    const char* error_start;
  } cases[] = {
      {"101;A\n102;B\n103;Sk\"lad\n", "CSV: riadok 3, stlpec 7: "},
      {"101;\"A\"x\n", "CSV: riadok 1, stlpec 8: "},
      {"101;A\n102;\"B\n", "CSV: riadok 2, stlpec 5: "},
      // Windows-1250: a save from the page would turn the letters into U+FFFD.
      {"101;Kôň\n102;B\n103;Pe\x9A"
       "a\n",
       "CSV: riadok 3, stlpec 7: "},
      {"101;Jo\xC5\n", "CSV: riadok 1, stlpec 7: "},
      {"101;\xED\xA0\x80\n", "CSV: riadok 1, stlpec 5: "},  // a surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_TRUE(WriteFile(path, c.content, 0644).has_value());
    auto names = LoadExtNames(path);
    ASSERT_FALSE(names.has_value());
    EXPECT_TRUE(names.error().message.starts_with(c.error_start)) << names.error().message;

    // NewExtNameStore still returns a store, empty and keeping its path, with the load error held
    // in `loaded`.
    auto opened = NewExtNameStore(path);
    ASSERT_NE(opened.store, nullptr);
    EXPECT_FALSE(opened.loaded.has_value());
    EXPECT_EQ(opened.store->Count(), 0u);
    EXPECT_EQ(opened.store->Path(), path);
  }

  // A FIFO is refused at once instead of waiting for a writer.
  std::optional<Result<ExtNames>> from_fifo;
  // The helper checks that the load returns while no writer opens the FIFO; the FIFO is rejected
  // as not a regular file.
  EXPECT_TRUE(
      ReturnsOnAFifoWithoutAWriter(dir.path() + "/fifo", [&] { from_fifo = LoadExtNames(dir.path() + "/fifo"); }));
  ASSERT_TRUE(from_fifo && !*from_fifo);
  EXPECT_EQ(from_fifo->error().message, dir.path() + "/fifo: nie je obycajny subor");

  // A directory at the path is an error other than a missing file.
  auto opened = NewExtNameStore(dir.path());
  ASSERT_FALSE(opened.loaded.has_value());
  EXPECT_EQ(opened.loaded.error().code, EISDIR) << opened.loaded.error().message;
  EXPECT_TRUE(opened.store->Editable());
}

TEST(ExtNames, UnreadableFileIsReplacedBySave) {
  TempDir dir;
  const std::string path = dir.path() + "/klapky.csv";
  ASSERT_TRUE(WriteFile(path, "101;Sk\"lad\n", 0644).has_value());
  auto opened = NewExtNameStore(path);
  ASSERT_FALSE(opened.loaded.has_value());
  // A file that failed to load can still be overwritten by Replace, and the result then loads
  // cleanly.
  ASSERT_TRUE(opened.store->Replace({{"101", "Sklad"}}).has_value());
  EXPECT_EQ(Pairs(LoadExtNames(path).value()), (std::map<std::string, std::string>{{"101", "Sklad"}}));

  auto reopened = NewExtNameStore(path);
  ASSERT_TRUE(reopened.loaded.has_value()) << reopened.loaded.error().message;
  EXPECT_EQ(reopened.store->Label("101"), "101 \xE2\x80\x93 Sklad");
}

TEST(ExtNames, SavedFileReadsBackToTheNamedRows) {
  TempDir dir;
  const std::string path = dir.path() + "/klapky.csv";
  const std::vector<ExtNameRow> rows = {{"101", "Šéf\tkancelária"},
                                        {"*97", "#hlasová schránka"},
                                        {"1#", "a  b"},
                                        {"A1", "x\xC2\xA0y"},
                                        {"a1", "  medzery okolo  "},
                                        {"102", ""},
                                        {"\xEF\xBB\xBF"
                                         "103",
                                         "BOM"},
                                        {"klapka2", "meno"},
                                        {"104", Repeat("ž", 60)},
                                        {Repeat("9", 32), "dlhá klapka"},
                                        {"105", "'apostrof'"},
                                        {"106", "\\spätná lomka"}};
  // The rows are normalized first, then saved and loaded back; the load must give the same map as
  // normalization did.
  auto clean = normalizeExtNameRows(rows);
  ASSERT_TRUE(clean.has_value()) << clean.error().message;
  ASSERT_TRUE(SaveExtNames(path, clean->rows).has_value());
  auto names = LoadExtNames(path);
  ASSERT_TRUE(names.has_value()) << names.error().message;
  EXPECT_EQ(Pairs(*names), Pairs(clean->names));
  // Only "102" has no name, so the loaded map holds one entry fewer than the rows; the byte-order
  // mark before "103" survives because it does not start the file.
  EXPECT_EQ(names->size(), rows.size() - 1);
}

TEST(ExtNames, ConcurrentSavesLeaveFileAndNamesAlike) {
  TempDir dir;
  const std::string path = dir.path() + "/klapky.csv";
  ExtNameStore store(path);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&store, t] {
      for (int i = 0; i < 5; ++i) {
        std::vector<ExtNameRow> rows;
        // Writer t saves t + 1 rows, so saves from different writers differ in size as well as in
        // names.
        for (int e = 0; e <= t; ++e) rows.push_back({std::to_string(100 + e), fmt::format("w{} s{}", t, i)});
        auto saved = store.Replace(rows);
        EXPECT_TRUE(saved.has_value()) << saved.error().message;
      }
    });
  }
  for (auto& w : writers) w.join();
  // Whichever save came last, the file on disk and the map in memory must hold the same names.
  EXPECT_EQ(Pairs(LoadExtNames(path).value()), Pairs(store.All()));
  EXPECT_EQ(TempFilesIn(dir.path()), std::vector<std::string>{});
}

}  // namespace
