/*
 * Tests morvix::buildKeyPath, which puts the fixed root in front of a caller path and turns each
 * '/' into '\\'. The result comes from the library heap and is released with allocmFreeFixed. A
 * null caller path or a failed allocation gives null.
 */
#include "key_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "heap.h"
#include "support.h"

namespace {

// A caller path and the exact string it should compose to.
struct Composition {
  const char* callerPath;
  const char* composed;
};

class KeyPathComposition : public ::testing::TestWithParam<Composition> {};

TEST_P(KeyPathComposition, PrefixesTheRootAndTurnsOnlyTheCallersSlashes) {
  char* composed = morvix::buildKeyPath(GetParam().callerPath);
  ASSERT_NE(composed, nullptr);
  EXPECT_STREQ(composed, GetParam().composed);
  allocmFreeFixed(composed);
}

INSTANTIATE_TEST_SUITE_P(
    CallerPaths, KeyPathComposition,
    ::testing::Values(
        Composition{"", "Software\\Quillmar\\"},
        Composition{"App", "Software\\Quillmar\\App"},
        Composition{"App/Window", "Software\\Quillmar\\App\\Window"},
        Composition{"App\\Window", "Software\\Quillmar\\App\\Window"},
        Composition{"a/b\\c/d", "Software\\Quillmar\\a\\b\\c\\d"},
        // Leading, trailing and doubled separators are kept, not normalised.
        Composition{"/App", "Software\\Quillmar\\\\App"},
        Composition{"App/", "Software\\Quillmar\\App\\"},
        Composition{"a//b", "Software\\Quillmar\\a\\\\b"},
        Composition{"a b.c:d", "Software\\Quillmar\\a b.c:d"}));

TEST(KeyPath, AbsentCallerPathYieldsNull) {
  EXPECT_EQ(morvix::buildKeyPath(nullptr), nullptr);
}

TEST(KeyPath, LongPathsAreComposedWhole) {
  const std::string caller(5000, 'x');
  char* composed = morvix::buildKeyPath(caller.c_str());
  ASSERT_NE(composed, nullptr);
  // The root "Software\\Quillmar\\" is 18 characters (8 + 1 + 8 + 1), so 5000 characters compose
  // to 5018.
  EXPECT_EQ(std::strlen(composed), caller.size() + 18);
  allocmFreeFixed(composed);
}

TEST(KeyPath, ExhaustedHeapYieldsNull) {
  // Zero makes the very first allocation fail; only that one fails, as the next call shows.
  morvix::testing::failAllocationAfter(0);
  EXPECT_EQ(morvix::buildKeyPath("App"), nullptr);
  char* composed = morvix::buildKeyPath("App");  // the heap is back
  EXPECT_STREQ(composed, "Software\\Quillmar\\App");
  allocmFreeFixed(composed);
}

}  // namespace
