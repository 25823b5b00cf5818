// The integration tests run in a zone with daylight saving time, whatever the
// machine's zone: the PBX's wall-clock times are read in it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
  ::setenv("TZ", "Europe/Bratislava", 1);
  ::tzset();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
