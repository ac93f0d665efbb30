// Registry answers that programs rely on, asserted alike on Linux, against
// our hive, and under Wine, against a real registry: where both pass, the
// two agree.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "hive_fixture.h"

namespace {

// Both values and every subkey in these tests live under this path in HKEY_LOCAL_MACHINE.
constexpr char kKeyPath[] = "Software\\Quillmar\\Fidelity";

class Fidelity : public HiveTest {
 protected:
  void SetUp() override {
    HiveTest::SetUp();
    const DWORD number = 0x11223344;
    // REG_DWORD 0x11223344 is 4 bytes.
    putRawValue(kKeyPath, "abcdefgh", REG_DWORD, &number, 4);
    // 12 bytes: the 11 characters plus the terminator, which the size tests below expect back.
    putRawValue(kKeyPath, "t", REG_SZ, "hello world", 12);
    // key_ is a read-only handle shared by the tests; TearDown closes it.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_READ, &key_), ERROR_SUCCESS);
  }
  void TearDown() override {
    RegCloseKey(key_);
    HiveTest::TearDown();
  }
  HKEY key_ = nullptr;
};

struct AccessCase {
  const char* name;
  REGSAM access;
  // The result each operation is expected to give when the key is opened with access.
  LONG query, set, enumerate;
};

class GenericAccess : public Fidelity, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(GenericAccess, MapsToTheKeyRights) {
  const AccessCase& c = GetParam();
  HKEY key = nullptr;
  // Opening must succeed for every mask, even 0; the rights are checked only when the handle is
  // used.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKeyPath, 0, c.access, &key), ERROR_SUCCESS);
  BYTE data[64];
  DWORD size = sizeof data;
  EXPECT_EQ(RegQueryValueExA(key, "t", nullptr, nullptr, data, &size), c.query);
  // Two bytes: "x" and its terminator.
  EXPECT_EQ(RegSetValueExA(key, "w", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2), c.set);
  char name[64];
  // The key has no subkeys: an enumeration that is allowed finds none.
  EXPECT_EQ(RegEnumKeyA(key, 0, name, sizeof name), c.enumerate);
  RegCloseKey(key);
}

// Tests are named after each case's name field, so a failure names its mask.
INSTANTIATE_TEST_SUITE_P(
    Masks, GenericAccess,
    ::testing::Values(
        AccessCase{"GenericRead", GENERIC_READ, ERROR_SUCCESS, ERROR_ACCESS_DENIED,
                   ERROR_NO_MORE_ITEMS},
        AccessCase{"GenericWrite", GENERIC_WRITE, ERROR_ACCESS_DENIED, ERROR_SUCCESS,
                   ERROR_ACCESS_DENIED},
        AccessCase{"GenericExecute", GENERIC_EXECUTE, ERROR_SUCCESS, ERROR_ACCESS_DENIED,
                   ERROR_NO_MORE_ITEMS},
        AccessCase{"GenericAll", GENERIC_ALL, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_NO_MORE_ITEMS},
        AccessCase{"MaximumAllowed", MAXIMUM_ALLOWED, ERROR_SUCCESS, ERROR_SUCCESS,
                   ERROR_NO_MORE_ITEMS},
        AccessCase{"None", 0, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED}),
    [](const ::testing::TestParamInfo<AccessCase>& c) { return std::string(c.param.name); });

TEST_F(Fidelity, EnumValueWithTooSmallANameBufferStillReportsTypeAndSize) {
  // Values are listed in case-insensitive order: "abcdefgh" first.
  struct Case {
    DWORD nameCapacity, dataCapacity;
    bool withData;
  };
  // "abcdefgh" needs 9 characters with its terminator: capacity 4 is short with or without a data
  // buffer, and capacity 8 is still one short, this time with a 2-byte data buffer too.
  for (const Case c : {Case{4, 64, true}, Case{4, 64, false}, Case{8, 2, true}}) {
    SCOPED_TRACE(c.nameCapacity);
    char name[16];
    std::memset(name, 'Z', sizeof name);
    BYTE data[64];
    // 0xAA marks the type as not yet written, so the check below proves the call filled it in.
    DWORD nameLength = c.nameCapacity, type = 0xAA, size = c.dataCapacity;
    EXPECT_EQ(RegEnumValueA(key_, 0, name, &nameLength, nullptr, &type,
                            c.withData ? data : nullptr, &size),
              ERROR_MORE_DATA);
    // A name buffer that is too small leaves the length as the caller passed it.
    EXPECT_EQ(nameLength, c.nameCapacity);  // left as it was
    EXPECT_EQ(type, DWORD{REG_DWORD});
    // The data size is reported as 4 even when the name did not fit.
    EXPECT_EQ(size, 4u);
  }
}

TEST_F(Fidelity, QueryOfAMissingValueClearsTheTypeAndOnlyASizeQuery) {
  DWORD type = 0xAA, size = 0xBB;
  BYTE data[16];
  EXPECT_EQ(RegQueryValueExA(key_, "missing", nullptr, &type, data, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(type, DWORD{REG_NONE});
  // When a data buffer is passed, the size is left as it was on a missing value.
  EXPECT_EQ(size, 0xBBu);
  type = 0xAA;
  EXPECT_EQ(RegQueryValueExA(key_, "missing", nullptr, &type, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(type, DWORD{REG_NONE});
  EXPECT_EQ(size, 0u);
}

TEST_F(Fidelity, TypeAndSizeInOneVariableEndAsTheSize) {
  struct Case {
    const char* name;
    DWORD capacity;
    bool withData;
    LONG result;
    DWORD after;
  };
  for (const Case c : {Case{"t", 64, true, ERROR_SUCCESS, 12}, Case{"abcdefgh", 64, true, ERROR_SUCCESS, 4},
                       Case{"t", 2, true, ERROR_MORE_DATA, 12}, Case{"t", 0, false, ERROR_SUCCESS, 12}}) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.capacity));
    DWORD both = c.capacity;
    BYTE data[64];
    // The same variable is passed as both the type and the size, and the size is what it holds
    // afterwards: 12 for "t", 4 for "abcdefgh", even when the data did not fit or was not asked
    // for.
    EXPECT_EQ(RegQueryValueExA(key_, c.name, nullptr, &both, c.withData ? data : nullptr, &both),
              c.result);
    EXPECT_EQ(both, c.after);
  }
}

TEST_F(Fidelity, LocalMachineIsKnownWhicheverWayItWasWidened) {
  // 0x80000002 is HKEY_LOCAL_MACHINE as 32 bits, and the second form is the same value
  // sign-extended to 64 bits.
  for (const uint64_t bits : {uint64_t{0x80000002u}, uint64_t{0xFFFFFFFF80000002u}}) {
    SCOPED_TRACE(bits);
    // Where a handle is only 32 bits wide the widened form cannot be expressed, so it is skipped.
    if (sizeof(HKEY) < sizeof bits && (bits >> 32) != 0) continue;
    HKEY root = reinterpret_cast<HKEY>(static_cast<uintptr_t>(bits));
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(root, kKeyPath, 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
  }
}

// An index counts the key's subkeys as they are when it is asked, whatever
// the handle asked before: a key added or removed between two calls moves
// the names after it.
TEST_F(Fidelity, EnumerationCountsTheSubkeysAsTheyAreNow) {
  const std::string parent = std::string(kKeyPath) + "\\Listing";
  // Subkeys m and x, each holding a value v.
  for (const char* name : {"m", "x"}) {
    const std::string path = parent + "\\" + name;
    putRawValue(path.c_str(), "v", REG_SZ, "v", 2);
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, parent.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  char name[512];
  // Before a is added, index 0 is m.
  ASSERT_EQ(RegEnumKeyA(key, 0, name, sizeof name), ERROR_SUCCESS);
  EXPECT_STREQ(name, "m");
  // Adding "a" sorts it before "m", so the same handle now lists a m x.
  putRawValue((parent + "\\a").c_str(), "v", REG_SZ, "v", 2);
  std::string listed;
  // Stops at the first result that is not success, which follows the last subkey.
  for (DWORD i = 0; RegEnumKeyA(key, i, name, sizeof name) == ERROR_SUCCESS; ++i) {
    listed += name;
    listed += ' ';
  }
  EXPECT_EQ(listed, "a m x ");
  // And after a removal, the next index is counted afresh too.
  ASSERT_EQ(RegEnumKeyA(key, 0, name, sizeof name), ERROR_SUCCESS);
  HKEY writable = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (parent + "\\a").c_str(), 0, KEY_ALL_ACCESS,
                          &writable),
            ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueA(writable, "v"), ERROR_SUCCESS);
  RegCloseKey(writable);
  // With a gone the list is m x again, so index 1 is x, counted afresh after the handle last asked
  // for index 0.
  ASSERT_EQ(RegDeleteKeyA(key, "a"), ERROR_SUCCESS);
  ASSERT_EQ(RegEnumKeyA(key, 1, name, sizeof name), ERROR_SUCCESS);
  EXPECT_STREQ(name, "x");
  RegCloseKey(key);
}

TEST_F(Fidelity, QueryInfoCountsSubkeysValuesAndTheLongest) {
  const std::string parent = std::string(kKeyPath) + "\\Info";
  // Subkeys of 2 and 5 characters: the longest is 5, with no terminator counted.
  for (const char* name : {"ab", "cdefg"}) {
    putRawValue((parent + "\\" + name).c_str(), "v", REG_SZ, "v", 2);
  }
  putRawValue(parent.c_str(), "n", REG_DWORD, "\1\2\3\4", 4);
  // Values "n" and "longer" make the longest name 6 and the largest data 10 bytes.
  putRawValue(parent.c_str(), "longer", REG_BINARY, "0123456789", 10);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, parent.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  // 99 marks every output as unwritten until the call fills it.
  DWORD subkeys = 99, longestKey = 99, values = 99, longestName = 99, largest = 99;
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, &longestKey, nullptr,
                             &values, &longestName, &largest, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 2u);
  EXPECT_EQ(longestKey, 5u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(longestName, 6u);
  EXPECT_EQ(largest, 10u);
  RegCloseKey(key);
  // A key with nothing in it.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (parent + "\\ab").c_str(), 0, KEY_READ, &key),
            ERROR_SUCCESS);
  // Outputs that are not wanted may be passed as null.
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, &longestKey, nullptr,
                             &values, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 0u);
  EXPECT_EQ(longestKey, 0u);
  // Subkey ab has no subkeys but holds its one value v.
  EXPECT_EQ(values, 1u);
  RegCloseKey(key);
}

}  // namespace
