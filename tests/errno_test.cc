// What errno tells a C program after each entry point: why it failed, in
// the C library's terms, and nothing changed when it succeeded. One table,
// run on the Linux hive and on Windows (Wine's registry): each case makes a
// call fail for one reason, either for real or with the registry's answer
// given by the seam in front of it.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "heap.h"
#include "hive_fixture.h"
#include "morvix.h"
#include "registry_seam.h"

#if !defined(_WIN32)
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>

#include "hive_fleet.h"
#endif

namespace {

// An errno that no entry point sets: where it stays, nothing touched errno.
constexpr int kUntouched = EDOM;

class Errno : public HiveTest {
 protected:
  void SetUp() override {
    HiveTest::SetUp();
    seam::reset();
  }
  void TearDown() override {
    seam::reset();
    morvix::testing::failAllocationAfter(-1);
    HiveTest::TearDown();
  }
};

struct KillItem {
  void operator()(Item* item) const {
    if (item != nullptr) itemKill(item);
  }
};

// Each entry point, called as a C program calls it; true when it failed.
bool getDword(const char* path, const char* name) {
  int failed = 0;
  cfgGetDword(path, name, &failed, nullptr);
  return failed == 1;
}
bool setDword(const char* path, const char* name) {
  return cfgSetDword(path, name, 1, nullptr) == -1;
}
bool getString(const char* path, const char* name) {
  char* text = cfgGetString(path, name, nullptr);
  allocmFreeFixed(text);
  return text == nullptr;
}
bool setString(const char* path, const char* name, const char* text = "text") {
  return cfgSetString(path, name, text, nullptr) == -1;
}
bool getItem(const char* path, const char* name) {
  Item* item = cfgGetItem(path, name, nullptr);
  const bool failed = item == nullptr;
  KillItem()(item);
  return failed;
}
bool setItem(const char* path, const char* name, bool remove = false) {
  unsigned char bytes[2] = {1, 2};
  Item item{2, bytes};
  return cfgSetItem(path, name, remove ? nullptr : &item, nullptr) == -1;
}
bool removeValue(const char* path, const char* name) {
  return cfgRemoveValue(path, name, nullptr) == -1;
}

void storeBytes(const char* path, const char* name, const std::string& bytes) {
  Item item{static_cast<uint32_t>(bytes.size()),
            reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()))};
  ASSERT_EQ(cfgSetItem(path, name, &item, nullptr), 0);
}

// The registry answers `status` to the next open of a key for reading, or
// to the next value set.
void answerOpen(LONG status) {
  seam::hooks().openKey = [status](const char*) -> std::optional<LONG> { return status; };
}
void answerSet(LONG status) {
  seam::hooks().setValue = [status](const char*) -> std::optional<LONG> { return status; };
}

struct Case {
  const char* what;
  std::function<void()> arrange;  // what makes the call fail; may be empty
  std::function<bool()> call;     // the call, true when it failed
  int error;                      // errno after it
};

const Case kCases[] = {
    // Not there: ENOENT.
    {"a number of a key that is not there", nullptr, [] { return getDword("Nowhere", "n"); },
     ENOENT},
    {"a number that is not there", [] { setDword("App", "other"); },
     [] { return getDword("App", "n"); }, ENOENT},
    {"a text that is not there", [] { setDword("App", "other"); },
     [] { return getString("App", "t"); }, ENOENT},
    {"an item that is not there", [] { setDword("App", "other"); },
     [] { return getItem("App", "i"); }, ENOENT},
    {"a text deleted that is not there", nullptr,
     [] { return setString("App", "t", nullptr); }, ENOENT},
    {"an item deleted that is not there", nullptr, [] { return setItem("App", "i", true); },
     ENOENT},
    {"a value removed from a key that is not there", nullptr,
     [] { return removeValue("Nowhere", "n"); }, ENOENT},
    {"a key tree removed that is not there", nullptr,
     [] { return removeValue("Nowhere", nullptr); }, ENOENT},
    {"a key removed meanwhile", [] { answerOpen(ERROR_KEY_DELETED); },
     [] { return getDword("App", "n"); }, ENOENT},

    // No path, or a name the registry does not take: EINVAL.
    {"no path to read", nullptr, [] { return getDword(nullptr, "n"); }, EINVAL},
    {"no path to write", nullptr, [] { return setString(nullptr, "t"); }, EINVAL},
    {"no path to remove", nullptr, [] { return removeValue(nullptr, nullptr); }, EINVAL},
    {"a value name longer than the registry takes", nullptr,
     [] { return setDword("App", std::string(16384, 'n').c_str()); }, EINVAL},
    {"the registry refuses the name", [] { answerSet(ERROR_INVALID_PARAMETER); },
     [] { return setItem("App", "i"); }, EINVAL},

    // A value that the call does not read: ENOMSG.
    {"a number read from 5 bytes", [] { storeBytes("App", "b", "12345"); },
     [] { return getDword("App", "b"); }, ENOMSG},
    {"an item read from a text", [] { setString("App", "t"); },
     [] { return getItem("App", "t"); }, ENOMSG},
    {"a text longer than 511 characters",
     [] { setString("App", "t", std::string(600, 'x').c_str()); },
     [] { return getString("App", "t"); }, ENOMSG},

    // An item that grew between its two reads: EAGAIN.
    {"an item that grew while it was read",
     [] {
       storeBytes("App", "i", "12");
       seam::hooks().queryValue = [](HKEY, const char*, LPBYTE data) -> std::optional<LONG> {
         return data != nullptr ? std::optional<LONG>(ERROR_MORE_DATA) : std::nullopt;
       };
     },
     [] { return getItem("App", "i"); }, EAGAIN},

    // Refused: EACCES.
    {"the registry refuses to open the key", [] { answerOpen(ERROR_ACCESS_DENIED); },
     [] { return getString("App", "t"); }, EACCES},
    {"the registry refuses the value", [] { answerSet(ERROR_ACCESS_DENIED); },
     [] { return setDword("App", "n"); }, EACCES},

    // The disk is full: ENOSPC.
    {"a full disk", [] { answerSet(ERROR_DISK_FULL); }, [] { return setString("App", "t"); },
     ENOSPC},

    // Damaged: EIO.
    {"a damaged registry, reading", [] { answerOpen(ERROR_BADDB); },
     [] { return getItem("App", "i"); }, EIO},
    {"a damaged registry, writing", [] { answerSet(ERROR_REGISTRY_CORRUPT); },
     [] { return setItem("App", "i"); }, EIO},

    // No memory: ENOMEM.
    {"no memory for the key path", [] { morvix::testing::failAllocationAfter(0); },
     [] { return setDword("App", "n"); }, ENOMEM},
    {"no memory for a tree's path", [] { morvix::testing::failAllocationAfter(0); },
     [] { return removeValue("App", nullptr); }, ENOMEM},
    {"the registry has no memory", [] { answerOpen(ERROR_OUTOFMEMORY); },
     [] { return getDword("App", "n"); }, ENOMEM},

    // Busy: EBUSY.
    {"a busy registry", [] { answerSet(ERROR_BUSY); }, [] { return setDword("App", "n"); },
     EBUSY},
#if !defined(_WIN32)
    // A removal is one transaction of the hive, which says why it did not
    // begin or commit.
    {"a removal the hive will not begin",
     [] {
       setDword("Tree/a", "n");
       seam::hooks().beginTransaction = [] { return std::optional<LONG>(ERROR_BUSY); };
     },
     [] { return removeValue("Tree", nullptr); }, EBUSY},
    {"a removal the hive will not commit",
     [] {
       setDword("Tree/a", "n");
       seam::hooks().commitTransaction = [] { return std::optional<LONG>(ERROR_DISK_FULL); };
     },
     [] { return removeValue("Tree", nullptr); }, ENOSPC},
#endif
};

TEST_F(Errno, EachFailureSaysWhy) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.arrange) c.arrange();
    errno = kUntouched;
    EXPECT_TRUE(c.call()) << "did not fail";
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
    seam::reset();
    morvix::testing::failAllocationAfter(-1);
    TearDown();
    SetUp();
  }
}

TEST_F(Errno, SuccessLeavesItAsItWas) {
  // The first write makes the registry's files; the hive's own work sets
  // and clears errno on the way.
  const std::function<bool()> calls[] = {
      [] { return setDword("App/Window", "n"); },   [] { return getDword("App/Window", "n"); },
      [] { return setString("App", "t"); },         [] { return getString("App", "t"); },
      [] { return setItem("App", "i"); },           [] { return getItem("App", "i"); },
      [] { return setItem("App", "i", true); },     [] { return setString("App", "t", nullptr); },
      [] { return removeValue("App", "missing"); }, [] { return removeValue("App", nullptr); },
  };
  int step = 0;
  for (const auto& call : calls) {
    SCOPED_TRACE(step++);
    errno = kUntouched;
    EXPECT_FALSE(call());
    EXPECT_EQ(errno, kUntouched) << std::strerror(errno);
  }
  errno = kUntouched;
  EXPECT_STREQ(morvixGetLibraryVersion(), "1.6.0");
  EXPECT_EQ(errno, kUntouched);
}

#if !defined(_WIN32)
// The same reasons for real on the Linux hive, where the hive can be made
// to fail them: each call runs in a child process, which exits with errno.

TEST_F(Errno, AnotherUsersHiveIsRefused) {
  if (!runsAsRoot()) GTEST_SKIP() << "needs root, to be another user";
  ASSERT_EQ(chmod(scratchDirectory().c_str(), 0755), 0);
  ASSERT_FALSE(setDword("App", "n"));
  for (const auto& call : std::initializer_list<std::function<bool()>>{
           [] { return setDword("App", "n"); }, [] { return removeValue("App", "n"); },
           [] { return removeValue("App", nullptr); }}) {
    EXPECT_EQ(asNobody([&] {
                errno = kUntouched;
                return call() ? errno : 100;
              }),
              EACCES);
  }
}

TEST_F(Errno, AValueTheFleetManagesIsRefused) {
  const HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  ASSERT_NE(transaction, INVALID_HANDLE_VALUE);
  const DWORD seven = 7;
  ASSERT_EQ(hiveFleetSet(transaction, "Software\\Quillmar\\App", "Width", "all", REG_DWORD,
                         reinterpret_cast<const BYTE*>(&seven), sizeof seven),
            ERROR_SUCCESS);
  ASSERT_TRUE(CommitTransaction(transaction));
  CloseHandle(transaction);
  errno = kUntouched;
  EXPECT_TRUE(setDword("App", "Width"));
  EXPECT_EQ(errno, EACCES);
  errno = kUntouched;
  EXPECT_TRUE(removeValue("App", nullptr));
  EXPECT_EQ(errno, EACCES);
}

TEST_F(Errno, ADamagedHiveIsAnInputOutputError) {
  const std::string damaged = scratchDirectory() + "/damaged";
  ASSERT_EQ(mkdir(damaged.c_str(), 0755), 0);
  std::ofstream(damaged + "/hive.db") << std::string(8192, 'x');
  setenv("MORVIX_HIVE", damaged.c_str(), 1);
  hiveResetForTesting();
  errno = kUntouched;
  EXPECT_TRUE(getDword("App", "n"));
  EXPECT_EQ(errno, EIO);
}

TEST_F(Errno, AWriterThatHoldsTheHiveTooLongIsBusy) {
  ASSERT_FALSE(setDword("App", "n"));
  const HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  ASSERT_NE(transaction, INVALID_HANDLE_VALUE);
  hiveSetLockTimeoutForTesting(300);
  EXPECT_EQ(inChildProcess([] {
              errno = kUntouched;
              return setDword("App", "n") ? errno : 100;
            }),
            EBUSY);
  hiveSetLockTimeoutForTesting(0);
  RollbackTransaction(transaction);
  CloseHandle(transaction);
}

TEST_F(Errno, AFullDiskIsNoSpace) {
  if (!runsAsRoot()) GTEST_SKIP() << "needs root, to mount a small file system";
  const std::string disk = scratchDirectory() + "/disk";
  ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
  ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m"), 0);
  setenv("MORVIX_HIVE", (disk + "/hklm").c_str(), 1);
  hiveResetForTesting();
  ASSERT_FALSE(setDword("App", "n"));
  {
    std::ofstream filler(disk + "/filler", std::ios::binary);
    const std::string block(65536, '\0');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
           filler.flush()) {
    }
  }
  errno = kUntouched;
  EXPECT_TRUE(setString("App", "big", std::string(3000, 'x').c_str()));
  EXPECT_EQ(errno, ENOSPC);
  hiveResetForTesting();
  EXPECT_EQ(umount2(disk.c_str(), MNT_DETACH), 0);
}
#endif

}  // namespace
