// Values that a fleet agent keeps in the hive: read as any other value,
// refused to every other writer, and the local value they cover given back
// when the fleet lets go of them.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "hive_fixture.h"
#include "hive_fleet.h"
#include "morvix.h"

namespace {

constexpr char kKey[] = "Software\\Quillmar\\App";
// What a body answers to have its transaction rolled back.
constexpr LONG kRollBack = 1223;

class ManagedValues : public HiveTest {
 protected:
  // One agent transaction: `body` gets its handle; committed when it
  // answers ERROR_SUCCESS, rolled back otherwise.
  template <class Body>
  static LONG agent(Body body) {
    HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    if (transaction == INVALID_HANDLE_VALUE) return static_cast<LONG>(GetLastError());
    LONG status = body(transaction);
    if (status == ERROR_SUCCESS) {
      if (!CommitTransaction(transaction)) status = static_cast<LONG>(GetLastError());
    } else {
      RollbackTransaction(transaction);
    }
    CloseHandle(transaction);
    return status;
  }
  static LONG setNumber(HANDLE transaction, const char* name, DWORD number,
                        const char* scope = "all", const char* path = kKey) {
    return hiveFleetSet(transaction, path, name, scope, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&number), sizeof number);
  }
  static LONG localNumber(const char* name, DWORD number) {
    HKEY key = nullptr;
    LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr);
    if (status != ERROR_SUCCESS) return status;
    status = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4);
    RegCloseKey(key);
    return status;
  }
  // The number as another process reads it; -1 when it is missing.
  static long numberOutside(const char* name, const char* path = kKey) {
    const int status = inChildProcess([&] {
      HKEY key = nullptr;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return 200;
      DWORD number = 0, size = 4;
      const LONG s =
          RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &size);
      RegCloseKey(key);
      return s == ERROR_SUCCESS && number < 200 ? static_cast<int>(number) : 200;
    });
    return status == 200 ? -1 : status;
  }
  // Every managed value of the key at `path` as "NAME=SCOPE;", in the
  // order answered (the key's order of names); "(STATUS)" when it fails.
  static std::string scopesOfKey(const char* path, HANDLE transaction = nullptr) {
    std::string found;
    auto each = [](void* context, LPCSTR name, LPCSTR scope) {
      *static_cast<std::string*>(context) += std::string(name) + "=" + scope + ";";
    };
    const LONG status = hiveFleetScopesOfKey(transaction, path, each, &found);
    return status == ERROR_SUCCESS ? found : "(" + std::to_string(status) + ")";
  }
  static std::string scopeOf(const char* name, HANDLE transaction = nullptr) {
    char scope[64] = "";
    const LONG status = hiveFleetScope(transaction, kKey, name, scope, sizeof scope);
    return status == ERROR_SUCCESS ? scope : "(" + std::to_string(status) + ")";
  }
};

TEST_F(ManagedValues, AreReadAsAnyValueAndRefusedToEveryOtherWriter) {
  ASSERT_EQ(agent([](HANDLE t) { return setNumber(t, "Width", 7); }), ERROR_SUCCESS);
  EXPECT_EQ(numberOutside("Width"), 7);
  int failed = 1;
  EXPECT_EQ(cfgGetDword("App", "width", &failed, nullptr), 7);
  EXPECT_EQ(failed, 0);

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  const DWORD eight = 8;
  EXPECT_EQ(RegSetValueExA(key, "WIDTH", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&eight), 4),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueA(key, "width"), ERROR_ACCESS_DENIED);
  RegCloseKey(key);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, kKey), ERROR_ACCESS_DENIED);
  // Inside a transaction too, and through the library.
  EXPECT_EQ(agent([](HANDLE t) {
              HKEY k = nullptr;
              LONG s = RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &k, t,
                                             nullptr);
              if (s == ERROR_SUCCESS) s = RegDeleteValueA(k, "Width");
              RegCloseKey(k);
              return s;
            }),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(cfgSetDword("App", "Width", 9, log_.stream()), -1);
  EXPECT_EQ(log_.take(), "Failed to set registry dword value:Width,9\n");
  EXPECT_EQ(cfgRemoveValue("App", nullptr, nullptr), -1);
  EXPECT_EQ(numberOutside("Width"), 7);

  // Other values of the same key stay the caller's.
  EXPECT_EQ(cfgSetDword("App", "Height", 3, nullptr), 0);
  EXPECT_EQ(numberOutside("Height"), 3);
  EXPECT_EQ(cfgRemoveValue("App", "Height", nullptr), 0);
}

TEST_F(ManagedValues, ReleasingGivesBackTheLocalValueTheyCovered) {
  ASSERT_EQ(localNumber("Covered", 1), ERROR_SUCCESS);
  ASSERT_EQ(agent([](HANDLE t) {
              LONG s = setNumber(t, "covered", 2);
              if (s == ERROR_SUCCESS) s = setNumber(t, "Fresh", 3);
              return s;
            }),
            ERROR_SUCCESS);
  EXPECT_EQ(numberOutside("Covered"), 2);
  EXPECT_EQ(numberOutside("Fresh"), 3);
  // Set again from another scope: still the first local value underneath.
  ASSERT_EQ(agent([](HANDLE t) { return setNumber(t, "Covered", 4, "host/h1"); }), ERROR_SUCCESS);
  EXPECT_EQ(scopeOf("COVERED"), "host/h1");

  ASSERT_EQ(agent([](HANDLE t) {
              LONG s = hiveFleetRelease(t, kKey, "Covered");
              if (s == ERROR_SUCCESS) s = hiveFleetRelease(t, kKey, "fresh");
              // Nothing to release: not an error.
              if (s == ERROR_SUCCESS) s = hiveFleetRelease(t, kKey, "Never");
              if (s == ERROR_SUCCESS) s = hiveFleetRelease(t, "Software\\Nowhere", "x");
              return s;
            }),
            ERROR_SUCCESS);
  EXPECT_EQ(numberOutside("Covered"), 1);
  EXPECT_EQ(numberOutside("Fresh"), -1);
  EXPECT_EQ(scopeOf("Covered"), "(2)");
  // And the caller may change them again.
  EXPECT_EQ(localNumber("Covered", 5), ERROR_SUCCESS);
  EXPECT_EQ(numberOutside("Covered"), 5);
}

TEST_F(ManagedValues, AFullSyncReleasesWhatItDidNotSetAgain) {
  ASSERT_EQ(localNumber("b", 20), ERROR_SUCCESS);
  ASSERT_EQ(agent([](HANDLE t) {
              LONG s = ERROR_SUCCESS;
              for (const char* name : {"a", "b", "c"}) {
                if (s == ERROR_SUCCESS) s = setNumber(t, name, 1);
              }
              return s;
            }),
            ERROR_SUCCESS);
  ASSERT_EQ(agent([](HANDLE t) {
              LONG s = hiveFleetStartSweep(t);
              if (s == ERROR_SUCCESS) s = setNumber(t, "a", 2);
              if (s == ERROR_SUCCESS) s = hiveFleetEndSweep(t);
              if (s == ERROR_SUCCESS) s = hiveFleetSetRevision(t, 42);
              return s;
            }),
            ERROR_SUCCESS);
  EXPECT_EQ(numberOutside("a"), 2);
  EXPECT_EQ(numberOutside("b"), 20);
  EXPECT_EQ(numberOutside("c"), -1);
  EXPECT_EQ(scopeOf("a"), "all");
  EXPECT_EQ(scopeOf("b"), "(2)");
  uint64_t revision = 0;
  EXPECT_EQ(hiveFleetRevision(nullptr, &revision), ERROR_SUCCESS);
  EXPECT_EQ(revision, 42u);
}

TEST_F(ManagedValues, ManyValuesAreSweptAFewAtATime) {
  ASSERT_EQ(agent([](HANDLE t) {
              LONG s = ERROR_SUCCESS;
              for (int i = 0; i < 300 && s == ERROR_SUCCESS; ++i) {
                s = setNumber(t, ("v" + std::to_string(i)).c_str(), 1);
              }
              return s;
            }),
            ERROR_SUCCESS);
  ASSERT_EQ(agent([](HANDLE t) {
              LONG s = hiveFleetStartSweep(t);
              if (s == ERROR_SUCCESS) s = hiveFleetEndSweep(t);
              return s;
            }),
            ERROR_SUCCESS);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  char name[16];
  DWORD size = sizeof name;
  EXPECT_EQ(RegEnumValueA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  RegCloseKey(key);
}

TEST_F(ManagedValues, ARolledBackTransactionLeavesNothing) {
  ASSERT_EQ(localNumber("Width", 1), ERROR_SUCCESS);
  EXPECT_EQ(agent([](HANDLE t) {
              LONG s = setNumber(t, "Width", 2);
              if (s == ERROR_SUCCESS) s = hiveFleetSetRevision(t, 9);
              // Seen inside, by the agent.
              if (s == ERROR_SUCCESS && scopeOf("Width", t) != "all") s = ERROR_BADDB;
              return s == ERROR_SUCCESS ? kRollBack : s;
            }),
            kRollBack);
  EXPECT_EQ(numberOutside("Width"), 1);
  EXPECT_EQ(scopeOf("Width"), "(2)");
  uint64_t revision = 7;
  EXPECT_EQ(hiveFleetRevision(nullptr, &revision), ERROR_SUCCESS);
  EXPECT_EQ(revision, 0u);
  EXPECT_EQ(localNumber("Width", 3), ERROR_SUCCESS);
}

TEST_F(ManagedValues, EveryTypeAndSizeIsKeptAsGiven) {
  struct Case {
    const char* name;
    DWORD type;
    std::string data;
  };
  const Case cases[] = {
      {"", REG_SZ, std::string("default\0", 8)},
      {"none", REG_NONE, ""},
      {"text", REG_EXPAND_SZ, std::string("%PATH%\0", 7)},
      {"multi", REG_MULTI_SZ, std::string("a\0b\0\0", 5)},
      {"bytes", REG_BINARY, std::string("\0\1\2\xff", 4)},
      {"big", 0x12345678, std::string(100000, 'x')},
      {"qword", REG_QWORD, std::string("\1\2\3\4\5\6\7\x8", 8)},
  };
  ASSERT_EQ(agent([&](HANDLE t) {
              LONG s = ERROR_SUCCESS;
              for (const Case& c : cases) {
                if (s == ERROR_SUCCESS) {
                  s = hiveFleetSet(t, kKey, c.name, "group/web", c.type,
                                   reinterpret_cast<const BYTE*>(c.data.data()),
                                   static_cast<DWORD>(c.data.size()));
                }
              }
              return s;
            }),
            ERROR_SUCCESS);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(200000, '\0');
    DWORD type = 0, size = static_cast<DWORD>(data.size());
    ASSERT_EQ(
        RegQueryValueExA(key, c.name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data.substr(0, size), c.data);
    EXPECT_EQ(scopeOf(c.name), "group/web");
  }
  RegCloseKey(key);
}

// The store the revision counts in is committed and rolled back with it. A
// hive kept by an agent that did not record it reads as saying nothing,
// and takes the record at the next agent's write.
TEST_F(ManagedValues, TheStoreTheRevisionCountsInIsKeptWithIt) {
  auto source = [](HANDLE transaction = nullptr) {
    char text[64] = "unread";
    const LONG status = hiveFleetSource(transaction, text, sizeof text);
    return status == ERROR_SUCCESS ? std::string(text) : "(" + std::to_string(status) + ")";
  };
  EXPECT_EQ(source(), "");
  ASSERT_EQ(agent([](HANDLE t) {
              LONG s = hiveFleetSetRevision(t, 42);
              if (s == ERROR_SUCCESS) s = hiveFleetSetSource(t, "etcd cluster 1, prefix /p/");
              return s;
            }),
            ERROR_SUCCESS);
  EXPECT_EQ(source(), "etcd cluster 1, prefix /p/");
  EXPECT_EQ(agent([&](HANDLE t) {
              LONG s = hiveFleetSetSource(t, "etcd cluster 2, prefix /p/");
              if (s == ERROR_SUCCESS && source(t) != "etcd cluster 2, prefix /p/") s = ERROR_BADDB;
              return s == ERROR_SUCCESS ? kRollBack : s;
            }),
            kRollBack);
  EXPECT_EQ(source(), "etcd cluster 1, prefix /p/");
  EXPECT_EQ(hiveFleetSource(nullptr, nullptr, 8), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(agent([](HANDLE t) { return hiveFleetSetSource(t, nullptr); }),
            ERROR_INVALID_PARAMETER);

  hiveResetForTesting();
  for (const std::string& file : {hiveDirectory() + "/live/hive.db", publishedFiles()[0]}) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "DROP TABLE fleet_source", nullptr, nullptr, nullptr), SQLITE_OK)
        << file;
    sqlite3_close(db);
  }
  EXPECT_EQ(source(), "");
  uint64_t revision = 0;
  EXPECT_EQ(hiveFleetRevision(nullptr, &revision), ERROR_SUCCESS);
  EXPECT_EQ(revision, 42u);
  ASSERT_EQ(agent([](HANDLE t) { return hiveFleetSetSource(t, "etcd cluster 3, prefix /q/"); }),
            ERROR_SUCCESS);
  EXPECT_EQ(source(), "etcd cluster 3, prefix /q/");
}

TEST_F(ManagedValues, AreRefusedOutsideATransactionAndAskedOfAHiveWithoutThem) {
  EXPECT_EQ(setNumber(nullptr, "a", 1), ERROR_INVALID_HANDLE);
  EXPECT_EQ(hiveFleetStartSweep(INVALID_HANDLE_VALUE), ERROR_INVALID_HANDLE);
  // A hive that no agent wrote to: nothing is managed, no revision.
  EXPECT_EQ(scopeOf("a"), "(2)");
  ASSERT_EQ(localNumber("a", 1), ERROR_SUCCESS);
  EXPECT_EQ(scopeOf("a"), "(2)");
  uint64_t revision = 5;
  EXPECT_EQ(hiveFleetRevision(nullptr, &revision), ERROR_SUCCESS);
  EXPECT_EQ(revision, 0u);
  EXPECT_EQ(hiveFleetRevision(nullptr, nullptr), ERROR_INVALID_PARAMETER);
  // A name longer than any value's is refused, not cut.
  EXPECT_EQ(agent([](HANDLE t) { return setNumber(t, std::string(256, 'n').c_str(), 1); }),
            ERROR_INVALID_PARAMETER);
}

TEST_F(ManagedValues, AKeyTellsAllItsManagedValuesAtOnce) {
  // No agent yet: none, for a key or for none.
  EXPECT_EQ(scopesOfKey(kKey), "");
  ASSERT_EQ(localNumber("Own", 1), ERROR_SUCCESS);
  ASSERT_EQ(agent([](HANDLE t) {
              LONG s = setNumber(t, "Width", 7);
              if (s == ERROR_SUCCESS) s = setNumber(t, "height", 3, "group/web");
              const char* sub = "Software\\Quillmar\\App\\Sub";
              if (s == ERROR_SUCCESS) s = setNumber(t, "Deep", 1, "host/m1", sub);
              return s;
            }),
            ERROR_SUCCESS);
  // By the names as the key holds them, whatever spelling asks for the key;
  // the key's own value and the subkey's are not among them.
  EXPECT_EQ(scopesOfKey("SOFTWARE\\quillmar\\app"), "height=group/web;Width=all;");
  EXPECT_EQ(scopesOfKey("Software\\Quillmar\\App\\Sub"), "Deep=host/m1;");
  EXPECT_EQ(scopesOfKey("Software\\Quillmar"), "");
  EXPECT_EQ(scopesOfKey("Software\\Quillmar\\Nothing"), "(2)");
  EXPECT_EQ(hiveFleetScopesOfKey(nullptr, kKey, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  // Inside a transaction, as it stands there; published, as committed.
  EXPECT_EQ(agent([](HANDLE t) {
              LONG s = hiveFleetRelease(t, kKey, "WIDTH");
              if (s == ERROR_SUCCESS && scopesOfKey(kKey, t) != "height=group/web;") s = 99;
              if (s == ERROR_SUCCESS && scopesOfKey(kKey) != "height=group/web;Width=all;") s = 98;
              return s == ERROR_SUCCESS ? kRollBack : s;
            }),
            kRollBack);
  EXPECT_EQ(scopesOfKey(kKey), "height=group/web;Width=all;");
}

TEST_F(ManagedValues, DriftIsWhatAnotherProgramWroteOverThem) {
  ASSERT_EQ(agent([](HANDLE t) {
              LONG s = setNumber(t, "Width", 1);
              if (s == ERROR_SUCCESS) s = setNumber(t, "Height", 2);
              if (s == ERROR_SUCCESS) s = setNumber(t, "Depth", 3);
              return s;
            }),
            ERROR_SUCCESS);
  auto drift = [](size_t* count, std::string* first) {
    return agent([&](HANDLE t) {
      char text[256] = "";
      const LONG s = hiveFleetDrift(t, count, text, sizeof text);
      *first = text;
      return s == ERROR_SUCCESS ? kRollBack : s;
    });
  };
  size_t count = 7;
  std::string first = "x";
  ASSERT_EQ(drift(&count, &first), kRollBack);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(first, "");

  // Another program writes the database itself: one value changed, one
  // deleted, the third left alone.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((hiveDirectory() + "/live/hive.db").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db,
                         "UPDATE vals SET data=x'09000000' WHERE folded=CAST('width' AS BLOB);"
                         "DELETE FROM vals WHERE folded=CAST('depth' AS BLOB);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  ASSERT_EQ(drift(&count, &first), kRollBack);
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(first == "Software\\Quillmar\\App: Width" ||
              first == "Software\\Quillmar\\App: depth")
      << first;
  // Put back by the agent: no drift.
  ASSERT_EQ(agent([](HANDLE t) {
              LONG s = setNumber(t, "Width", 1);
              if (s == ERROR_SUCCESS) s = setNumber(t, "Depth", 3);
              return s;
            }),
            ERROR_SUCCESS);
  ASSERT_EQ(drift(&count, &first), kRollBack);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(hiveFleetDrift(nullptr, nullptr, nullptr, 0), ERROR_INVALID_PARAMETER);
}

// The agent's search reads the live store without the writer lock: it
// answers while a transaction holds the lock (which a write transaction of
// its own would have waited for, holding up the writer behind it), sees
// what another program wrote to the database, and none of what the open
// transaction has not committed.
TEST_F(ManagedValues, DriftSearchTakesNoWriterLock) {
  ASSERT_EQ(agent([](HANDLE t) {
              LONG s = setNumber(t, "Width", 1);
              if (s == ERROR_SUCCESS) s = setNumber(t, "Height", 2);
              return s;
            }),
            ERROR_SUCCESS);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((hiveDirectory() + "/live/hive.db").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "UPDATE vals SET data=x'09000000' WHERE folded=CAST('width' AS BLOB);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  HANDLE holder = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  // Uncommitted: the search must not see it.
  ASSERT_EQ(hiveFleetSet(holder, kKey, "Height", "all", REG_DWORD,
                         reinterpret_cast<const BYTE*>("\x05\0\0\0"), 4),
            ERROR_SUCCESS);
  size_t count = 0;
  char first[256] = "";
  EXPECT_EQ(hiveFleetDrift(nullptr, &count, first, sizeof first), ERROR_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_STREQ(first, "Software\\Quillmar\\App: Width");
  RollbackTransaction(holder);
  CloseHandle(holder);
}

}  // namespace
