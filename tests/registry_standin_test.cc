// The hive that answers the registry calls where the platform has no
// registry: how it behaves, alone and under many threads and processes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <filesystem>
#include <thread>
#include <vector>

#include "hive_fixture.h"

namespace {

// An open key, closed on scope exit.
class Key {
 public:
  Key() = default;
  ~Key() { close(); }
  Key(const Key&) = delete;
  // Closes whatever it held first, so one Key can serve a series of opens without leaking the
  // earlier handle. Copying is deleted so that two Keys never close one handle.
  HKEY* out() { close(); return &handle_; }
  HKEY get() const { return handle_; }
  void close() {
    if (handle_ != nullptr) RegCloseKey(handle_);
    handle_ = nullptr;
  }

 private:
  HKEY handle_ = nullptr;
};

// Makes every missing key on the path; disposition may be left null when the caller does not need
// it.
LONG create(HKEY parent, const std::string& path, Key& key, DWORD* disposition = nullptr) {
  return RegCreateKeyExA(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_ALL_ACCESS, nullptr, key.out(), disposition);
}
LONG open(HKEY parent, const std::string& path, REGSAM access, Key& key) {
  return RegOpenKeyExA(parent, path.c_str(), 0, access, key.out());
}
LONG setText(HKEY key, const char* name, const std::string& text) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}
// The buffer starts zeroed and the size given is one short of it, so the text ends in a terminator
// even if the stored data lacks one. Any failure, ERROR_KEY_DELETED included, comes back as
// "<missing>", which the tests compare against.
std::string getText(HKEY key, const char* name) {
  char buffer[1024] = {};
  DWORD size = sizeof buffer - 1;
  if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) !=
      ERROR_SUCCESS) {
    return "<missing>";
  }
  return std::string(buffer);
}
// Asks from index 0 until the first answer that is not success, so both the end of the list and a
// name too long for 512 bytes stop it.
std::vector<std::string> subkeys(HKEY key) {
  std::vector<std::string> names;
  char name[512];
  for (DWORD i = 0; RegEnumKeyA(key, i, name, sizeof name) == ERROR_SUCCESS; ++i) {
    names.emplace_back(name);
  }
  return names;
}

class Standin : public HiveTest {};

// The second create, written in other case, opens the same key, so the root lists one subkey.
// Setting COLOUR overwrites Colour, yet enumeration still gives Colour, with a length of 6 that
// leaves out the terminator.
TEST_F(Standin, NamesAreCaseInsensitiveAndKeepTheCaseTheyWereMadeWith) {
  Key key, again;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "Software\\MixedCase", key), ERROR_SUCCESS);
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\MIXEDCASE", again), ERROR_SUCCESS);
  EXPECT_EQ(subkeys(HKEY_LOCAL_MACHINE), std::vector<std::string>{"Software"});

  ASSERT_EQ(setText(key.get(), "Colour", "red"), ERROR_SUCCESS);
  ASSERT_EQ(setText(again.get(), "COLOUR", "blue"), ERROR_SUCCESS);
  EXPECT_EQ(getText(key.get(), "colour"), "blue");
  char name[64];
  DWORD nameLength = sizeof name;
  ASSERT_EQ(RegEnumValueA(key.get(), 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_STREQ(name, "Colour");
  EXPECT_EQ(nameLength, 6u);
}

// Each path below has doubled or trailing separators and must reach the same key a\\b. Listing a
// afterwards shows that none of them made an empty-named key.
TEST_F(Standin, EmptyPathComponentsAreSkipped) {
  Key made;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "a\\b", made), ERROR_SUCCESS);
  ASSERT_EQ(setText(made.get(), "v", "here"), ERROR_SUCCESS);
  for (const char* path : {"a\\\\b", "a\\b\\", "a\\\\\\b\\\\"}) {
    SCOPED_TRACE(path);
    Key key;
    ASSERT_EQ(open(HKEY_LOCAL_MACHINE, path, KEY_READ, key), ERROR_SUCCESS);
    EXPECT_EQ(getText(key.get(), "v"), "here");
  }
  Key a, refused;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "a", KEY_READ, a), ERROR_SUCCESS);
  EXPECT_EQ(subkeys(a.get()), std::vector<std::string>{"b"});
  // A leading separator is refused, as the platform does.
  EXPECT_EQ(open(HKEY_LOCAL_MACHINE, "\\a\\b", KEY_READ, refused), ERROR_BAD_PATHNAME);
  EXPECT_EQ(create(HKEY_LOCAL_MACHINE, "\\a\\c", refused), ERROR_BAD_PATHNAME);
  EXPECT_EQ(open(a.get(), "\\b", KEY_READ, refused), ERROR_BAD_PATHNAME);
}

// Open fails for a missing leaf and a missing first component alike. Create reports
// REG_CREATED_NEW_KEY the first time and REG_OPENED_EXISTING_KEY the second, and every ancestor it
// made can be opened.
TEST_F(Standin, CreateMakesEveryMissingKeyAndOpenNeverCreates) {
  Key key;
  EXPECT_EQ(open(HKEY_LOCAL_MACHINE, "x\\y\\z", KEY_READ, key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(open(HKEY_LOCAL_MACHINE, "x", KEY_READ, key), ERROR_FILE_NOT_FOUND);
  DWORD disposition = 0;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "x\\y\\z", key, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, DWORD{REG_CREATED_NEW_KEY});
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "x\\y\\z", key, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, DWORD{REG_OPENED_EXISTING_KEY});
  for (const char* path : {"x", "x\\y", "x\\y\\z"}) {
    EXPECT_EQ(open(HKEY_LOCAL_MACHINE, path, KEY_READ, key), ERROR_SUCCESS) << path;
  }
  // Relative to an open key as well.
  Key y, w;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "x\\y", KEY_ALL_ACCESS, y), ERROR_SUCCESS);
  // v\\w is made below x\\y, so it is found from the root as x\\y\\v\\w.
  ASSERT_EQ(create(y.get(), "v\\w", w), ERROR_SUCCESS);
  EXPECT_EQ(open(HKEY_LOCAL_MACHINE, "x\\y\\v\\w", KEY_READ, key), ERROR_SUCCESS);
}

TEST_F(Standin, ReadHandleCannotChangeItsValues) {
  Key made, key;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "k", made), ERROR_SUCCESS);
  ASSERT_EQ(setText(made.get(), "v", "kept"), ERROR_SUCCESS);
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "k", KEY_READ, key), ERROR_SUCCESS);
  // Value changes through a KEY_READ handle are refused even for a value that does not exist: that
  // delete is refused, not reported as missing.
  EXPECT_EQ(setText(key.get(), "v", "changed"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(setText(key.get(), "new", "x"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueA(key.get(), "v"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueA(key.get(), "missing"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(getText(key.get(), "v"), "kept");
  // Keys below it are another matter: as on the platform, making or deleting
  // them asks only whether the process may change the hive.
  Key sub;
  EXPECT_EQ(create(key.get(), "sub", sub), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(key.get(), "sub"), ERROR_SUCCESS);
}

TEST_F(Standin, QueryReportsSizesAndNeverWritesPastTheBuffer) {
  Key key;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "q", key), ERROR_SUCCESS);
  const BYTE ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(RegSetValueExA(key.get(), "ten", 0, REG_BINARY, ten, 10), ERROR_SUCCESS);

  DWORD type = 0, size = 0;
  // Null data with a size pointer asks only for the type and size, here 10 bytes of REG_BINARY.
  EXPECT_EQ(RegQueryValueExA(key.get(), "ten", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD{REG_BINARY});
  EXPECT_EQ(size, 10u);

  BYTE buffer[8];
  std::memset(buffer, 0xEE, sizeof buffer);
  size = 4;
  // A 4-byte buffer for 10 bytes answers ERROR_MORE_DATA and sets size to the 10 needed. Bytes 4
  // to 7, still 0xEE, show that nothing was written past the 4 allowed.
  EXPECT_EQ(RegQueryValueExA(key.get(), "ten", nullptr, &type, buffer, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 10u);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(buffer[i], 0xEE) << i;

  size = sizeof buffer;
  EXPECT_EQ(RegQueryValueExA(key.get(), "none", nullptr, &type, buffer, &size),
            ERROR_FILE_NOT_FOUND);
  // Data without a size pointer is refused as ERROR_INVALID_PARAMETER.
  EXPECT_EQ(RegQueryValueExA(key.get(), "ten", nullptr, &type, buffer, nullptr),
            ERROR_INVALID_PARAMETER);

  // The default value has the empty name; a null name means it too.
  ASSERT_EQ(setText(key.get(), nullptr, "default"), ERROR_SUCCESS);
  EXPECT_EQ(getText(key.get(), ""), "default");
}

TEST_F(Standin, SubkeysAreListedInCaseInsensitiveOrder) {
  Key parent, child;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "list", parent), ERROR_SUCCESS);
  for (const char* name : {"b", "_x", "C", "a", "B2"}) {
    ASSERT_EQ(create(parent.get(), name, child), ERROR_SUCCESS);
  }
  // Compared without case, _x comes first. Folded to lower case, '_' (0x5F) sorts below 'a'
  // (0x61); folded to upper case it would follow 'C' (0x43).
  EXPECT_EQ(subkeys(parent.get()), (std::vector<std::string>{"_x", "a", "b", "B2", "C"}));
  char name[512];
  EXPECT_EQ(RegEnumKeyA(parent.get(), 5, name, sizeof name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegEnumKeyA(parent.get(), 3, name, 2), ERROR_MORE_DATA);  // "B2" needs 3
  // child holds the last key made, B2, which has no subkeys.
  EXPECT_EQ(RegEnumKeyA(child.get(), 0, name, sizeof name), ERROR_NO_MORE_ITEMS);
}

// An enumeration resumes where it stopped; asking again, going back or
// jumping ahead answers by position all the same.
TEST_F(Standin, EnumerationAnswersByPositionInAnyOrderOfAsking) {
  Key parent, child;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "many", parent), ERROR_SUCCESS);
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    char name[16];
    // Because 7 and 300 share no factor, (i * 7) % 300 takes each value from 0 to 299 exactly
    // once. So k000 to k299 are all made, but out of order (k000, k007, k014, ...). Each name is
    // also made a value of the parent, so keys and values list alike.
    std::snprintf(name, sizeof name, "k%03d", (i * 7) % 300);
    ASSERT_EQ(create(parent.get(), name, child), ERROR_SUCCESS);
    ASSERT_EQ(setText(parent.get(), name, name), ERROR_SUCCESS);
  }
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "k%03d", i);
    expected.emplace_back(name);
  }
  EXPECT_EQ(subkeys(parent.get()), expected);
  // The indices repeat (1, 1 and 3, 3), go back (251 to 3) and jump ahead (2 to 250).
  for (const DWORD index : {0u, 1u, 1u, 2u, 250u, 251u, 3u, 3u, 299u}) {
    SCOPED_TRACE(index);
    char name[16];
    ASSERT_EQ(RegEnumKeyA(parent.get(), index, name, sizeof name), ERROR_SUCCESS);
    EXPECT_EQ(name, expected[index]);
    DWORD nameLength = sizeof name;
    ASSERT_EQ(RegEnumValueA(parent.get(), index, name, &nameLength, nullptr, nullptr, nullptr,
                            nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(name, expected[index]);
  }
  char name[16];
  EXPECT_EQ(RegEnumKeyA(parent.get(), 300, name, sizeof name), ERROR_NO_MORE_ITEMS);
}

TEST_F(Standin, ValuesAreEnumeratedWithTypeAndData) {
  Key key;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "vals", key), ERROR_SUCCESS);
  const DWORD number = 9;
  ASSERT_EQ(RegSetValueExA(key.get(), "n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                           4),
            ERROR_SUCCESS);
  ASSERT_EQ(setText(key.get(), "s", "text"), ERROR_SUCCESS);
  char name[16];
  BYTE data[16];
  DWORD nameLength = sizeof name, type = 0, size = sizeof data;
  // Index 1 answers s; its size of 5 is "text" plus its terminator.
  ASSERT_EQ(RegEnumValueA(key.get(), 1, name, &nameLength, nullptr, &type, data, &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(name, "s");
  EXPECT_EQ(type, DWORD{REG_SZ});
  EXPECT_EQ(size, 5u);
  nameLength = sizeof name;
  size = 2;
  // Index 0, the DWORD, with room for 2 bytes answers ERROR_MORE_DATA and the 4 bytes it needs.
  EXPECT_EQ(RegEnumValueA(key.get(), 0, name, &nameLength, nullptr, &type, data, &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  nameLength = sizeof name;
  EXPECT_EQ(RegEnumValueA(key.get(), 2, name, &nameLength, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
}

TEST_F(Standin, DeleteKeyRefusesSubkeysAndTheEmptyNameMeansTheKeyItself) {
  Key parent, child, gone;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "p\\c", child), ERROR_SUCCESS);
  ASSERT_EQ(setText(child.get(), "v", "x"), ERROR_SUCCESS);
  // p still has c below it, so deleting p is refused rather than removing both.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "p"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "p\\missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);  // the root stays

  // The empty name deletes the key that child names.
  ASSERT_EQ(RegDeleteKeyA(child.get(), ""), ERROR_SUCCESS);
  EXPECT_EQ(open(HKEY_LOCAL_MACHINE, "p\\c", KEY_READ, gone), ERROR_FILE_NOT_FOUND);
  // The handle outlives its key and says so; its values went with it.
  EXPECT_EQ(getText(child.get(), "v"), "<missing>");
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(child.get(), "v", nullptr, nullptr, nullptr, &size),
            ERROR_KEY_DELETED);
  EXPECT_EQ(setText(child.get(), "v", "y"), ERROR_KEY_DELETED);
  EXPECT_EQ(create(child.get(), "again", gone), ERROR_KEY_DELETED);
  char name[16];
  EXPECT_EQ(RegEnumKeyA(child.get(), 0, name, sizeof name), ERROR_KEY_DELETED);

  // A key of the same name made afterwards is another key.
  Key reborn;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "p\\c", reborn), ERROR_SUCCESS);
  EXPECT_EQ(getText(reborn.get(), "v"), "<missing>");
  EXPECT_EQ(setText(child.get(), "v", "y"), ERROR_KEY_DELETED);

  // Deleting P\\C finds p\\c without regard to case. Once p has no subkey it can go too, leaving
  // the root with none.
  ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "P\\C"), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "p"), ERROR_SUCCESS);
  EXPECT_EQ(subkeys(HKEY_LOCAL_MACHINE), std::vector<std::string>{});
}

TEST_F(Standin, NamesUpTo255BytesWorkAndLongerOnesAreRefusedNotCut) {
  const std::string longest(255, 'k'), tooLong(256, 'k');
  Key key, missing;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "n\\" + longest, key), ERROR_SUCCESS);
  // A 256-byte name is refused, not cut. Cut to 255 bytes it would name the key just made, and the
  // create would succeed; the listing of n below shows only the 255-byte key.
  EXPECT_NE(create(HKEY_LOCAL_MACHINE, "n\\" + tooLong, missing), ERROR_SUCCESS);
  EXPECT_NE(open(HKEY_LOCAL_MACHINE, "n\\" + tooLong, KEY_READ, missing), ERROR_SUCCESS);
  Key n;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "n", KEY_READ, n), ERROR_SUCCESS);
  EXPECT_EQ(subkeys(n.get()), std::vector<std::string>{longest});

  const std::string longestName(255, 'v'), tooLongName(256, 'v');
  EXPECT_EQ(setText(key.get(), longestName.c_str(), "ok"), ERROR_SUCCESS);
  EXPECT_EQ(getText(key.get(), longestName.c_str()), "ok");
  EXPECT_NE(setText(key.get(), tooLongName.c_str(), "no"), ERROR_SUCCESS);
  EXPECT_EQ(getText(key.get(), tooLongName.c_str()), "<missing>");
}

TEST_F(Standin, HandlesThatWereNeverOpenedOrAreClosedAreInvalid) {
  Key made;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "h", made), ERROR_SUCCESS);
  HKEY raw = made.get();
  ASSERT_EQ(RegCloseKey(raw), ERROR_SUCCESS);
  *made.out() = nullptr;
  // The handle is closed already, so closing it again and setting through it are both invalid, as
  // is a value no open returned. HKEY_LOCAL_MACHINE itself closes without error.
  EXPECT_EQ(RegCloseKey(raw), ERROR_INVALID_HANDLE);
  EXPECT_EQ(setText(raw, "v", "x"), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(uintptr_t{0x1234567C})), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(Standin, DataSurviveReopeningTheHive) {
  {
    Key key;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "persist", key), ERROR_SUCCESS);
    ASSERT_EQ(setText(key.get(), "v", "kept"), ERROR_SUCCESS);
  }
  // Drops what this process holds of the hive, so the read below comes from what was stored; the
  // path is given in other case.
  hiveResetForTesting();
  Key key;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "PERSIST", KEY_READ, key), ERROR_SUCCESS);
  EXPECT_EQ(getText(key.get(), "v"), "kept");
}

// inChildProcess gives back the child's result. Each step fails with its own code, so a status
// names the step.
TEST_F(Standin, ProcessesSeeEachOthersWritesAtOnce) {
  Key key;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "shared", key), ERROR_SUCCESS);
  ASSERT_EQ(setText(key.get(), "parent", "hello"), ERROR_SUCCESS);
  // The child uses the handle it inherited and a fresh one.
  const int status = inChildProcess([&] {
    if (getText(key.get(), "parent") != "hello") return 1;
    Key mine;
    if (create(HKEY_LOCAL_MACHINE, "shared\\child", mine) != ERROR_SUCCESS) return 2;
    return setText(mine.get(), "child", "hi") == ERROR_SUCCESS ? 0 : 3;
  });
  ASSERT_EQ(status, 0);
  Key child;
  ASSERT_EQ(open(key.get(), "child", KEY_READ, child), ERROR_SUCCESS);
  EXPECT_EQ(getText(child.get(), "child"), "hi");
}

// What this process remembers of the hive never hides a change that another
// process has made and returned from: each row changes the hive in a child
// after this process has read it, then reads again.
TEST_F(Standin, ReadsAfterAnotherProcessesChangeSeeIt) {
  // One row for each change the child makes to c\\k, with what a fresh open and the held handle
  // must see afterwards.
  struct Change {
    const char* name;
    std::function<LONG()> make;
    const char* valueAfter;   // through a fresh open of "c\\k"; null: the key is gone
    LONG heldHandleAfter;     // querying "v" through the handle held all along
  };
  const Change changes[] = {
      {"value changed", [] {
         Key k;
         LONG s = create(HKEY_LOCAL_MACHINE, "c\\k", k);
         return s != ERROR_SUCCESS ? s : setText(k.get(), "v", "new");
       }, "new", ERROR_SUCCESS},
      {"value deleted", [] {
         Key k;
         LONG s = create(HKEY_LOCAL_MACHINE, "c\\k", k);
         return s != ERROR_SUCCESS ? s : RegDeleteValueA(k.get(), "v");
       }, "<missing>", ERROR_FILE_NOT_FOUND},
      {"key deleted", [] { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, "c\\k"); }, nullptr,
       ERROR_KEY_DELETED},
      {"key deleted and made again", [] {
         LONG s = RegDeleteKeyA(HKEY_LOCAL_MACHINE, "c\\k");
         Key k;
         if (s == ERROR_SUCCESS) s = create(HKEY_LOCAL_MACHINE, "c\\k", k);
         return s != ERROR_SUCCESS ? s : setText(k.get(), "v", "reborn");
       }, "reborn", ERROR_KEY_DELETED},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    Key made, held;
    // Each row starts from c\\k holding v = old. made is closed, so only held stays open across
    // the change.
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "c\\k", made), ERROR_SUCCESS);
    ASSERT_EQ(setText(made.get(), "v", "old"), ERROR_SUCCESS);
    made.close();
    ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "c\\k", KEY_READ, held), ERROR_SUCCESS);
    for (int warm = 0; warm < 3; ++warm) {  // remembered, if anything is
      Key fresh;
      ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "c\\k", KEY_READ, fresh), ERROR_SUCCESS);
      ASSERT_EQ(getText(fresh.get(), "v"), "old");
      ASSERT_EQ(getText(held.get(), "v"), "old");
    }
    // The child has returned from its change before any of the reads below.
    ASSERT_EQ(inChildProcess([&] { return change.make() == ERROR_SUCCESS ? 0 : 1; }), 0);
    Key fresh;
    if (change.valueAfter == nullptr) {
      EXPECT_EQ(open(HKEY_LOCAL_MACHINE, "c\\k", KEY_READ, fresh), ERROR_FILE_NOT_FOUND);
    } else {
      ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "c\\k", KEY_READ, fresh), ERROR_SUCCESS);
      EXPECT_EQ(getText(fresh.get(), "v"), change.valueAfter);
    }
    char buffer[16];
    DWORD size = sizeof buffer;
    // held was opened before the change. A deleted key, even one made again, answers
    // ERROR_KEY_DELETED through it, while a deleted value gives ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(RegQueryValueExA(held.get(), "v", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(buffer), &size),
              change.heldHandleAfter);
    held.close();
    fresh.close();
    // The result is not checked: after the key-deleted row there is no c\\k to delete.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "c\\k");
  }
}

// Published databases put back by hand from an older copy are damage, not
// an answer: the owner publishes its live store again, and no reader, in
// this process or a new one, gets the older value.
TEST_F(Standin, PublishedFilesRestoredFromAnOlderCopyNeverAnswerWithIt) {
  Key key;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "stale", key), ERROR_SUCCESS);
  ASSERT_EQ(setText(key.get(), "v", "old"), ERROR_SUCCESS);
  const std::vector<std::string> files = publishedFiles();
  // Copies of the files as they hold old are saved before new is written, then moved back over the
  // files.
  for (const std::string& file : files) std::filesystem::copy_file(file, file + ".saved");
  ASSERT_EQ(setText(key.get(), "v", "new"), ERROR_SUCCESS);
  ASSERT_EQ(getText(key.get(), "v"), "new");
  for (const std::string& file : files) std::filesystem::rename(file + ".saved", file);
  EXPECT_EQ(inChildProcess([&] {
              Key mine;
              if (open(HKEY_LOCAL_MACHINE, "stale", KEY_READ, mine) != ERROR_SUCCESS) return 1;
              // A new process must read new despite the restored files.
              return getText(mine.get(), "v") == "new" ? 0 : 2;
            }),
            0);
  // This process trusts the files it has open for a second at most.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Once that second has passed, this process reads again and must still get new.
  EXPECT_EQ(getText(key.get(), "v"), "new");
}

TEST_F(Standin, HandleOfAKeyDeletedByAnotherProcessSaysSo) {
  Key key;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "doomed", key), ERROR_SUCCESS);
  // RegDeleteKeyA returns 0 on success, which becomes exit status 0.
  ASSERT_EQ(inChildProcess([] { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, "doomed") ? 1 : 0; }), 0);
  EXPECT_EQ(setText(key.get(), "v", "x"), ERROR_KEY_DELETED);
}

// A process that only reads changes nothing of the hive, the owner's
// included: the published generation stays where it was.
TEST_F(Standin, ProcessesThatOnlyReadNeverRaiseTheGeneration) {
  Key key;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "quiet", key), ERROR_SUCCESS);
  ASSERT_EQ(setText(key.get(), "v", "x"), ERROR_SUCCESS);
  auto generation = [&] { return publishedGeneration(); };
  // Must be nonzero after the writes above, so an unchanged value below is not merely an unset
  // one.
  const uint64_t before = generation();
  ASSERT_NE(before, 0u);
  for (int run = 0; run < 5; ++run) {
    // Five children each open and read the key; none of them writes.
    EXPECT_EQ(inChildProcess([] {
                Key mine;
                if (open(HKEY_LOCAL_MACHINE, "quiet", KEY_READ, mine) != ERROR_SUCCESS) return 1;
                return getText(mine.get(), "v") == "x" ? 0 : 2;
              }),
              0);
  }
  EXPECT_EQ(generation(), before);
}

TEST_F(Standin, AcknowledgedWritesSurviveTheWriterBeingKilled) {
  int acks[2];
  ASSERT_EQ(pipe(acks), 0);
  std::fflush(nullptr);
  // The child writes v0, v1, ... with no end, each a DWORD equal to its index, and sends the index
  // down the pipe only after the set returned success.
  const pid_t writer = fork();
  if (writer == 0) {
    close(acks[0]);
    Key key;
    if (create(HKEY_LOCAL_MACHINE, "crash", key) != ERROR_SUCCESS) _exit(1);
    for (DWORD i = 0;; ++i) {
      const std::string name = "v" + std::to_string(i);
      if (RegSetValueExA(key.get(), name.c_str(), 0, REG_DWORD,
                         reinterpret_cast<const BYTE*>(&i), 4) != ERROR_SUCCESS) {
        _exit(2);
      }
      if (write(acks[1], &i, sizeof i) != sizeof i) _exit(3);
    }
  }
  // The parent's write end must be closed, or the drain below would never see end of file after
  // the writer dies.
  close(acks[1]);
  DWORD acknowledged = 0, last = 0;
  while (acknowledged < 40 && read(acks[0], &last, sizeof last) == sizeof last) ++acknowledged;
  // SIGKILL leaves the writer no chance to finish whatever write it was in.
  kill(writer, SIGKILL);
  // Whatever was acknowledged after the count was reached counts too.
  while (read(acks[0], &last, sizeof last) == sizeof last) ++acknowledged;
  close(acks[0]);
  int status = 0;
  waitpid(writer, &status, 0);
  // WIFSIGNALED shows it died by the kill, not by exiting after a failed set.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(acknowledged, 40u);

  // The hive is reopened from storage before every acknowledged value is checked.
  hiveResetForTesting();
  Key key;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "crash", KEY_READ, key), ERROR_SUCCESS);
  for (DWORD i = 0; i < acknowledged; ++i) {
    // ~0u is no index the count here can reach, so a value the query did not fill fails the
    // comparison.
    DWORD value = ~0u, size = 4;
    const std::string name = "v" + std::to_string(i);
    ASSERT_EQ(RegQueryValueExA(key.get(), name.c_str(), nullptr, nullptr,
                               reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS)
        << name;
    EXPECT_EQ(value, i);
  }
  // The hive still takes writes: no lock was left behind.
  Key again;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "crash", again), ERROR_SUCCESS);
  EXPECT_EQ(setText(again.get(), "after", "yes"), ERROR_SUCCESS);
}

TEST_F(Standin, UnprivilegedProcessesMayReadButNotChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  Key key;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "Software\\Quillmar\\App", key), ERROR_SUCCESS);
  ASSERT_EQ(setText(key.get(), "v", "public"), ERROR_SUCCESS);
  // Opened up so that the other user can reach the hive files below it.
  ASSERT_EQ(chmod(scratchDirectory().c_str(), 0755), 0);
  const int status = inChildProcess([] {
    // Group is dropped before user: once the process is no longer root, setgid would be refused.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
    Key mine;
    if (open(HKEY_LOCAL_MACHINE, "Software\\Quillmar\\App", KEY_READ, mine) != ERROR_SUCCESS)
      return 1;
    if (getText(mine.get(), "v") != "public") return 2;
    if (setText(mine.get(), "v", "mine") != ERROR_ACCESS_DENIED) return 3;
    Key other;
    // Write access is refused at open. Create is refused for the existing key and for a new one,
    // and deleting the key through the empty name is refused.
    if (open(HKEY_LOCAL_MACHINE, "Software\\Quillmar\\App", KEY_ALL_ACCESS, other) !=
        ERROR_ACCESS_DENIED)
      return 4;
    if (create(HKEY_LOCAL_MACHINE, "Software\\Quillmar\\App", other) != ERROR_ACCESS_DENIED)
      return 5;
    if (create(HKEY_LOCAL_MACHINE, "Software\\Other", other) != ERROR_ACCESS_DENIED) return 6;
    if (RegDeleteKeyA(mine.get(), "") != ERROR_ACCESS_DENIED) return 7;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(getText(key.get(), "v"), "public");
}

TEST_F(Standin, FullDiskIsAnErrorAndEarlierDataStayReadable) {
  Key key;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "disk", key), ERROR_SUCCESS);
  ASSERT_EQ(setText(key.get(), "early", "safe"), ERROR_SUCCESS);
  // publishedFiles()[0] is taken as the data file whose size sets the limit.
  const std::string dataFile = publishedFiles()[0];
  const int status = inChildProcess([&] {
    // A file size limit stands in for a full disk: writes past it fail.
    struct stat st;
    if (stat(dataFile.c_str(), &st) != 0) return 10;
    // Ignoring SIGXFSZ turns a write past the limit into a failed write instead of the child's
    // death.
    signal(SIGXFSZ, SIG_IGN);
    // The limit is 256 KiB past the file's current size. The loop below can write up to 64 blocks
    // of 64 KiB, 4 MiB in all, so it must reach the limit.
    const rlimit limit{static_cast<rlim_t>(st.st_size) + 256 * 1024,
                       static_cast<rlim_t>(st.st_size) + 256 * 1024};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 11;
    Key mine;
    if (open(HKEY_LOCAL_MACHINE, "disk", KEY_ALL_ACCESS, mine) != ERROR_SUCCESS) return 12;
    const std::string block(64 * 1024, 'd');
    LONG result = ERROR_SUCCESS;
    for (int i = 0; i < 64 && result == ERROR_SUCCESS; ++i) {
      const std::string name = "fill" + std::to_string(i);
      result = RegSetValueExA(mine.get(), name.c_str(), 0, REG_BINARY,
                              reinterpret_cast<const BYTE*>(block.data()),
                              static_cast<DWORD>(block.size()));
    }
    // Refused outright, or cut short at the limit and so an I/O failure.
    if (result != ERROR_DISK_FULL && result != ERROR_REGISTRY_IO_FAILED) return 1;
    return getText(mine.get(), "early") == "safe" ? 0 : 2;
  });
  // The limit applied only in the child: here the early value reads back and a new write succeeds.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(getText(key.get(), "early"), "safe");
  EXPECT_EQ(setText(key.get(), "later", "fine"), ERROR_SUCCESS);
}

// Connections come and go in every thread while a transaction holds the
// writer lock: none of that lets go of the lock, and a plain writer in a
// child process waits for the commit instead of slipping in.
TEST_F(Standin, ClosingConnectionsNeverLetsGoOfAnotherOnesLock) {
  Key key;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "mixed", key), ERROR_SUCCESS);
  ASSERT_EQ(setText(key.get(), "v", "before"), ERROR_SUCCESS);
  // Once inside has set v, the transaction holds the writer lock, and outside it v still reads
  // before.
  const HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  ASSERT_NE(transaction, INVALID_HANDLE_VALUE);
  HKEY inside = nullptr;
  ASSERT_EQ(RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, "mixed", 0, KEY_ALL_ACCESS, &inside,
                                  transaction, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(setText(inside, "v", "inside"), ERROR_SUCCESS);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([] {
      // Four threads on one idle slot a shard: connections are opened and
      // closed all the time.
      for (int i = 0; i < 50; ++i) {
        Key k;
        if (open(HKEY_LOCAL_MACHINE, "mixed", KEY_READ, k) == ERROR_SUCCESS) getText(k.get(), "v");
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  // Another process's plain write must wait for the transaction.
  hiveSetLockTimeoutForTesting(300);
  const int child = inChildProcess([] {
    Key k;
    if (create(HKEY_LOCAL_MACHINE, "mixed", k) != ERROR_SUCCESS) return 1;
    return setText(k.get(), "v", "outside") == ERROR_BUSY ? 0 : 2;
  });
  hiveSetLockTimeoutForTesting(0);
  EXPECT_EQ(child, 0);
  EXPECT_EQ(getText(key.get(), "v"), "before");
  // Only the commit makes inside visible through the parent's own, untransacted handle.
  EXPECT_TRUE(CommitTransaction(transaction));
  RegCloseKey(inside);
  CloseHandle(transaction);
  EXPECT_EQ(getText(key.get(), "v"), "inside");
}

// The first writers of a hive that is not there yet, released together:
// one makes it and publishes it first, and a thread that reads it midway
// must not take that first publication for damage.
TEST_F(Standin, FirstWritersOfANewHiveAllSucceed) {
  constexpr int kRounds = 40, kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    // Each round points MORVIX_HIVE at a directory not used before and resets, so the writers meet
    // a hive that does not exist yet.
    const std::string hive = scratchDirectory() + "/round" + std::to_string(round);
    setenv("MORVIX_HIVE", hive.c_str(), 1);
    hiveResetForTesting();
    std::atomic<int> waiting{kThreads};
    std::vector<LONG> answers(kThreads, ERROR_SUCCESS);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread counts itself in, then spins until all eight have, so their writes start
        // together.
        for (--waiting; waiting.load() > 0;) std::this_thread::yield();
        answers[t] = setNumber("first\\t" + std::to_string(t), "v", static_cast<DWORD>(t));
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(answers, std::vector<LONG>(kThreads, ERROR_SUCCESS)) << "round " << round;
  }
}

TEST_F(Standin, ManyThreadsAtOnce) {
  constexpr int kThreads = 8, kValues = 25;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // Each thread works in its own key, threads\\t0 to threads\\t7, writing 25 values and reading
    // each straight back. Failures are counted per thread, so no two threads share a counter.
    threads.emplace_back([t, &failures] {
      Key key;
      const std::string path = "threads\\t" + std::to_string(t);
      if (create(HKEY_LOCAL_MACHINE, path, key) != ERROR_SUCCESS) {
        ++failures[t];
        return;
      }
      for (int i = 0; i < kValues; ++i) {
        const std::string name = "v" + std::to_string(i);
        if (setText(key.get(), name.c_str(), path + name) != ERROR_SUCCESS) ++failures[t];
        if (getText(key.get(), name.c_str()) != path + name) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  Key parent;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "threads", KEY_READ, parent), ERROR_SUCCESS);
  // The parent then sees all eight keys.
  EXPECT_EQ(subkeys(parent.get()).size(), size_t{kThreads});
}

}  // namespace
