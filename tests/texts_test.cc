/*
 * Tests of the text setter and getter over the hive the fixture prepares: round trips, the stored
 * type and terminator, the 512-byte read limit, values written raw by others, deletion by a null
 * text, and the result and logged line of each failure. Every text read back passes through take,
 * which turns the returned copy into a std::string and releases it with allocmFreeFixed. Two
 * parameterized suites supply raw values and failing calls as tables, so each case is named by its
 * label.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hive_fixture.h"
#include "morvix.h"

namespace {

// The text read back, or "<null>"; releases the copy.
std::string take(char* text) {
  // A null result is a failed read; "<null>" lets it be compared like any text.
  if (text == nullptr) return "<null>";
  std::string copy(text);
  // The copy is made first, since the buffer is released here.
  allocmFreeFixed(text);
  return copy;
}

class Texts : public HiveTest {};

TEST_F(Texts, RoundTrips) {
  // Empty, bytes above 127 with a tab and quotes, and 511 characters: the longest text that reads
  // back, since 512 characters plus the terminator pass the limit.
  for (const std::string& text :
       {std::string(), std::string("hello"), std::string("caf\xc3\xa9 \t\"quoted\""),
        std::string(511, 'x')}) {
    SCOPED_TRACE(text.size());
    ASSERT_EQ(cfgSetString("App/Strings", "Text", text.c_str(), log_.stream()), 0);
    EXPECT_EQ(take(cfgGetString("App/Strings", "Text", log_.stream())), text);
  }
  EXPECT_EQ(log_.take(), "");
}

TEST_F(Texts, StoredAsTypeSzWithTheTerminator) {
  ASSERT_EQ(cfgSetString("App", "Text", "abc", nullptr), 0);
  ASSERT_EQ(cfgSetString("App", "Empty", "", nullptr), 0);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quillmar\\App", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  // Eight bytes hold "abc" and its terminator; size is reset before the second query because
  // RegQueryValueExA overwrites it with the byte count it returned.
  BYTE data[8];
  DWORD type = 0, size = sizeof data;
  EXPECT_EQ(RegQueryValueExA(key, "Text", nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD{REG_SZ});
  // Comparing with four bytes checks that the terminator itself is stored: size comes back 4, not
  // 3.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), std::string("abc", 4));
  size = sizeof data;
  EXPECT_EQ(RegQueryValueExA(key, "Empty", nullptr, &type, data, &size), ERROR_SUCCESS);
  // An empty text stores its terminator alone.
  EXPECT_EQ(size, 1u);
  RegCloseKey(key);
}

// 512 characters and the terminator make 513 stored bytes, one over what a read accepts, as the
// raw 513-byte case also shows.
TEST_F(Texts, ATextOf512CharactersIsWrittenButNotReadBack) {
  const std::string text(512, 'y');
  ASSERT_EQ(cfgSetString("App", "Long", text.c_str(), log_.stream()), 0);
  EXPECT_EQ(take(cfgGetString("App", "Long", log_.stream())), "<null>");
  EXPECT_EQ(log_.take(), "Failed to find registry string value:Long\n");
}

// Values stored by others: the type is not examined, and the text ends at
// the first zero byte or after the last byte.
struct RawText {
  const char* label;
  DWORD type;
  std::string data;
  std::string read;
};

class RawTexts : public Texts, public ::testing::WithParamInterface<RawText> {};

TEST_P(RawTexts, ReadAsText) {
  const RawText& c = GetParam();
  // The size excludes the terminator std::string keeps, so "abc" is stored as three bytes with no
  // zero after it.
  putRawValue("Software\\Quillmar\\Raw", "v", c.type, c.data.data(),
              static_cast<DWORD>(c.data.size()));
  EXPECT_EQ(take(cfgGetString("Raw", "v", log_.stream())), c.read);
  // A failed read logs the value's name; a successful one logs nothing.
  EXPECT_EQ(log_.take(), c.read == "<null>" ? "Failed to find registry string value:v\n" : "");
}

// Number stores the bytes 'A', 'B', 0, 0 as a REG_DWORD and reads as "AB"; 512 unterminated bytes
// still read whole, while 513 fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, RawTexts,
    ::testing::Values(
        RawText{"NoTerminator", REG_SZ, "abc", "abc"},
        RawText{"BinaryWithoutTerminator", REG_BINARY, "bytes", "bytes"},
        RawText{"EmbeddedZero", REG_BINARY, std::string("ab\0cd", 5), "ab"},
        RawText{"Number", REG_DWORD, std::string("AB\0\0", 4), "AB"},
        RawText{"Empty", REG_BINARY, "", ""},
        RawText{"Exactly512BytesUnterminated", REG_BINARY, std::string(512, 'z'),
                std::string(512, 'z')},
        RawText{"513Bytes", REG_BINARY, std::string(513, 'z'), "<null>"}),
    [](const auto& testCase) { return std::string(testCase.param.label); });

TEST_F(Texts, NullTextDeletesTheValue) {
  ASSERT_EQ(cfgSetString("App", "Text", "doomed", nullptr), 0);
  // A null text removes the value instead of storing one.
  EXPECT_EQ(cfgSetString("App", "Text", nullptr, log_.stream()), 0);
  EXPECT_EQ(take(cfgGetString("App", "Text", nullptr)), "<null>");
  // Deleting it again is refused: it is not there.
  EXPECT_EQ(cfgSetString("App", "Text", nullptr, log_.stream()), -1);
  // The failed removal names the value and prints the absent text as "(null)".
  EXPECT_EQ(log_.take(), "Failed to remove registry string value:Text,(null)\n");
}

TEST_F(Texts, DeletionUnderAMissingPathCreatesThePathFirst) {
  // The removal fails, yet the path was created on the way to it.
  EXPECT_EQ(cfgSetString("New/Path", "Text", nullptr, log_.stream()), -1);
  EXPECT_EQ(log_.take(), "Failed to remove registry string value:Text,(null)\n");
  EXPECT_TRUE(keyExists("Software\\Quillmar\\New\\Path"));
}

struct TextFailure {
  const char* label;
  std::function<bool(FILE*)> call;  // true when the result was the failure
  std::string line;
};

const std::string kLongName(16384, 'n');  // refused by every registry
// One over the 255-character limit on a registry key name, so the key can be neither created nor
// found.
const std::string kLongKey(256, 'k');

class TextFailures : public Texts, public ::testing::WithParamInterface<TextFailure> {
 protected:
  // Every case starts with App\Text present, so only the call under test fails; GetMissingValue
  // relies on App existing.
  void SetUp() override {
    Texts::SetUp();
    ASSERT_EQ(cfgSetString("App", "Text", "present", nullptr), 0);
  }
};

TEST_P(TextFailures, ResultAndLineWithAndWithoutAStream) {
  // Each call runs twice: with a stream it logs the expected line, and with a null stream it must
  // still fail.
  EXPECT_TRUE(GetParam().call(log_.stream()));
  EXPECT_EQ(log_.take(), GetParam().line);
  EXPECT_TRUE(GetParam().call(nullptr));
}

// A refused set logs both the name and the text it tried to store.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextFailures,
    ::testing::Values(
        TextFailure{"GetAbsentPath",
                    [](FILE* f) { return cfgGetString(nullptr, "Text", f) == nullptr; },
                    "Bad path specified\n"},
        TextFailure{"GetMissingKey",
                    [](FILE* f) { return cfgGetString("Nope", "Text", f) == nullptr; },
                    "Failed to find registry key\n"},
        TextFailure{"GetMissingValue",
                    [](FILE* f) { return cfgGetString("App", "Other", f) == nullptr; },
                    "Failed to find registry string value:Other\n"},
        TextFailure{"GetAbsentName",
                    [](FILE* f) { return cfgGetString("App", nullptr, f) == nullptr; },
                    "Failed to find registry string value:(null)\n"},
        TextFailure{"SetAbsentPath",
                    [](FILE* f) { return cfgSetString(nullptr, "Text", "x", f) == -1; },
                    "Bad path specified\n"},
        TextFailure{"SetKeyNotMade",
                    [](FILE* f) { return cfgSetString(kLongKey.c_str(), "Text", "x", f) == -1; },
                    "Failed to find registry key\n"},
        TextFailure{"SetRefused",
                    [](FILE* f) { return cfgSetString("App", kLongName.c_str(), "x", f) == -1; },
                    "Failed to set registry string value:" + kLongName + ",x\n"}),
    [](const auto& testCase) { return std::string(testCase.param.label); });

}  // namespace
