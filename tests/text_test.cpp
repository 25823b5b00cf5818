#include <gtest/gtest.h>

#include "util/file.h"
#include "util/fold.h"
#include "util/text.h"

namespace {

TEST(Text, DigitsOnly) {
  for (const char* yes : {"0", "0123456789", "007"}) EXPECT_TRUE(IsDigits(yes)) << yes;
  for (const char* no : {"", " 1", "1 ", "+1", "-1", "1.5", "١"}) EXPECT_FALSE(IsDigits(no)) << no;
}

TEST(Text, AsciiCaseFolding) {
  EXPECT_TRUE(EqualFoldAscii("Basic ", "basic "));
  EXPECT_TRUE(EqualFoldAscii("CONTENT-type", "Content-Type"));
  EXPECT_FALSE(EqualFoldAscii("prefix", "prefi"));
  EXPECT_FALSE(EqualFoldAscii("prefix", "prefiy"));
  // Only ASCII letters fold: not "@" against "`", nor letters beyond ASCII.
  EXPECT_FALSE(EqualFoldAscii("@", "`"));
  EXPECT_FALSE(EqualFoldAscii("Č", "č"));
}

TEST(Text, LeadingWhiteSpace) {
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
  EXPECT_EQ(JoinPath("./dáta/../účty/", "kalvion.db"), "účty/kalvion.db");
  EXPECT_EQ(JoinPath("/var/lib/kalvion", "kalvion.db"), "/var/lib/kalvion/kalvion.db");
}

}  // namespace
