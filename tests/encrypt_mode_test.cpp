// The password-protection mode, run against the built program with its
// standard input piped.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "main/config.h"
#include "run_program.h"
#include "secret/secret.h"
#include "test_support.h"
#include "user_folders.h"
#include "util/file.h"

namespace {

constexpr char kConfig[] = R"({"freepbx": {"host": "127.0.0.1", "password": "zo suboru"}})";

class EncryptMode : public ::testing::Test {
 protected:
  // Writes the configuration file (unless `config` is empty) and runs the mode.
  ProgramRun Run(const std::string& config, const std::string& input) {
    if (!config.empty()) {
      EXPECT_TRUE(WriteFile(cfgPath(), config, 0644));
    }
    return RunKalvion({"-encrypt-password"}, work_.path(), input, folders_.env());
  }
  std::string cfgPath() const { return work_.path() + "/config.json"; }
  std::string fileText() const { return ReadFile(cfgPath()).value_or("<missing>"); }
  Config fileConfig() const {
    Config cfg = defaultConfig();
    EXPECT_TRUE(decodeConfig(fileText(), cfg));
    return cfg;
  }

  UserFolders folders_;
  TempDir work_;
};

TEST_F(EncryptMode, ProtectsTheInputWithOnlyTrailingLineBreaksRemoved) {
  struct {
    std::string input;
    std::string want;
  } cases[] = {
      {"tajne heslo\r\n", "tajne heslo"},
      {" medzery ostanu \n\r\n\r", " medzery ostanu "},
      {"a\r\nb\n", "a\r\nb"},
      {"Žltý kôň\n", "Žltý kôň"},
      {"dpapi:AQID\n", "dpapi:AQID"},  // protected once more, as plain text
      {"\r\n\n", "zo suboru"},         // only line breaks: the file's password
      {"", "zo suboru"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    ProgramRun run = Run(kConfig, c.input);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.err.ends_with(" Heslo k databaze ustredne zasifrovane a ulozene do config.json\n")) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.find(c.want), std::string::npos);
    std::string stored = fileConfig().FreePBX.Password;
    ASSERT_TRUE(IsEncrypted(stored)) << stored;
    EXPECT_EQ(DecryptSecret(stored).value_or("<error>"), c.want);
  }
}

TEST_F(EncryptMode, RewritesTheWholeRecordAndKeepsTheFileMode) {
  ASSERT_TRUE(WriteFile(cfgPath(),
                        R"({"poll_sec": 30, "neznamy": 1, "freepbx": {"host": "127.0.0.1"},
                            "trunks": {"zeta": {}, "alfa": {"operator": "O2 <SK>"}}})",
                        0644));
  ASSERT_EQ(::chmod(cfgPath().c_str(), 0640), 0);
  ProgramRun run = Run("", "heslo\n");
  ASSERT_EQ(run.status, 0) << run.err;

  Config want = defaultConfig();
  want.PollSec = 30;
  want.FreePBX.Host = "127.0.0.1";
  want.Trunks = {{{"alfa", {"O2 <SK>", ""}}, {"zeta", {}}}};
  want.FreePBX.Password = fileConfig().FreePBX.Password;
  EXPECT_EQ(fileText(), configJSON(want));
  struct stat st {};
  ASSERT_EQ(::stat(cfgPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The file was replaced whole; no temporary file stays beside it.
  auto folder = std::filesystem::path(cfgPath()).parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(EncryptMode, LeavesAnAlreadyProtectedPasswordAlone) {
  auto sealed = EncryptSecret("tajne");
  ASSERT_TRUE(sealed);
  std::string config = "{\"freepbx\":{\"host\":\"127.0.0.1\",\"password\":\"" + *sealed + "\"}}\n";
  ProgramRun run = Run(config, "");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.err.ends_with(" Heslo v config.json uz je zasifrovane, nemenim ho.\n")) << run.err;
  EXPECT_EQ(fileText(), config);
}

TEST_F(EncryptMode, FailuresLeaveTheFileUntouched) {
  const std::string no_password = R"({"freepbx": {"host": "127.0.0.1"}})";
  struct {
    const char* name;
    std::string config;
    std::string xdg;  // empty: the fixture's folder
    std::string want;
  } cases[] = {
      {"no password anywhere", no_password, "", " Ziadne heslo na zasifrovanie (podajte ho na standardny vstup).\n"},
      {"malformed configuration", R"({"poll_sec": "60"})", "", " Chyba konfiguracie: "},
      {"key folder not creatable", kConfig, "/file/under", " Sifrovanie zlyhalo: "},
  };
  ASSERT_TRUE(WriteFile(work_.path() + "/file", "", 0644));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(cfgPath(), c.config, 0644));
    auto env = folders_.env();
    if (!c.xdg.empty()) env["XDG_CONFIG_HOME"] = work_.path() + c.xdg;
    ProgramRun run = RunKalvion({"-encrypt-password"}, work_.path(), "\n", env);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.want), std::string::npos) << run.err;
    EXPECT_EQ(fileText(), c.config);
  }
}

TEST_F(EncryptMode, MissingFileBecomesTheSampleWithTheProtectedPassword) {
  // The sample names the default PBX address: run without a network.
  ProgramRun run = RunProgram("/usr/bin/unshare", {"-n", KALVION_BINARY, "-encrypt-password"}, work_.path(), "tajne\n",
                              folders_.env());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find(" Vytvoreny vzorovy konfiguracny subor: config.json\n"), std::string::npos);
  Config want = defaultConfig();
  want.FreePBX.Password = fileConfig().FreePBX.Password;
  EXPECT_EQ(fileText(), configJSON(want));
  EXPECT_EQ(DecryptSecret(want.FreePBX.Password).value_or("<error>"), "tajne");
}

}  // namespace
