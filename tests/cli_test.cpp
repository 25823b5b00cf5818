// The command line, the log format and the exit statuses, run against the
// built program.

#include <gtest/gtest.h>

#include <regex>

#include "core/build_info.h"
#include "main/flags.h"
#include "run_program.h"
#include "test_support.h"
#include "util/file.h"
#include "util/log.h"

namespace {

// Each case lists only the four fields that are checked below, and every other field of Flags is
// left unasserted.
TEST(Flags, ParsesFormsAndStops) {
  struct Case {
    std::vector<std::string> args;
    Flags want;
  };
  // Both the one-dash and two-dash forms are accepted, with a value given either after = or as the
  // next argument. A value that starts with a dash is still taken as the value of a string flag.
  // For a repeated flag the last value wins, and a lone "-" or "--" or any non-flag argument stops
  // parsing.
  const Case cases[] = {
      {{}, {}},
      {{"-config", "a.json"}, {.config = "a.json"}},
      {{"--config=b.json"}, {.config = "b.json"}},
      {{"-config="}, {.config = ""}},
      {{"-config", "-x"}, {.config = "-x"}},
      {{"-encrypt-password"}, {.encrypt_password = true}},
      {{"--list-trunks=true", "-list-trunks-months", "12"}, {.list_trunks = true, .list_trunks_months = 12}},
      {{"-list-trunks=F"}, {}},
      {{"-list-trunks-months=-3"}, {.list_trunks_months = -3}},
      // A boolean never takes the next argument: "false" ends the flags.
      {{"-list-trunks", "false", "-config", "x"}, {.list_trunks = true}},
      {{"-", "-list-trunks"}, {}},
      {{"--", "-list-trunks"}, {}},
      {{"x", "-bogus"}, {}},
      {{"-config", "a", "-config", "b"}, {.config = "b"}},
      // The first mode of the table wins: -reprice then needs no days.
      {{"-list-trunks", "-reprice"}, {.list_trunks = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagsOutcome got = parseFlags(c.args);
    // ASSERT stops this case on the first wrong outcome, so the field checks never read flags from
    // an error result.
    ASSERT_EQ(got.kind, FlagsOutcome::kRun) << got.error;
    EXPECT_EQ(got.flags.config, c.want.config);
    EXPECT_EQ(got.flags.encrypt_password, c.want.encrypt_password);
    EXPECT_EQ(got.flags.list_trunks, c.want.list_trunks);
    EXPECT_EQ(got.flags.list_trunks_months, c.want.list_trunks_months);
  }
}

TEST(Flags, RefusesMalformedCommandLines) {
  // The refused inputs are an unknown name, a missing value, a non-integer, an integer too large
  // to fit, a boolean other than true or false spellings such as F, three dashes, and an empty
  // name.
  const std::vector<std::string> cases[] = {
      {"-port", "8080"},
      {"-config"},
      {"-list-trunks-months", "x"},
      {"-list-trunks-months=1.5"},
      {"-list-trunks-months=99999999999999999999"},
      {"-list-trunks=yes"},
      {"---config=x"},
      {"-=x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    FlagsOutcome got = parseFlags(args);
    EXPECT_EQ(got.kind, FlagsOutcome::kError);
    EXPECT_FALSE(got.error.empty());
  }
  EXPECT_EQ(parseFlags({"-h"}).kind, FlagsOutcome::kHelp);
  EXPECT_EQ(parseFlags({"--help"}).kind, FlagsOutcome::kHelp);
}

TEST(Flags, UsageListsEveryFlagWithItsTypeAndNonZeroDefault) {
  // The flags are sorted by name, and only those taking a value show a type word. A default is
  // printed only when it is non-zero or non-empty, so no default is shown for -from or for the
  // booleans.
  EXPECT_EQ(
      usageText(),
      "Usage of kalvion:\n"
      "  -config string\n"
      "    \tcesta ku konfiguračnému súboru (default \"config.json\")\n"
      "  -dry-run\n"
      "    \tpri -reprice len vypíše, čo by sa zmenilo, nič nezapíše; pri -send-report zapíše poštu do súboru a nič "
      "nepošle; pri -purge-before len spočíta, čo by vymazal\n"
      "  -encrypt-password\n"
      "    \tzašifruje heslo k databáze ústredne v config.json a skončí\n"
      "  -from string\n"
      "    \tpri -reprice prvý deň obdobia (RRRR-MM-DD)\n"
      "  -list-trunks\n"
      "    \tvypíše linky (trunky) nájdené v ústredni a skončí\n"
      "  -list-trunks-months int\n"
      "    \tkoľko mesiacov dozadu hľadať linky (default 6)\n"
      "  -period string\n"
      "    \tpri -send-report obdobie: mesiac RRRR-MM alebo týždeň RRRR-Wtt (ISO)\n"
      "  -purge-before string\n"
      "    \tvymaže hovory a rozhovory, ktoré začali pred týmto dňom (RRRR-MM-DD), ich súčty ponechá, a skončí\n"
      "  -reprice\n"
      "    \tnanovo ocení uložené hovory obdobia podľa aktuálnych cenníkov a skončí\n"
      "  -send-report string\n"
      "    \tpošle hneď report s týmto názvom z config.json (s -period) a skončí\n"
      "  -to string\n"
      "    \tpri -reprice posledný deň obdobia (RRRR-MM-DD)\n");
}

TEST(BuildDate, AcceptsOnlyRealCalendarDates) {
  EXPECT_TRUE(isValidBuildDate("2026-08-14"));
  EXPECT_TRUE(isValidBuildDate("2024-02-29"));
  // The date must be exactly YYYY-MM-DD with zero padding and must exist in the calendar.
  // 2024-02-29 passes because 2024 is a leap year, while 2025-02-29 fails.
  for (const char* bad : {"", "2026-8-14", "2026-08-4", "2026-02-30", "2025-02-29", "2026-13-01", "2026-00-10",
                          "2026/08/14", "2026-08-14 ", "+026-08-14"}) {
    EXPECT_FALSE(isValidBuildDate(bad)) << bad;
  }
}

TEST(Log, LineFormat) {
  std::string line = FormatLogLine("ahoj");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ahoj\n)"))) << line;
  // A single trailing newline in the message is absorbed, so the line ends with exactly one
  // newline.
  EXPECT_TRUE(FormatLogLine("x\n").ends_with(" x\n"));
  EXPECT_FALSE(FormatLogLine("x\n").ends_with("\n\n"));
}

TEST(Program, HelpAndMalformedCommandLines) {
  TempDir dir;
  // Help exits with status 0 but writes the usage to stderr and nothing to stdout.
  for (const char* help : {"-h", "-help", "--help"}) {
    ProgramRun run = RunKalvion({help}, dir.path());
    EXPECT_EQ(run.status, 0) << help;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("-list-trunks-months int"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("koľko mesiacov dozadu hľadať linky (default 6)"), std::string::npos);
  }
  // An unknown flag exits with status 2, and the error line comes first on stderr, followed by the
  // full usage.
  ProgramRun run = RunKalvion({"-port", "1"}, dir.path());
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("flag provided but not defined: -port\n")) << run.err;
  EXPECT_NE(run.err.find("cesta ku konfiguračnému súboru (default \"config.json\")"), std::string::npos);
  EXPECT_EQ(RunKalvion({"-list-trunks-months", "x"}, dir.path()).status, 2);
  // A refused command line leaves the working directory without a config.json.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/config.json"));
}

TEST(Program, ConfigErrorIsFatalWithStatus1) {
  TempDir dir;
  // The value of poll_sec is a JSON string instead of a number, which makes the configuration
  // invalid.
  ASSERT_TRUE(WriteFile(dir.path() + "/config.json", R"({"poll_sec": "60"})", 0644));
  ProgramRun run = RunKalvion({}, dir.path(), "", {{"TZ", "UTC"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n)");
  std::string rest = run.err;
  // Each pass strips one stamped line from the front, because match_continuous anchors the match
  // at the start of rest. Any unstamped text stops the loop and is left over.
  for (std::smatch m; std::regex_search(rest, m, line, std::regex_constants::match_continuous);) {
    rest = m.suffix();
  }
  EXPECT_EQ(rest, "") << "every line stamped: " << run.err;
  EXPECT_NE(run.err.find(" Kalvion v0.1.0 - rozuctovanie telefonnych hovorov\n"), std::string::npos);
  EXPECT_NE(run.err.find(" Chyba konfiguracie: kluc poll_sec: "), std::string::npos) << run.err;
  // The expected startup line depends on the build: a valid kBuildDate is printed as is, otherwise
  // a developer-build warning naming BuildDate is printed.
  if (isValidBuildDate(kBuildDate)) {
    EXPECT_NE(run.err.find(" Verzia zostavena: " + std::string(kBuildDate) + "\n"), std::string::npos);
  } else {
    EXPECT_NE(run.err.find(" POZOR: vyvojovy build bez datumu zostavenia. Verzia pre zakaznika sa "
                           "musi robit skriptom scripts/build-windows.sh alebo scripts/package.sh ("),
              std::string::npos);
    EXPECT_NE(run.err.find("BuildDate"), std::string::npos);
  }
}

}  // namespace
