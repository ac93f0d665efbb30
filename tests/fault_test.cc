// The library's answers when the registry fails at one exact call, or a
// value changes between two calls; and no handle left open on any path.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "hive_fixture.h"
#include "morvix.h"
#include "registry_seam.h"

namespace {

class Faults : public HiveTest {
 protected:
  void SetUp() override {
    HiveTest::SetUp();
    seam::reset();
  }
  void TearDown() override {
    EXPECT_EQ(seam::openHandles(), 0) << "a key handle was left open";
    EXPECT_EQ(seam::openTransactions(), 0) << "a transaction was left open";
    seam::reset();
    HiveTest::TearDown();
  }
};

struct KillItem {
  void operator()(Item* item) const { itemKill(item); }
};
using OwnedItem = std::unique_ptr<Item, KillItem>;

void storeBytes(const char* name, const std::string& bytes) {
  const Item item{static_cast<uint32_t>(bytes.size()),
                  reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()))};
  ASSERT_EQ(cfgSetItem("Race", name, &item, nullptr), 0);
}

// Rewrites the value between cfgGetItem's size query and its read.
void changeBeforeTheRead(const std::string& replacement) {
  seam::hooks().queryValue = [replacement](HKEY, const char*, LPBYTE data)
      -> std::optional<LONG> {
    if (data != nullptr) {
      const std::string bytes = replacement;  // clearing the hook destroys this lambda
      seam::hooks().queryValue = nullptr;
      storeBytes("racy", bytes);
    }
    return std::nullopt;
  };
}

TEST_F(Faults, ItemThatShrankBeforeTheReadHasTheLengthRead) {
  storeBytes("racy", "0123456789");
  changeBeforeTheRead("abc");
  OwnedItem item(cfgGetItem("Race", "racy", log_.stream()));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->length, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(item->data), item->length), "abc");
  EXPECT_EQ(log_.take(), "");
}

TEST_F(Faults, ItemThatGrewBeforeTheReadFails) {
  storeBytes("racy", "0123456789");
  changeBeforeTheRead("0123456789abcdefghij");
  EXPECT_FALSE(OwnedItem(cfgGetItem("Race", "racy", log_.stream())));
  EXPECT_EQ(log_.take(), "Failed to read registry binary value:racy\n");
}

// Tree R with subkeys b (holding c) and d.
class TreeFaults : public Faults {
 protected:
  void SetUp() override {
    Faults::SetUp();
    for (const char* path : {"R/b/c", "R/d"}) ASSERT_EQ(cfgSetDword(path, "n", 1, nullptr), 0);
    seam::reset();
  }
  // Fails the `nth` open of `path` (counting from 1) with access denied.
  void failOpen(const std::string& path, int nth) {
    seam::hooks().openKey = [this, path, nth](const char* opened) -> std::optional<LONG> {
      if (opened != nullptr && opened == path && ++opens_[path] == nth) return ERROR_ACCESS_DENIED;
      return std::nullopt;
    };
  }

  std::map<std::string, int> opens_;
};

TEST_F(TreeFaults, LeavesGoFirstAndIndexZeroIsAskedEachTime) {
  EXPECT_EQ(cfgRemoveValue("R", nullptr, log_.stream()), 0);
  EXPECT_EQ(seam::deletedKeys(), (std::vector<std::string>{"c", "b", "d", "R"}));
  EXPECT_FALSE(keyExists("Software\\Quillmar\\R"));
}

TEST_F(TreeFaults, EnumerationErrorIsReportedByItsLevelAlone) {
  int enumerations = 0;
  seam::hooks().enumKey = [&](HKEY) -> std::optional<LONG> {
    if (++enumerations == 2) return ERROR_ACCESS_DENIED;  // the first ask of R\b
    return std::nullopt;
  };
  EXPECT_EQ(cfgRemoveValue("R", nullptr, log_.stream()), -1);
  EXPECT_EQ(log_.take(), "Failed to enumerate registry key Software\\Quillmar\\R\\b\n");
  EXPECT_TRUE(seam::deletedKeys().empty());
}

TEST_F(TreeFaults, SubkeyThatCannotBeOpened) {
  failOpen("Software\\Quillmar\\R\\b\\c", 1);
  EXPECT_EQ(cfgRemoveValue("R", nullptr, log_.stream()), -1);
  EXPECT_EQ(log_.take(), "Failed to open registry key Software\\Quillmar\\R\\b\\c\n");
  EXPECT_TRUE(seam::deletedKeys().empty());
}

#if defined(_WIN32)
// Only the platform's registry has the parent opened again for each
// deletion; the Linux hive's removal deletes through the handles it holds.
TEST_F(TreeFaults, ParentThatCannotBeOpenedForTheDeletion) {
  failOpen("Software\\Quillmar\\R\\b", 2);  // first to empty it, then as c's parent
  EXPECT_EQ(cfgRemoveValue("R", nullptr, log_.stream()), -1);
  EXPECT_EQ(log_.take(),
            "Failed to open registry key Software\\Quillmar\\R\\b for deletion of c\n");
  EXPECT_TRUE(keyExists("Software\\Quillmar\\R\\b\\c"));
}
#endif

TEST_F(TreeFaults, RefusedDeletionKeepsWhatWentBefore) {
  seam::hooks().deleteKey = [](const char* name) -> std::optional<LONG> {
    if (std::string(name) == "b") return ERROR_ACCESS_DENIED;
    return std::nullopt;
  };
  EXPECT_EQ(cfgRemoveValue("R", nullptr, log_.stream()), -1);
  EXPECT_EQ(log_.take(), "Failed to remove registry key Software\\Quillmar\\R\\b\n");
  EXPECT_EQ(seam::deletedKeys(), (std::vector<std::string>{"c", "b"}));
  EXPECT_FALSE(keyExists("Software\\Quillmar\\R\\b\\c"));  // not put back
  EXPECT_TRUE(keyExists("Software\\Quillmar\\R\\b"));
  EXPECT_TRUE(keyExists("Software\\Quillmar\\R\\d"));
}

#if !defined(_WIN32)
// On the Linux hive a removal is one transaction. One the hive will not
// begin fails as a tree that cannot be opened, and deletes nothing.
TEST_F(TreeFaults, TransactionThatCannotBeginFailsAsAKeyThatCannotBeOpened) {
  seam::hooks().beginTransaction = [] { return std::optional<LONG>(ERROR_BUSY); };
  EXPECT_EQ(cfgRemoveValue("R", nullptr, log_.stream()), -1);
  EXPECT_EQ(log_.take(), "Failed to open registry key Software\\Quillmar\\R\n");
  EXPECT_TRUE(seam::deletedKeys().empty());
  EXPECT_TRUE(keyExists("Software\\Quillmar\\R\\b\\c"));
}

// A commit the hive refuses deletes nothing. One line tells of it: the
// failure's own when the removal had stopped already, otherwise that of the
// top key, whose deletion did not happen.
TEST_F(TreeFaults, CommitTheHiveRefusesLeavesTheWholeTree) {
  struct Case {
    const char* refusedDeletion;
    const char* line;
  };
  for (const Case& c : {Case{nullptr, "Failed to remove registry key Software\\Quillmar\\R\n"},
                        Case{"b", "Failed to remove registry key Software\\Quillmar\\R\\b\n"}}) {
    SCOPED_TRACE(c.line);
    seam::hooks().commitTransaction = [] { return std::optional<LONG>(ERROR_DISK_FULL); };
    seam::hooks().deleteKey = [&c](const char* name) -> std::optional<LONG> {
      if (c.refusedDeletion != nullptr && std::string(name) == c.refusedDeletion) {
        return ERROR_ACCESS_DENIED;
      }
      return std::nullopt;
    };
    EXPECT_EQ(cfgRemoveValue("R", nullptr, log_.stream()), -1);
    EXPECT_EQ(log_.take(), c.line);
    EXPECT_EQ(seam::openTransactions(), 0);
    seam::hooks() = seam::Hooks{};
    for (const char* path : {"Software\\Quillmar\\R\\b\\c", "Software\\Quillmar\\R\\d"}) {
      EXPECT_TRUE(keyExists(path)) << path;
    }
  }
}
#endif

// Every entry point, on its failing paths as on its good ones, closes what
// it opened: the fixture's teardown counts the handles.
TEST_F(Faults, EveryEntryPointClosesItsKeyOnEveryPath) {
  int failed = 0;
  const Item item{1, reinterpret_cast<unsigned char*>(const_cast<char*>("x"))};
  cfgSetDword("H", "n", 1, nullptr);
  cfgGetDword("H", "n", &failed, nullptr);
  cfgGetDword("H", "missing", &failed, nullptr);
  cfgGetDword("Missing", "n", &failed, nullptr);
  cfgSetDword("H", std::string(300, 'n').c_str(), 1, nullptr);
  cfgSetString("H", "s", "x", nullptr);
  cfgSetString("H", "s", nullptr, nullptr);
  cfgSetString("H", "s", nullptr, nullptr);
  allocmFreeFixed(cfgGetString("H", "n", nullptr));
  cfgGetString("H", "s", nullptr);
  cfgSetItem("H", "i", &item, nullptr);
  itemKill(cfgGetItem("H", "i", nullptr));
  cfgGetItem("H", "n", nullptr);
  cfgSetItem("H", "i", nullptr, nullptr);
  cfgSetItem("H", "i", nullptr, nullptr);
  cfgRemoveValue("H", "n", nullptr);
  cfgRemoveValue("Missing", "n", nullptr);
  cfgRemoveValue("Missing", nullptr, nullptr);
  cfgRemoveValue("H", nullptr, nullptr);
  EXPECT_FALSE(keyExists("Software\\Quillmar\\H"));
}

}  // namespace
