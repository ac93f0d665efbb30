#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <string>

#include "hive_fixture.h"
#include "morvix.h"

namespace {

class Removal : public HiveTest {
 protected:
  static void makeKey(const std::string& callerPath) {
    ASSERT_EQ(cfgSetDword(callerPath.c_str(), "n", 1, nullptr), 0) << callerPath;
  }
  static bool exists(std::string callerPath) {
    for (char& c : callerPath) {
      if (c == '/') c = '\\';
    }
    return keyExists(("Software\\Quillmar\\" + callerPath).c_str());
  }
};

TEST_F(Removal, ValueByNameSucceedsWhetherOrNotItWasThere) {
  ASSERT_EQ(cfgSetString("App", "Text", "x", nullptr), 0);
  EXPECT_EQ(cfgRemoveValue("App", "Text", log_.stream()), 0);
  EXPECT_EQ(cfgGetString("App", "Text", nullptr), nullptr);
  EXPECT_EQ(cfgRemoveValue("App", "Text", log_.stream()), 0);
  EXPECT_EQ(log_.take(), "");
  EXPECT_TRUE(exists("App"));  // the key stays
}

TEST_F(Removal, ValueOfAMissingKeyFails) {
  EXPECT_EQ(cfgRemoveValue("Nope", "Text", log_.stream()), -1);
  EXPECT_EQ(cfgRemoveValue(nullptr, "Text", log_.stream()), -1);
  EXPECT_EQ(cfgRemoveValue(nullptr, nullptr, log_.stream()), -1);
  EXPECT_EQ(log_.take(), "Failed to find registry key\nBad path specified\nBad path specified\n");
  EXPECT_FALSE(exists("Nope"));
}

TEST_F(Removal, TreeThreeLevelsDeepGoesAndItsParentStays) {
  for (const char* path : {"App/Tree/a/x", "App/Tree/a/y", "App/Tree/b", "App/Treetop"}) {
    makeKey(path);
  }
  ASSERT_EQ(cfgSetString("App", "Kept", "yes", nullptr), 0);
  ASSERT_TRUE(exists("App/Tree/a/x"));
  EXPECT_EQ(cfgRemoveValue("App/Tree", nullptr, log_.stream()), 0);
  EXPECT_EQ(log_.take(), "");
  for (const char* gone : {"App/Tree", "App/Tree/a", "App/Tree/a/x", "App/Tree/b"}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }
  EXPECT_TRUE(exists("App/Treetop"));
  char* kept = cfgGetString("App", "Kept", nullptr);
  EXPECT_STREQ(kept, "yes");
  allocmFreeFixed(kept);
}

TEST_F(Removal, MissingTreeNamesItsFullPath) {
  EXPECT_EQ(cfgRemoveValue("No/Such/Tree", nullptr, log_.stream()), -1);
  EXPECT_EQ(log_.take(), "Failed to open registry key Software\\Quillmar\\No\\Such\\Tree\n");
}

TEST_F(Removal, TreeWhosePathsPass512Bytes) {
  const std::string part(200, 'p');
  const std::string deep = "Long/" + part + "/" + part + "/" + part + "/" + part;
  if (cfgSetDword(deep.c_str(), "n", 1, nullptr) != 0) {
    GTEST_SKIP() << "this registry takes no key paths this long through its 8-bit calls";
  }
  makeKey("Long/" + part + "/side");
  ASSERT_GT(deep.size() + 18, 800u);
  ASSERT_TRUE(exists(deep));
  EXPECT_EQ(cfgRemoveValue("Long", nullptr, log_.stream()), 0);
  EXPECT_EQ(log_.take(), "");
  EXPECT_FALSE(exists("Long"));
}

// A composed path that ends with a backslash: its subkeys' paths hold two
// backslashes in a row, and the last deletion names the emptied key by the
// empty leaf, which is the key itself.
TEST_F(Removal, PathsEndingWithASeparator) {
  makeKey("Trail/a/b");
  ASSERT_TRUE(exists("Trail/a/b"));
  EXPECT_EQ(cfgRemoveValue("Trail/", nullptr, log_.stream()), 0);
  EXPECT_FALSE(exists("Trail"));

  makeKey("a/b");
  makeKey("c");
  EXPECT_EQ(cfgRemoveValue("", nullptr, log_.stream()), 0);  // the root prefix key
  EXPECT_EQ(log_.take(), "");
  EXPECT_FALSE(keyExists("Software\\Quillmar"));
  EXPECT_TRUE(keyExists("Software"));
}

#if !defined(_WIN32)
TEST_F(Removal, TreeThatMayNotBeChangedIsLeftWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  makeKey("Locked/inner");
  ASSERT_EQ(chmod(scratchDirectory().c_str(), 0755), 0);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    CapturedLog log;
    if (cfgRemoveValue("Locked", nullptr, log.stream()) != -1) _exit(1);
    _exit(log.take() == "Failed to open registry key Software\\Quillmar\\Locked\n" ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(exists("Locked/inner"));
}

// A deletion the registry refuses for another reason than the value's
// absence (here a full disk) is a failure, and the value stays.
TEST_F(Removal, ValueWhoseDeletionIsRefusedIsAFailure) {
  ASSERT_EQ(cfgSetDword("Full", "v", 7, nullptr), 0);
  const std::string bulk(256 * 1024, 'b');
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quillmar\\Bulk", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "b", 0, REG_BINARY, reinterpret_cast<const BYTE*>(bulk.data()),
                           static_cast<DWORD>(bulk.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
  const std::string snapshot = hiveDirectory() + "/snapshot";
  const int status = inChildProcess([&] {
    struct stat st;
    if (stat(snapshot.c_str(), &st) != 0) return 10;
    signal(SIGXFSZ, SIG_IGN);
    // No file may grow to half the snapshot's size: the next snapshot
    // cannot be made, while the live store's small files still can.
    const rlimit limit{static_cast<rlim_t>(st.st_size) / 2, static_cast<rlim_t>(st.st_size) / 2};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 11;
    CapturedLog log;
    if (cfgRemoveValue("Full", "v", log.stream()) != -1) return 1;
    const std::string line = log.take();
    return line == "Failed to remove registry value v\n" ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  int failed = 1;
  EXPECT_EQ(cfgGetDword("Full", "v", &failed, nullptr), 7);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(cfgRemoveValue("Full", "absent", log_.stream()), 0);
  EXPECT_EQ(log_.take(), "");
}

// The registry keeps trees to 512 levels below the root; the library
// removes one that deep from a thread with a small stack.
TEST_F(Removal, TreeOfTheDeepestKeysOnASmallStack) {
  std::string chain = "Deep";
  for (int level = 4; level <= 512; ++level) chain += "/d";
  makeKey(chain);  // Software, Quillmar, Deep and 509 below it: 512 levels
  EXPECT_EQ(cfgSetDword((chain + "/deeper").c_str(), "n", 1, log_.stream()), -1);
  EXPECT_EQ(log_.take(), "Failed to open registry key\n");

  struct Outcome {
    int result = 0;
    std::string lines;
  } removal;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 128 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* argument) -> void* {
                  auto* r = static_cast<Outcome*>(argument);
                  CapturedLog log;
                  r->result = cfgRemoveValue("Deep", nullptr, log.stream());
                  r->lines = log.take();
                  return nullptr;
                },
                &removal),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(removal.result, 0);
  EXPECT_EQ(removal.lines, "");
  EXPECT_FALSE(exists("Deep"));
}
#endif

}  // namespace
