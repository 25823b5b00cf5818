// The protected password form: prefix, base64, the sealing of this system
// with its per-user key, and the messages callers show.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "secret/secret.h"
#include "secret/secret_platform.h"
#include "test_support.h"
#include "user_folders.h"
#include "util/base64.h"
#include "util/file.h"

namespace {

// The fixed ending that every unsealing failure message carries, so the tests can check a
// failure's form without the middle part, which names the cause.
constexpr std::string_view kUnprotectTail = ") - zasifrovane bolo pod inym pouzivatelskym uctom alebo na inom pocitaci";

// Returns only the permission bits (mask 07777), or 0 when stat fails, so a missing file never
// matches an expected mode such as 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// IsEncrypted must find the prefix byte for byte at the very start. A bare prefix with nothing
// after it counts, while a different case, a missing colon or a leading space do not.
TEST(Secret, PrefixIsExactAndLowerCase) {
  struct {
    const char* value;
    bool want;
  } cases[] = {{"dpapi:", true}, {"dpapi:AQID", true}, {"DPAPI:AQID", false}, {"Dpapi:x", false},
               {"dpapi", false}, {"", false},          {" dpapi:x", false},   {"heslo", false}};
  for (const auto& c : cases) EXPECT_EQ(IsEncrypted(c.value), c.want) << c.value;
}

// Each case is checked in both directions, so encoding and decoding are exact inverses; the last
// bytes encode to both '+' and '/', the characters of the standard alphabet.
TEST(Secret, Base64EncodesStandardPadded) {
  struct {
    std::string bytes;
    const char* want;
  } cases[] = {{"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\xbf", 3), "+/+/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.bytes), c.want);
    EXPECT_EQ(DecodeBase64(c.want), c.bytes) << c.want;
  }
}

// Only CR and LF are skipped, even inside the padding as in "Zg=\r\n=". Any other whitespace, a
// NUL, non-ASCII bytes, '-' or '_', missing or extra padding, and data after the padding all give
// nullopt.
TEST(Secret, Base64DecodingIsStrictButSkipsLineBreaks) {
  struct {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"Zm9v\r\nYmFy\n", "foobar"},
      {"Zg=\r\n=", "f"},
      {"\r\n", ""},
      {"Zh==", "f"},  // leftover bits are not checked
      {"Zg", std::nullopt},
      {"Zg=", std::nullopt},
      {"Zm8", std::nullopt},
      {"Zg===", std::nullopt},
      {"Zm9v=", std::nullopt},
      {"Z", std::nullopt},
      {"Z===", std::nullopt},
      {"=", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Zg==\n", "f"},
      {"Zm9v YmFy", std::nullopt},
      {"Zm9v\tYmFy", std::nullopt},
      {"Zm9-", std::nullopt},
      {"Zm9_", std::nullopt},
      {std::string("Zm9v\0", 5), std::nullopt},
      {"Zm9v\xc3\xa1", std::nullopt},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the input, so a failing case that holds CR, LF or NUL shows which one
    // it was.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(DecodeBase64(c.text), c.want);
  }
}

// Text without the exact prefix comes back unchanged, even when empty. A prefixed value whose tail
// is not valid base64 fails with the format message before any unsealing is tried.
TEST(Secret, DecryptPassesPlainValuesAndRefusesBadBase64) {
  UserFolders folders;
  for (const char* plain : {"", "heslo", "DPAPI:AQID", " dpapi:x"}) {
    auto got = DecryptSecret(plain);
    ASSERT_TRUE(got) << plain;
    EXPECT_EQ(*got, plain);
  }
  for (const char* bad : {"dpapi:AQI", "dpapi:AQ ID", "dpapi:not base64!"}) {
    auto got = DecryptSecret(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message, "zasifrovane heslo ma chybny format (base64)");
  }
}

// The values include non-ASCII text, spaces at the ends, a value that itself carries the prefix,
// and 1000 bytes. Each must seal to a prefixed form that does not contain the plain text, differ
// between two seals, and open back from both forms.
TEST(Secret, RoundTripUnderTheSameAccount) {
  UserFolders folders;
  for (const std::string& plain : std::vector<std::string>{
           "tajne", "Žltý kôň úpel ďábelské ódy", " medzery na krajoch ", "dpapi:AQID", std::string(1000, 'x')}) {
    auto sealed = EncryptSecret(plain);
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_TRUE(IsEncrypted(*sealed));
    EXPECT_EQ(sealed->find(plain), std::string::npos);
    auto again = EncryptSecret(plain);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *sealed);  // a fresh nonce every time
    for (const auto& form : {*sealed, *again}) {
      auto opened = DecryptSecret(form);
      ASSERT_TRUE(opened) << opened.error().message;
      EXPECT_EQ(*opened, plain);
    }
  }
  // Sealing creates the key folder with mode 0700 and a 32-byte key file with mode 0600 under the
  // test's XDG config folder.
  EXPECT_EQ(ModeOf(folders.path("xdg/kalvion")), 0700u);
  EXPECT_EQ(ModeOf(folders.path("xdg/kalvion/secret.key")), 0600u);
  auto key = ReadFile(folders.path("xdg/kalvion/secret.key"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
}

// An empty or relative XDG_CONFIG_HOME is treated as unset, so the key goes under HOME/.config and
// no xdg folder appears; once HOME is gone as well, sealing has nowhere to keep the key and fails.
TEST(Secret, KeyFolderFallsBackToHomeConfig) {
  UserFolders folders;
  for (const char* xdg : {"", "relative/path"}) {
    ::setenv("XDG_CONFIG_HOME", xdg, 1);
    ASSERT_TRUE(EncryptSecret("x"));
  }
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(EncryptSecret("x"));
  EXPECT_EQ(ModeOf(folders.path("home/.config/kalvion/secret.key")), 0600u);
  EXPECT_FALSE(std::filesystem::exists(folders.path("xdg")));
  ::unsetenv("HOME");
  EXPECT_FALSE(EncryptSecret("x"));
}

TEST(Secret, OnlyTheSameKeyEntropyAndBytesOpen) {
  UserFolders folders;
  auto sealed = EncryptSecret("tajne heslo");
  ASSERT_TRUE(sealed);
  auto bytes = DecodeBase64(sealed->substr(kSecretPrefix.size()));
  ASSERT_TRUE(bytes);

  std::string damaged = *bytes;
  // Flipping the lowest bit of one middle byte is enough to make unsealing refuse the form.
  damaged[damaged.size() / 2] ^= 0x01;
  std::string other_entropy(kDpapiEntropy);
  other_entropy[0] ^= 0x01;
  // Sealing with the altered entropy opens with that same entropy, so its later failure through
  // DecryptSecret comes from the entropy mismatch alone.
  auto other_sealed = ProtectBytes("tajne heslo", other_entropy);
  ASSERT_TRUE(other_sealed);
  EXPECT_TRUE(UnprotectBytes(*other_sealed, other_entropy));

  struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"damaged", std::string(kSecretPrefix) + EncodeBase64(damaged)},
      {"truncated", std::string(kSecretPrefix) + EncodeBase64(bytes->substr(0, bytes->size() - 1))},
      {"other entropy", std::string(kSecretPrefix) + EncodeBase64(*other_sealed)},
      {"nothing after the prefix", "dpapi:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecryptSecret(c.value);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with("heslo sa nepodarilo desifrovat (")) << got.error().message;
    EXPECT_TRUE(got.error().message.ends_with(kUnprotectTail)) << got.error().message;
  }

  // Another account: first without a key of its own, then with one.
  folders.useXdg("other");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto got = DecryptSecret(*sealed);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with("heslo sa nepodarilo desifrovat (")) << got.error().message;
    EXPECT_TRUE(got.error().message.ends_with(kUnprotectTail)) << got.error().message;
    ASSERT_TRUE(EncryptSecret("x"));
  }
  folders.useXdg("xdg");
  EXPECT_TRUE(DecryptSecret(*sealed));
}

TEST(Secret, KeyOfTheWrongLengthIsRefused) {
  UserFolders folders;
  auto sealed = EncryptSecret("tajne");
  ASSERT_TRUE(sealed);
  // A 33-byte key file makes unsealing fail with a length message, and sealing fails too rather
  // than overwriting the file.
  ASSERT_TRUE(WriteFile(folders.path("xdg/kalvion/secret.key"), std::string(33, 'k'), 0600));
  auto got = DecryptSecret(*sealed);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("ma chybnu dlzku"), std::string::npos) << got.error().message;
  EXPECT_FALSE(EncryptSecret("tajne"));  // an existing key is never replaced
}

}  // namespace
