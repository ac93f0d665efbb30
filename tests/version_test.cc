#include <gtest/gtest.h>

#include "morvix.h"

TEST(Version, IsTheConstantTextAtOneAddress) {
  const char* first = morvixGetLibraryVersion();
  EXPECT_STREQ(first, "1.6.0");
  EXPECT_EQ(morvixGetLibraryVersion(), first);
  // It is the tail of the identification string "@(#)1.6.0".
  EXPECT_EQ(std::string(first - 4, 9), "@(#)1.6.0");
}
