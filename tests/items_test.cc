/*
 * Tests how binary items are stored and read through cfgSetItem and cfgGetItem, each test on a
 * fresh hive from HiveTest, and checks both the return value and the exact diagnostic line written
 * to the captured stream. Items from itemNew and cfgGetItem are held in OwnedItem, so itemKill
 * runs even when an assertion stops a test early. Each parameterised failure case runs twice: once
 * with a stream, where its line is compared, and once with a null stream, where only the failing
 * result is checked.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "heap.h"
#include "hive_fixture.h"
#include "morvix.h"

namespace {

// Deleter that hands items back to itemKill instead of delete, matching how the library allocated
// them.
struct KillItem {
  void operator()(Item* item) const { itemKill(item); }
};
using OwnedItem = std::unique_ptr<Item, KillItem>;

// Copies length bytes from data; a zero-length item gives an empty vector.
std::vector<unsigned char> bytesOf(const Item& item) {
  return std::vector<unsigned char>(item.data, item.data + item.length);
}

class Items : public HiveTest {};

TEST_F(Items, RoundTripsFromEmptyToHundredsOfKilobytes) {
  std::mt19937 random(7);
  // Covers empty, one byte, 1 KiB and 300 KiB (307200 bytes); the generator's fixed seed of 7
  // makes the bytes repeat from run to run.
  for (const uint32_t length : {0u, 1u, 1024u, 300u * 1024u}) {
    SCOPED_TRACE(length);
    // No source bytes are given to itemNew; the loop below fills the block.
    OwnedItem stored(itemNew(length, nullptr));
    ASSERT_TRUE(stored);
    for (uint32_t i = 0; i < length; ++i) stored->data[i] = static_cast<unsigned char>(random());
    ASSERT_EQ(cfgSetItem("App/Blocks", "Block", stored.get(), log_.stream()), 0);

    OwnedItem read(cfgGetItem("App/Blocks", "Block", log_.stream()));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->length, length);
    EXPECT_EQ(bytesOf(*read), bytesOf(*stored));
    // An empty value still reads as a record with a block of its own.
    EXPECT_NE(read->data, nullptr);
  }
  // A successful round trip at every size writes no diagnostic line at all.
  EXPECT_EQ(log_.take(), "");
}

TEST_F(Items, NullItemDeletesTheValue) {
  const unsigned char bytes[3] = {1, 2, 3};
  OwnedItem stored(itemNew(3, bytes));
  ASSERT_EQ(cfgSetItem("App", "Block", stored.get(), nullptr), 0);
  // The first null-item call deletes the stored value and returns 0; the second finds nothing to
  // delete, so it returns -1 and logs the line.
  EXPECT_EQ(cfgSetItem("App", "Block", nullptr, log_.stream()), 0);
  EXPECT_FALSE(OwnedItem(cfgGetItem("App", "Block", nullptr)));
  EXPECT_EQ(cfgSetItem("App", "Block", nullptr, log_.stream()), -1);
  EXPECT_EQ(log_.take(), "Failed to remove registry binary value:Block\n");
}

TEST_F(Items, DeletionUnderAMissingPathCreatesThePathFirst) {
  // The call fails, yet the key exists afterwards, so the path is created before the removal is
  // attempted.
  EXPECT_EQ(cfgSetItem("New/Path", "Block", nullptr, log_.stream()), -1);
  EXPECT_EQ(log_.take(), "Failed to remove registry binary value:Block\n");
  EXPECT_TRUE(keyExists("Software\\Quillmar\\New\\Path"));
}

TEST_F(Items, FailedDataAllocationLeavesNothingAllocated) {
  const unsigned char bytes[4] = {9, 8, 7, 6};
  OwnedItem stored(itemNew(4, bytes));
  ASSERT_EQ(cfgSetItem("App", "Block", stored.get(), nullptr), 0);
  // The composed path is the first block the call allocates, the data the
  // second; the leak checker of the sanitizer build watches the record.
  morvix::testing::failAllocationAfter(1);
  EXPECT_FALSE(OwnedItem(cfgGetItem("App", "Block", log_.stream())));
  EXPECT_EQ(log_.take(), "Failed to allocate space for registry binary value:Block\n");
  // After the failed read the stored value is intact and allocation works again.
  OwnedItem read(cfgGetItem("App", "Block", nullptr));
  ASSERT_TRUE(read);
  EXPECT_EQ(bytesOf(*read), bytesOf(*stored));
}

// One failing call: label names the instance, and line is the exact text expected on the stream.
struct ItemFailure {
  const char* label;
  std::function<bool(FILE*)> call;  // true when the result was the failure
  std::string line;
};

// kLongKey is a single key name long enough that the key cannot be made.
const std::string kLongName(16384, 'n');  // refused by every registry
const std::string kLongKey(256, 'k');
// Two bytes, "ab"; the const_cast is only there because Item's data field is not const.
const Item kTwoBytes{2, const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("ab"))};

class ItemFailures : public Items, public ::testing::WithParamInterface<ItemFailure> {
 protected:
  // A dword and a string under App let the get cases check that a value of another type reads as a
  // missing binary value.
  void SetUp() override {
    Items::SetUp();
    ASSERT_EQ(cfgSetDword("App", "Number", 5, nullptr), 0);
    ASSERT_EQ(cfgSetString("App", "Text", "text", nullptr), 0);
  }
};

TEST_P(ItemFailures, ResultAndLineWithAndWithoutAStream) {
  EXPECT_TRUE(GetParam().call(log_.stream()));
  EXPECT_EQ(log_.take(), GetParam().line);
  EXPECT_TRUE(GetParam().call(nullptr));
}

// Takes ownership so that an item returned by mistake is still released.
bool getFails(const char* path, const char* name, FILE* log) {
  OwnedItem item(cfgGetItem(path, name, log));
  return !item;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ItemFailures,
    ::testing::Values(
        ItemFailure{"GetAbsentPath", [](FILE* f) { return getFails(nullptr, "Block", f); },
                    "Bad path specified\n"},
        ItemFailure{"GetMissingKey", [](FILE* f) { return getFails("Nope", "Block", f); },
                    "Failed to find registry key\n"},
        ItemFailure{"GetMissingValue", [](FILE* f) { return getFails("App", "Block", f); },
                    "Failed to find registry binary value:Block\n"},
        ItemFailure{"GetANumber", [](FILE* f) { return getFails("App", "Number", f); },
                    "Failed to find registry binary value:Number\n"},
        ItemFailure{"GetAText", [](FILE* f) { return getFails("App", "Text", f); },
                    "Failed to find registry binary value:Text\n"},
        ItemFailure{"SetAbsentPath",
                    [](FILE* f) { return cfgSetItem(nullptr, "Block", &kTwoBytes, f) == -1; },
                    "Bad path specified\n"},
        ItemFailure{"SetKeyNotMade",
                    [](FILE* f) {
                      return cfgSetItem(kLongKey.c_str(), "Block", &kTwoBytes, f) == -1;
                    },
                    "Failed to find registry key\n"},
        ItemFailure{"SetRefused",
                    [](FILE* f) {
                      // The key App exists here, so the call gets as far as setting the value, and
                      // the line repeats the whole refused name.
                      return cfgSetItem("App", kLongName.c_str(), &kTwoBytes, f) == -1;
                    },
                    "Failed to set registry binary value:" + kLongName + "\n"}),
    [](const auto& testCase) { return std::string(testCase.param.label); });

}  // namespace
