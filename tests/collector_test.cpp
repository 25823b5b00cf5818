// The connection status, the import pass with a fake collector, and the
// import loop's reporting.

#include <gtest/gtest.h>

#include "collector/status.h"

namespace {

// A fresh StavPripojenia reports a default InfoPripojenia, and Chyba on it sets only chyba. Uspech
// sets ok, clears chyba, stores the collector name and stamps posledny_import. A later Chyba
// clears ok and sets chyba but keeps the name and stamp from the last Uspech.
TEST(StavPripojenia, StartsEmptyThenKeepsCollectorAndTimeAcrossFailure) {
  StavPripojenia stav;
  EXPECT_EQ(stav.Info(), InfoPripojenia{});

  stav.Chyba(Error{"spojenie odmietnute"});
  InfoPripojenia want_failed;
  want_failed.chyba = "spojenie odmietnute";
  EXPECT_EQ(stav.Info(), want_failed);

  // Read before Uspech, so the stamp Uspech records can only be this time or later.
  TimePoint before = std::chrono::system_clock::now();
  stav.Uspech("FreePBX / Asterisk (MySQL)");
  InfoPripojenia ok = stav.Info();
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.chyba, "");
  EXPECT_EQ(ok.kolektor, "FreePBX / Asterisk (MySQL)");
  ASSERT_TRUE(ok.posledny_import.has_value());
  EXPECT_GE(*ok.posledny_import, before);

  stav.Chyba(Error{"timeout"});
  InfoPripojenia failed = stav.Info();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.chyba, "timeout");
  EXPECT_EQ(failed.kolektor, ok.kolektor);
  EXPECT_EQ(failed.posledny_import, ok.posledny_import);
}

}  // namespace
