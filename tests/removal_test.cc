#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "hive_fixture.h"
#include "morvix.h"
#if !defined(_WIN32)
#include "hive_fleet.h"
#endif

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
  const int status = inChildProcess([&] {
    signal(SIGXFSZ, SIG_IGN);
    // No file may be written past its first page: the removal can be
    // neither published nor logged.
    const rlimit limit{4096, 4096};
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

// A tree of a few hundred keys, each holding a value that names it, made in
// one transaction so that a test can make it again and again.
class RemovalOfAWholeTree : public Removal {
 protected:
  static constexpr char kTop[] = "Software\\Quillmar\\Tree";

  void SetUp() override {
    Removal::SetUp();
    keys_.push_back(kTop);
    for (int b = 0; b < 6; ++b) {
      const std::string branch = std::string(kTop) + "\\b" + std::to_string(b);
      keys_.push_back(branch);
      for (int t = 0; t < 8; ++t) {
        const std::string twig = branch + "\\t" + std::to_string(t);
        keys_.push_back(twig);
        for (int l = 0; l < 6; ++l) keys_.push_back(twig + "\\l" + std::to_string(l));
      }
    }
  }

  void makeTree() const {
    const HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    ASSERT_NE(transaction, INVALID_HANDLE_VALUE);
    for (DWORD i = 0; i < keys_.size(); ++i) {
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, keys_[i].c_str(), 0, nullptr, 0,
                                        KEY_ALL_ACCESS, nullptr, &key, nullptr, transaction,
                                        nullptr),
                ERROR_SUCCESS);
      EXPECT_EQ(RegSetValueExA(key, "n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4),
                ERROR_SUCCESS);
      RegCloseKey(key);
    }
    ASSERT_TRUE(CommitTransaction(transaction));
    CloseHandle(transaction);
  }

  // How many of the tree's keys are there with their own value.
  size_t keysThere() const {
    size_t there = 0;
    for (DWORD i = 0; i < keys_.size(); ++i) {
      HKEY key = nullptr;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keys_[i].c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        continue;
      }
      DWORD number = 0, size = 4;
      if (RegQueryValueExA(key, "n", nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &size) ==
              ERROR_SUCCESS &&
          number == i) {
        ++there;
      }
      RegCloseKey(key);
    }
    return there;
  }

  // Starts the removal in a child process; returns once the child is about
  // to call the library.
  static pid_t startRemoval() {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      if (write(ready[1], "x", 1) != 1) _exit(10);
      _exit(cfgRemoveValue("Tree", nullptr, nullptr) == 0 ? 0 : 1);
    }
    close(ready[1]);
    char c;
    const bool started = child > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return started ? child : -1;
  }

  std::vector<std::string> keys_;
};

// A removal killed at any moment leaves the tree as it was or removes all
// of it: never a part.
TEST_F(RemovalOfAWholeTree, KilledAtAnyMomentItLeavesAllOrNothing) {
  makeTree();
  ASSERT_EQ(keysThere(), keys_.size());
  // One removal left to finish tells how long a removal takes here; the
  // kills are spread over a little more than that.
  const auto begun = std::chrono::steady_clock::now();
  const pid_t timed = startRemoval();
  ASSERT_GT(timed, 0);
  int status = 0;
  ASSERT_EQ(waitpid(timed, &status, 0), timed);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - begun);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(keysThere(), 0u);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> delay(0, took.count() * 5 / 4);
  int killedWhileRunning = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (keysThere() == 0) makeTree();
    const pid_t child = startRemoval();
    ASSERT_GT(child, 0);
    usleep(static_cast<useconds_t>(delay(random)));
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status)) ++killedWhileRunning;
    const size_t there = keysThere();
    ASSERT_TRUE(there == 0 || there == keys_.size())
        << there << " of " << keys_.size() << " keys left";
  }
  EXPECT_GT(killedWhileRunning, 0);
}

// A removal that stops partway, here at a key that the fleet manages,
// keeps every deletion it made before, as other processes see.
TEST_F(Removal, StoppedPartwayItKeepsWhatItDeletedBefore) {
  for (const char* path : {"App/Tree/a/x", "App/Tree/a/y", "App/Tree/b/z", "App/Tree/c"}) {
    makeKey(path);
  }
  const HANDLE agent = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  ASSERT_NE(agent, INVALID_HANDLE_VALUE);
  const DWORD managed = 5;
  ASSERT_EQ(hiveFleetSet(agent, "Software\\Quillmar\\App\\Tree\\b", "Managed", "all", REG_DWORD,
                         reinterpret_cast<const BYTE*>(&managed), sizeof managed),
            ERROR_SUCCESS);
  ASSERT_TRUE(CommitTransaction(agent));
  CloseHandle(agent);

  EXPECT_EQ(cfgRemoveValue("App/Tree", nullptr, log_.stream()), -1);
  EXPECT_EQ(log_.take(), "Failed to remove registry key Software\\Quillmar\\App\\Tree\\b\n");
  struct Seen {
    const char* path;
    bool there;
  };
  for (const Seen& seen : {Seen{"App/Tree/a/x", false}, Seen{"App/Tree/a/y", false},
                           Seen{"App/Tree/a", false}, Seen{"App/Tree/b/z", false},
                           Seen{"App/Tree/b", true}, Seen{"App/Tree/c", true},
                           Seen{"App/Tree", true}}) {
    const int status = inChildProcess([&] { return exists(seen.path) ? 1 : 0; });
    EXPECT_EQ(status, seen.there ? 1 : 0) << seen.path;
  }
  // The hive takes the next write: the removal left no transaction open.
  EXPECT_EQ(cfgSetDword("App/Tree/c", "after", 1, log_.stream()), 0);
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
