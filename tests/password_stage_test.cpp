// The start-up stage that turns the configured PBX password into plain text.

#include <gtest/gtest.h>

#include "main/config_file.h"
#include "main/password_stage.h"
#include "secret/secret.h"
#include "test_support.h"
#include "user_folders.h"

namespace {

// A sealed value opens to its plain text; a plain value is kept and draws one warning naming the
// config path; an empty one is kept silently; and DPAPI: in upper case is not the dpapi: marker,
// so it counts as plain.
TEST(PasswordStage, OpensProtectedAndWarnsOnlyAboutPlain) {
  UserFolders folders;
  auto sealed = EncryptSecret("tajne");
  ASSERT_TRUE(sealed);
  struct {
    std::string stored;
    std::string want;
    bool warns;
  } cases[] = {
      {*sealed, "tajne", false}, {"citatelne", "citatelne", true}, {"", "", false}, {"DPAPI:AQID", "DPAPI:AQID", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Config cfg = defaultConfig();
    cfg.FreePBX.Password = c.stored;
    LogCapture log;
    PreparePbxPassword(cfg, "cesta/config.json");
    EXPECT_EQ(cfg.FreePBX.Password, c.want);
    if (c.warns) {
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_TRUE(log.lines()[0].ends_with(
          " UPOZORNENIE: heslo k ustredni je v cesta/config.json v citatelnej podobe - zasifrujete ho "
          "prikazom: kalvion.exe -encrypt-password\n"));
    } else {
      EXPECT_TRUE(log.lines().empty());
    }

    // Prepare has replaced the password, so it is set again before DecryptPbxPassword, which must
    // give the same result and log nothing, not even for plain text.
    cfg.FreePBX.Password = c.stored;
    LogCapture quiet;
    EXPECT_TRUE(DecryptPbxPassword(cfg));
    EXPECT_EQ(cfg.FreePBX.Password, c.want);
    EXPECT_TRUE(quiet.lines().empty());
  }
}

// dpapi:AQ= fails on its base64, while dpapi:AQID decodes but does not decrypt; both end the
// process with code 1 and the matching message, the second call leaving the path to its default.
TEST(PasswordStageDeathTest, UnopenablePasswordEndsTheProcess) {
  UserFolders folders;
  Config cfg = defaultConfig();
  cfg.FreePBX.Password = "dpapi:AQ=";
  EXPECT_EXIT(PreparePbxPassword(cfg, "config.json"), ::testing::ExitedWithCode(1),
              "Chyba hesla k ustredni: zasifrovane heslo ma chybny format \\(base64\\)");
  cfg.FreePBX.Password = "dpapi:AQID";
  EXPECT_EXIT(PreparePbxPassword(cfg), ::testing::ExitedWithCode(1),
              "Chyba hesla k ustredni: heslo sa nepodarilo desifrovat \\(.*\\) - zasifrovane bolo pod "
              "inym pouzivatelskym uctom alebo na inom pocitaci");
}

// The failing value stays as stored and nothing is logged.
TEST(PasswordStageTest, UnopenablePasswordIsAnErrorValue) {
  UserFolders folders;
  Config cfg = defaultConfig();
  cfg.FreePBX.Password = "dpapi:AQ=";
  LogCapture log;
  auto opened = DecryptPbxPassword(cfg);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "zasifrovane heslo ma chybny format (base64)");
  EXPECT_EQ(cfg.FreePBX.Password, "dpapi:AQ=");
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
