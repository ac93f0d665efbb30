/*
 * Tests the pair of calls that store and read a signed 32-bit number under a slash- or
 * backslash-separated path beneath a fixed machine-wide software key. cfgSetDword returns 0 or -1.
 * cfgGetDword returns the number or -1 and sets a separate failure flag. On failure both calls can
 * write one line of text to an optional stream, which the tests read back through the fixture's
 * log_.take(). The parameterized suites run each case once with a stream and once with null,
 * showing the stream changes only what is logged and never the result.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "heap.h"
#include "hive_fixture.h"
#include "morvix.h"

namespace {

// Names that every registry refuses: a value name of 16384 bytes, and a key
// path past what the platform's 8-bit calls take.
const std::string kLongName(16384, 'n');
const std::string kLongKey(256, 'k');

class Numbers : public HiveTest {};

TEST_F(Numbers, RoundTripEveryKindOfNumber) {
  // INT_MIN and INT_MAX check that neither end of the range is clipped or changes sign on its way
  // through the registry.
  for (const int value : {0, 1, -1, 42, INT_MIN, INT_MAX, 0x7F00FF01}) {
    SCOPED_TRACE(value);
    ASSERT_EQ(cfgSetDword("App/Window", "Value", value, log_.stream()), 0);
    // Starts at 1 so the check below proves a successful read clears the flag.
    int failed = 1;
    EXPECT_EQ(cfgGetDword("App/Window", "Value", &failed, log_.stream()), value);
    EXPECT_EQ(failed, 0);
  }
  // A whole run of successful calls logs nothing at all.
  EXPECT_EQ(log_.take(), "");
}

TEST_F(Numbers, StoredAsFourLittleEndianBytesOfTypeDword) {
  ASSERT_EQ(cfgSetDword("App", "Value", -2, nullptr), 0);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quillmar\\App", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  // Eight bytes, twice a dword, so a value stored wider than four bytes would show up in size.
  BYTE bytes[8] = {};
  DWORD type = 0, size = sizeof bytes;
  EXPECT_EQ(RegQueryValueExA(key, "Value", nullptr, &type, bytes, &size), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, DWORD{REG_DWORD});
  ASSERT_EQ(size, 4u);
  // -2 in two's complement is 0xFFFFFFFE, and little-endian order puts its lowest byte, 0xFE,
  // first.
  EXPECT_EQ(bytes[0], 0xFE);
  EXPECT_EQ(bytes[1], 0xFF);
  EXPECT_EQ(bytes[3], 0xFF);
}

// Each read runs twice, with a stream and without: the result is the same,
// and only the stream run writes its one line.
struct DwordRead {
  const char* label;
  const char* path;
  const char* name;
  // Expected return value; -1 for every failing case.
  int result;
  int failed;
  // Expected log text for the stream run; empty when the read succeeds.
  const char* line;
};

class DwordReads : public Numbers, public ::testing::WithParamInterface<DwordRead> {
 protected:
  void SetUp() override {
    Numbers::SetUp();
    // Width goes in through the API under test, while the other values are written raw with sizes
    // and types the API never produces itself.
    ASSERT_EQ(cfgSetDword("App/Window", "Width", 1280, nullptr), 0);
    const BYTE five[5] = {1, 2, 3, 4, 5};
    putRawValue("Software\\Quillmar\\App\\Window", "Long", REG_BINARY, five, 5);
    const BYTE two[2] = {0x34, 0x12};
    putRawValue("Software\\Quillmar\\App\\Window", "Short", REG_BINARY, two, 2);
    // Four bytes, the three letters plus the terminating zero, so this value is exactly
    // dword-sized.
    putRawValue("Software\\Quillmar\\App\\Window", "Text", REG_SZ, "abc", 4);
  }
};

TEST_P(DwordReads, ResultFlagAndLine) {
  const DwordRead& c = GetParam();
  // 7 is neither 0 nor 1, so every case must overwrite the flag.
  int failed = 7;
  EXPECT_EQ(cfgGetDword(c.path, c.name, &failed, log_.stream()), c.result);
  EXPECT_EQ(failed, c.failed);
  EXPECT_EQ(log_.take(), c.line);

  // Reset so the null-stream run also has to write the flag.
  failed = 7;
  EXPECT_EQ(cfgGetDword(c.path, c.name, &failed, nullptr), c.result);
  EXPECT_EQ(failed, c.failed);
}

// Text's bytes 0x61 0x62 0x63 0x00 read little-endian give 0x00636261. Short's 0x34 0x12 fill the
// low half as 0x1234. Five bytes fail just like a missing value.
INSTANTIATE_TEST_SUITE_P(
    Cases, DwordReads,
    ::testing::Values(
        DwordRead{"Stored", "App/Window", "Width", 1280, 0, ""},
        DwordRead{"Backslashes", "App\\Window", "Width", 1280, 0, ""},
        DwordRead{"OtherCase", "app/WINDOW", "width", 1280, 0, ""},
        DwordRead{"TwoBytesFillTheLowEnd", "App/Window", "Short", 0x1234, 0, ""},
        DwordRead{"TypeIsNotExamined", "App/Window", "Text", 0x00636261, 0, ""},
        DwordRead{"FiveBytesAreTooMany", "App/Window", "Long", -1, 1,
                  "Failed to find registry dword value:Long\n"},
        DwordRead{"MissingValue", "App/Window", "Height", -1, 1,
                  "Failed to find registry dword value:Height\n"},
        DwordRead{"AbsentValueName", "App/Window", nullptr, -1, 1,
                  "Failed to find registry dword value:(null)\n"},
        DwordRead{"MissingKey", "App/Door", "Width", -1, 1, "Failed to find registry key\n"},
        DwordRead{"AbsentPath", nullptr, "Width", -1, 1, "Bad path specified\n"}),
    [](const auto& testCase) { return std::string(testCase.param.label); });

struct DwordWrite {
  const char* label;
  const char* path;
  const char* name;
  const char* line;
};

class DwordWriteFailures : public Numbers, public ::testing::WithParamInterface<DwordWrite> {};

TEST_P(DwordWriteFailures, ResultAndLine) {
  const DwordWrite& c = GetParam();
  EXPECT_EQ(cfgSetDword(c.path, c.name, 42, log_.stream()), -1);
  EXPECT_EQ(log_.take(), c.line);
  EXPECT_EQ(cfgSetDword(c.path, c.name, 42, nullptr), -1);
}

// The set failure line names the value, then a comma and the number being stored.
const std::string kLongNameLine = "Failed to set registry dword value:" + kLongName + ",42\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, DwordWriteFailures,
    ::testing::Values(
        DwordWrite{"AbsentPath", nullptr, "Value", "Bad path specified\n"},
        // The registry refuses a key name over 255 bytes.
        DwordWrite{"KeyNameTooLong", kLongKey.c_str(), "Value", "Failed to open registry key\n"},
        DwordWrite{"ValueNameTooLong", "App", kLongName.c_str(), kLongNameLine.c_str()}),
    [](const auto& testCase) { return std::string(testCase.param.label); });

TEST_F(Numbers, NegativeNumberInTheSetFailureLineIsSigned) {
  EXPECT_EQ(cfgSetDword("App", kLongName.c_str(), -5, log_.stream()), -1);
  EXPECT_EQ(log_.take(), "Failed to set registry dword value:" + kLongName + ",-5\n");
}

TEST_F(Numbers, WritingCreatesEveryMissingKeyAndReadingCreatesNone) {
  int failed = 0;
  // A failed read of a/b/c leaves not even the first key level behind.
  EXPECT_EQ(cfgGetDword("a/b/c", "n", &failed, nullptr), -1);
  EXPECT_FALSE(keyExists("Software\\Quillmar\\a"));
  EXPECT_FALSE(keyExists("Software\\Quillmar"));

  ASSERT_EQ(cfgSetDword("a/b/c", "n", 7, nullptr), 0);
  EXPECT_TRUE(keyExists("Software\\Quillmar\\a"));
  EXPECT_TRUE(keyExists("Software\\Quillmar\\a\\b"));
  EXPECT_TRUE(keyExists("Software\\Quillmar\\a\\b\\c"));
  EXPECT_EQ(cfgGetDword("a/b/c", "n", &failed, nullptr), 7);
  EXPECT_EQ(failed, 0);
}

TEST_F(Numbers, EmptyCallerPathIsTheRootKey) {
  // An empty path stores the value directly in the root key.
  ASSERT_EQ(cfgSetDword("", "Top", 5, nullptr), 0);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quillmar", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD value = 0, size = 4;
  EXPECT_EQ(RegQueryValueExA(key, "Top", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                             &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 5u);
  RegCloseKey(key);
}

TEST_F(Numbers, SeparatorsAtTheEdgesReachTheSameKey) {
  // Leading, trailing and doubled slashes add no empty key levels, so the plain path reaches the
  // same key.
  ASSERT_EQ(cfgSetDword("/Edge//Key/", "n", 3, nullptr), 0);
  int failed = 1;
  EXPECT_EQ(cfgGetDword("Edge/Key", "n", &failed, nullptr), 3);
  EXPECT_EQ(failed, 0);
}

TEST_F(Numbers, StoredMinusOneIsToldFromFailureByTheFlag) {
  ASSERT_EQ(cfgSetDword("App", "Minus", -1, nullptr), 0);
  int failed = 1;
  EXPECT_EQ(cfgGetDword("App", "Minus", &failed, nullptr), -1);
  EXPECT_EQ(failed, 0);
  // Both return -1 here; only the flag tells a missing value from a stored -1.
  EXPECT_EQ(cfgGetDword("App", "Other", &failed, nullptr), -1);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(cfgGetDword("App", "Minus", &failed, nullptr), -1);
  EXPECT_EQ(failed, 0);  // reset by the next call
}

TEST_F(Numbers, ExhaustedHeapIsABadPath) {
  ASSERT_EQ(cfgSetDword("App", "n", 1, nullptr), 0);
  int failed = 0;
  // With allocation failing at once, both calls report the same line an absent path gives.
  morvix::testing::failAllocationAfter(0);
  EXPECT_EQ(cfgGetDword("App", "n", &failed, log_.stream()), -1);
  EXPECT_EQ(failed, 1);
  morvix::testing::failAllocationAfter(0);
  EXPECT_EQ(cfgSetDword("App", "n", 2, log_.stream()), -1);
  EXPECT_EQ(log_.take(), "Bad path specified\nBad path specified\n");
  // The failed write left the earlier 1 in place.
  EXPECT_EQ(cfgGetDword("App", "n", &failed, nullptr), 1);  // nothing was written
}

}  // namespace
