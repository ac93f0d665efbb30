// Each user's own layer over the machine's hive: what an unprivileged user
// reads, writes and removes against a machine hive that root owns, and
// whose programs never read such a layer.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hive_fixture.h"
#include "hive_fleet.h"
#include "hive_layers.h"
#include "morvix.h"

namespace {

// The key the tests read and write, both in the machine's hive and in the user's layer over it.
constexpr const char* kApp = "Software\\Quillmar\\App";

std::string describe(LONG status) { return "error " + std::to_string(status); }

// "" when the number at path and name is `expected`, else what it is.
std::string numberIs(const std::string& path, const std::string& name, DWORD expected) {
  DWORD number = 0;
  const LONG status = getNumber(path, name, &number);
  // Any failed read reports the value's name and status; messages from many checks are appended
  // into one failure text.
  if (status != ERROR_SUCCESS) return name + ": " + describe(status);
  return number == expected ? "" : name + " is " + std::to_string(number) + ", not " +
                                       std::to_string(expected);
}

// What reading the number at path and name answers.
LONG readStatus(const std::string& path, const std::string& name) {
  DWORD number = 0;
  // Only the status matters here; the number read is dropped.
  return getNumber(path, name, &number);
}

// An empty answer on a match lets callers append results without testing each.
std::string statusIs(const std::string& what, LONG status, LONG expected) {
  return status == expected ? "" : what + ": " + describe(status) + ", not " + describe(expected);
}

// The names that enumeration lists, subkeys or values, in its order.
std::vector<std::string> listed(const std::string& path, bool values) {
  std::vector<std::string> names;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    // A single odd name makes any comparison of the joined list fail visibly.
    return {"(cannot open)"};
  }
  // Indices rise from 0 until ERROR_NO_MORE_ITEMS, so names come in the order enumeration gives
  // them.
  for (DWORD index = 0;; ++index) {
    char name[300];
    // Reset each round: it goes in as the buffer size and comes back as the name's length without
    // the terminator.
    DWORD length = sizeof name;
    const LONG status =
        values ? RegEnumValueA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr)
               : RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) {
      // Any other error is recorded as a parenthesised entry and ends the list.
      names.push_back("(" + describe(status) + ")");
      break;
    }
    names.emplace_back(name, length);
  }
  RegCloseKey(key);
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  // {"a", "b"} joins to "a,b"; an empty list joins to "".
  for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

// Makes a value managed by writing it through hiveFleetSet in a transaction of its own; the answer
// is the first failure among creating, setting and committing.
LONG manage(const std::string& path, const std::string& name, DWORD number) {
  HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  if (transaction == INVALID_HANDLE_VALUE) return static_cast<LONG>(GetLastError());
  LONG status = hiveFleetSet(transaction, path.c_str(), name.c_str(), "group/canary", REG_DWORD,
                             reinterpret_cast<const BYTE*>(&number), sizeof number);
  // Commit only after a successful set; the handle is closed on every path once the transaction
  // exists.
  if (status == ERROR_SUCCESS && !CommitTransaction(transaction)) {
    status = static_cast<LONG>(GetLastError());
  }
  CloseHandle(transaction);
  return status;
}

// RegDeleteKeyA removes one key; it is used here on keys whose contents are known.
LONG deleteKey(const std::string& path) { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str()); }

// Gives `path` and everything below it to `user`.
void chownAll(const std::string& path, uid_t user) {
  // The top first, since the iterator lists only what lies below it.
  ASSERT_EQ(chown(path.c_str(), user, user), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    // lchown so a symbolic link is changed itself and never its target.
    ASSERT_EQ(lchown(entry.path().c_str(), user, user), 0);
  }
}

// Whether the key opens for reading at all; the key is closed again at once.
bool keyOpens(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

// Runs as root with a machine hive that root owns in a fresh directory, and forks processes that
// become nobody with the test's home, so each test checks what the user and what root see.
class UserLayers : public ::testing::Test {
 protected:
  // The environment is set before any hive use so the library finds the machine's hive in the test
  // directory and the user's layer under the test's home.
  void SetUp() override {
    if (!runsAsRoot()) GTEST_SKIP() << "needs root to own the machine's hive and become nobody";
    // mkdtemp replaces the X's and creates the directory with mode 0700.
    char pattern[] = "/tmp/morvix-layers-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    // 0755 lets nobody pass through to its own home inside.
    ASSERT_EQ(chmod(directory_.c_str(), 0755), 0);
    machine_ = directory_ + "/machine";
    home_ = directory_ + "/home";
    // Where the user's layer is expected; tests check that the first write made it there, owned by
    // nobody.
    layer_ = home_ + "/.local/share/morvix/hklm";
    // The home is nobody's and closed to others.
    ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
    ASSERT_EQ(chown(home_.c_str(), kNobody, kNobody), 0);
    // MORVIX_HIVE is cleared because a chosen hive has no layer over it, as the last test shows.
    unsetenv("MORVIX_HIVE");
    unsetenv("XDG_DATA_HOME");
    setenv("MORVIX_MACHINE_HIVE", machine_.c_str(), 1);
    // Called after each change of the environment, here and in the tests, before the hive is used
    // again.
    hiveResetForTesting();
    // The machine's own settings, as its owner (root) keeps them: values of
    // the machine alone, one the user will cover, one the fleet manages,
    // one the fleet will manage after the user covered it, and a key only
    // the machine holds.
    ASSERT_EQ(setNumber(kApp, "Machine", 1), ERROR_SUCCESS);
    ASSERT_EQ(setNumber(kApp, "Both", 2), ERROR_SUCCESS);
    ASSERT_EQ(setNumber(kApp, "Later", 5), ERROR_SUCCESS);
    ASSERT_EQ(setNumber(std::string(kApp) + "\\MachineOnly", "Deep", 7), ERROR_SUCCESS);
    // Fleet is managed from the start; Later only becomes managed in a test, after the user has
    // covered it.
    ASSERT_EQ(manage(kApp, "Fleet", 3), ERROR_SUCCESS);
    // Root, the machine hive's owner, reads one layer.
    ASSERT_EQ(hiveLayers(), static_cast<DWORD>(HIVE_LAYER_MACHINE)) << "the owner reads one hive";
  }
  // The environment is cleared so the next test starts from its own settings.
  void TearDown() override {
    unsetenv("MORVIX_MACHINE_HIVE");
    unsetenv("HOME");
    hiveResetForTesting();
    // directory_ is empty when SetUp skipped before creating it.
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  // Runs `body` as nobody, whose home is the test's; its answer is "" when
  // every check held, else what did not.
  std::string asUser(const std::function<std::string()>& body) const {
    // The pipe carries the child's answer text back to this process.
    int pipe[2];
    if (::pipe(pipe) != 0) return "no pipe";
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(pipe[0]);
      std::string answer = "could not become nobody";
      // The body runs only once the process is nobody; HOME is set so the library finds the user's
      // layer under the test's home.
      if (becomeNobody()) {
        setenv("HOME", home_.c_str(), 1);
        answer = body();
      }
      // _exit skips the atexit handlers and static destructors the child shares with the parent's
      // test runner.
      if (write(pipe[1], answer.data(), answer.size()) < 0) _exit(2);
      _exit(0);
    }
    // The parent must close its write end, or the read below would never see end of file.
    close(pipe[1]);
    std::string answer;
    char buffer[512];
    // Reads until end of file, which comes once the child exits and its write end closes.
    for (ssize_t got; (got = read(pipe[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
    close(pipe[0]);
    int status = 0;
    // A crash or a nonzero exit is reported with whatever the child wrote before it.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return "the user's process died: " + answer;
    }
    return answer;
  }

  // The user's own settings over the machine's: the value they cover, one
  // of their own, one the fleet comes to manage afterwards, and keys.
  std::string userSettings() const {
    std::string failed;
    // Both 20 covers the machine's 2, User 30 is the user's alone, and Later 50 covers the
    // machine's 5 until the fleet manages it.
    for (const auto& [name, number] : {std::pair{"Both", 20}, {"User", 30}, {"Later", 50}}) {
      failed += statusIs(name, setNumber(kApp, name, number), ERROR_SUCCESS);
    }
    failed += statusIs("UserOnly", setNumber(std::string(kApp) + "\\UserOnly", "Mine", 8),
                       ERROR_SUCCESS);
    return failed;
  }

  // directory_ is the test's top directory; machine_, home_ and layer_ lie under it.
  std::string directory_, machine_, home_, layer_;
};

TEST_F(UserLayers, ReadsTheUsersValueOverTheMachinesExceptWhatTheFleetManages) {
  // The user writes first, so the fleet's 4 for Later arrives over a value the user already
  // covers.
  ASSERT_EQ(asUser([&] { return userSettings(); }), "");
  ASSERT_EQ(manage(kApp, "Later", 4), ERROR_SUCCESS);
  // Where each value comes from, and what it reads, for the user.
  struct Case {
    const char* name;
    DWORD number;
    DWORD layer;
  };
  // A managed value reads the machine's number from the machine's layer even where the user wrote
  // one: Later reads 4, not 50.
  const Case cases[] = {
      {"Machine", 1, HIVE_LAYER_MACHINE},  // the machine's alone
      {"User", 30, HIVE_LAYER_USER},       // the user's alone
      {"Both", 20, HIVE_LAYER_USER},       // the user's covers the machine's
      {"Fleet", 3, HIVE_LAYER_MACHINE},    // managed
      {"Later", 4, HIVE_LAYER_MACHINE},    // managed after the user covered it
  };
  EXPECT_EQ(asUser([&] {
              std::string failed;
              // A user whose layer is read sees both layer bits.
              if (hiveLayers() != (HIVE_LAYER_MACHINE | HIVE_LAYER_USER)) failed += "one layer; ";
              HKEY key = nullptr;
              if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kApp, 0, KEY_READ, &key) != ERROR_SUCCESS) {
                return failed + "cannot open the key";
              }
              for (const Case& c : cases) {
                failed += numberIs(kApp, c.name, c.number);
                DWORD layer = 0;
                // hiveValueLayer tells which layer the value read comes from.
                const LONG status = hiveValueLayer(key, c.name, &layer);
                if (status != ERROR_SUCCESS || layer != c.layer) {
                  failed += std::string(c.name) + " from layer " + std::to_string(layer) + "; ";
                }
              }
              DWORD layer = 0;
              // A value in no layer has no layer: ERROR_FILE_NOT_FOUND.
              failed += statusIs("the layer of a value nowhere",
                                 hiveValueLayer(key, "Nowhere", &layer), ERROR_FILE_NOT_FOUND);
              RegCloseKey(key);
              return failed;
            }),
            "");
  // The machine's owner reads the machine's hive alone, and the user's
  // layer is the user's: nobody else's files changed.
  EXPECT_EQ(numberIs(kApp, "Both", 2), "");
  // The user's own value is invisible to root.
  EXPECT_EQ(statusIs("User for root", readStatus(kApp, "User"), ERROR_FILE_NOT_FOUND), "");
  struct stat st;
  // The layer file must exist and belong to nobody, not root.
  ASSERT_EQ(stat(layer_.c_str(), &st), 0) << "the user's layer is made at the first write";
  EXPECT_EQ(st.st_uid, kNobody);
}

// The user's writes land in the user's layer, refusals come as ERROR_ACCESS_DENIED and EACCES, and
// a transaction covers both layers.
TEST_F(UserLayers, WritesGoToTheUsersLayerAndAManagedValueIsRefused) {
  EXPECT_EQ(asUser([&] {
              std::string failed = userSettings();
              // Setting a managed value is refused, and it keeps the fleet's 3.
              failed += statusIs("setting a managed value", setNumber(kApp, "Fleet", 9),
                                 ERROR_ACCESS_DENIED);
              failed += numberIs(kApp, "Fleet", 3);
              // The library's own calls, as programs make them.
              if (cfgSetDword("App", "Width", 640, nullptr) != 0) failed += "cfgSetDword; ";
              int bad = 0;
              if (cfgGetDword("App", "Width", &bad, nullptr) != 640 || bad) failed += "Width; ";
              // Through the library's own call the refusal shows as a nonzero result with errno
              // EACCES.
              if (cfgSetDword("App", "Fleet", 9, nullptr) == 0 || errno != EACCES) {
                failed += "cfgSetDword of a managed value; ";
              }
              // A transaction spans the user's layer: nothing before the commit.
              HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
              HKEY key = nullptr;
              if (transaction == INVALID_HANDLE_VALUE ||
                  RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, kApp, 0, KEY_ALL_ACCESS, &key,
                                        transaction, nullptr) != ERROR_SUCCESS) {
                return failed + "no transaction";
              }
              const DWORD number = 11;
              // Setting the machine's value inside the transaction writes the user's cover of it,
              // not the machine's hive.
              failed += statusIs("a set in the transaction",
                                 RegSetValueExA(key, "Machine", 0, REG_DWORD,
                                                reinterpret_cast<const BYTE*>(&number),
                                                sizeof number),
                                 ERROR_SUCCESS);
              DWORD seen = 0;
              DWORD size = sizeof seen;
              // A read inside the transaction sees the layers merged: Both is the user's 20.
              failed += statusIs("a read in the transaction",
                                 RegQueryValueExA(key, "Both", nullptr, nullptr,
                                                  reinterpret_cast<BYTE*>(&seen), &size),
                                 ERROR_SUCCESS);
              if (seen != 20) failed += "the transaction reads Both as " + std::to_string(seen);
              // Before the commit the change is invisible outside the transaction.
              failed += numberIs(kApp, "Machine", 1);
              if (!CommitTransaction(transaction)) failed += "commit; ";
              RegCloseKey(key);
              CloseHandle(transaction);
              // After the commit Machine reads 11 for the user, while root still reads 1 below.
              failed += numberIs(kApp, "Machine", 11);
              return failed;
            }),
            "");
  // The machine's hive is as its owner left it.
  for (const auto& [name, number] : {std::pair{"Machine", 1}, {"Both", 2}, {"Fleet", 3}}) {
    // Root still reads Machine 1, Both 2 and Fleet 3 after the user's committed change.
    EXPECT_EQ(numberIs(kApp, name, number), "");
  }
  // The user's Width never reached the machine's hive.
  EXPECT_EQ(statusIs("Width for root", readStatus(kApp, "Width"), ERROR_FILE_NOT_FOUND),
            "");
}

TEST_F(UserLayers, RemovingTakesTheUsersPartAndTheMachinesShowsThrough) {
  EXPECT_EQ(asUser([&] {
              std::string failed = userSettings();
              HKEY key = nullptr;
              if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kApp, 0, KEY_ALL_ACCESS, &key) !=
                  ERROR_SUCCESS) {
                return failed + "cannot open the key";
              }
              struct Case {
                const char* name;
                LONG removal;
                LONG afterwards;  // reading it after
                DWORD number;     // what it reads then
              };
              // Removing takes only the user's part: User goes, Both falls back to the machine's
              // 2, a value of the machine's alone or a managed one is refused, and one in no layer
              // is not found.
              const Case cases[] = {
                  {"User", ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, 0},      // the user's alone
                  {"Both", ERROR_SUCCESS, ERROR_SUCCESS, 2},             // the machine's shows
                  {"Machine", ERROR_ACCESS_DENIED, ERROR_SUCCESS, 1},    // the machine's alone
                  {"Fleet", ERROR_ACCESS_DENIED, ERROR_SUCCESS, 3},      // managed
                  {"Nowhere", ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, 0},
              };
              for (const Case& c : cases) {
                failed += statusIs(std::string("removing ") + c.name, RegDeleteValueA(key, c.name),
                                   c.removal);
                DWORD number = 0;
                const LONG read = getNumber(kApp, c.name, &number);
                failed += statusIs(std::string("reading ") + c.name, read, c.afterwards);
                if (read == ERROR_SUCCESS && number != c.number) {
                  failed += std::string(c.name) + " reads " + std::to_string(number) + "; ";
                }
              }
              RegCloseKey(key);
              // Keys: the machine's alone is refused, the user's alone goes,
              // and one in both loses the user's part only.
              const std::string app = kApp;
              // A key of the machine's alone is refused, even named with a trailing separator.
              failed += statusIs("deleting MachineOnly", deleteKey(app + "\\MachineOnly\\"),
                                 ERROR_ACCESS_DENIED);
              failed += statusIs("deleting UserOnly", deleteKey(app + "\\UserOnly"),
                                 ERROR_SUCCESS);
              if (keyOpens(app + "\\UserOnly")) failed += "UserOnly still opens; ";
              // Writing into a key of the machine's gives the user a part of that key.
              failed += statusIs("a key of the user's in a machine's key",
                                 setNumber(app + "\\MachineOnly", "Mine", 1), ERROR_SUCCESS);
              // The machine's value Deep still reads through the key that now has a user's part.
              failed += statusIs("reaching the machine's value through it",
                                 readStatus(app + "\\MachineOnly", "Deep") == ERROR_SUCCESS
                                     ? ERROR_SUCCESS
                                     : ERROR_FILE_NOT_FOUND,
                                 ERROR_SUCCESS);
              // Deleting the key then takes the user's part only: Deep still reads 7.
              failed += statusIs("deleting the user's part of MachineOnly",
                                 deleteKey(app + "\\MachineOnly"), ERROR_SUCCESS);
              failed += numberIs(app + "\\MachineOnly", "Deep", 7);
              return failed;
            }),
            "");
}

TEST_F(UserLayers, TreeRemovalTakesTheUsersPartAndLeavesTheMachines) {
  const std::string tree = std::string(kApp) + "\\Tree";
  // Root gives the tree a key, Machine1, and a value, TreeValue, of the machine's own.
  ASSERT_EQ(setNumber(tree + "\\Machine1", "M", 1), ERROR_SUCCESS);
  ASSERT_EQ(setNumber(tree, "TreeValue", 1), ERROR_SUCCESS);
  ASSERT_EQ(setNumber(std::string(kApp) + "\\OnlyTheMachines\\Below", "M", 1), ERROR_SUCCESS);
  EXPECT_EQ(asUser([&] {
              std::string failed;
              // The user adds keys of its own under the tree, one beneath the machine's Machine1,
              // and covers TreeValue.
              for (const std::string path :
                   {tree + "\\User1\\User2", tree + "\\Machine1\\User3", tree + "\\A"}) {
                failed += statusIs(path, setNumber(path, "U", 2), ERROR_SUCCESS);
              }
              failed += statusIs("TreeValue", setNumber(tree, "TreeValue", 2), ERROR_SUCCESS);
              // A null name removes the whole tree, which here means the user's parts of it.
              if (cfgRemoveValue("App/Tree", nullptr, nullptr) != 0) failed += "removal failed; ";
              // Only the machine's Machine1 stays under the tree, nothing of the user's stays
              // under it, and TreeValue reads the machine's 1 again.
              if (joined(listed(tree, false)) != "Machine1") {
                failed += "left below the tree: " + joined(listed(tree, false)) + "; ";
              }
              if (joined(listed(tree + "\\Machine1", false)) != "") failed += "User3 is left; ";
              failed += numberIs(tree, "TreeValue", 1);
              // Nothing of the user's: nothing to remove, and no failure.
              if (cfgRemoveValue("App/OnlyTheMachines", nullptr, nullptr) != 0) {
                failed += "removing a tree of the machine's alone failed; ";
              }
              // A tree held by the machine alone removes with success and no change; a tree in
              // neither layer is a failure.
              if (cfgRemoveValue("App/NowhereAtAll", nullptr, nullptr) == 0) {
                failed += "removing a tree that is nowhere succeeded; ";
              }
              return failed;
            }),
            "");
  // Root still finds the machine's keys below both trees.
  EXPECT_EQ(numberIs(tree + "\\Machine1", "M", 1), "");
  EXPECT_EQ(numberIs(std::string(kApp) + "\\OnlyTheMachines\\Below", "M", 1), "");
}

TEST_F(UserLayers, EnumerationListsBothLayersOnceEachInOneOrder) {
  // The machine holds b, D and f; the user adds a, B, c, e and G, where B and b are the same key
  // in two layers.
  for (const char* name : {"b", "D", "f"}) {
    ASSERT_EQ(setNumber(std::string(kApp) + "\\Keys\\" + name, "x", 1), ERROR_SUCCESS);
  }
  EXPECT_EQ(asUser([&] {
              std::string failed;
              for (const char* name : {"a", "B", "c", "e", "G"}) {
                failed += statusIs(name, setNumber(std::string(kApp) + "\\Keys\\" + name, "x", 1),
                                   ERROR_SUCCESS);
              }
              failed += userSettings();
              const std::string keys = joined(listed(std::string(kApp) + "\\Keys", false));
              // The merged list holds each name once, ordered regardless of case: a,b,c,D,e,f,G,
              // seven names from eight writes.
              if (keys != "a,b,c,D,e,f,G") failed += "subkeys: " + keys + "; ";
              const std::string values = joined(listed(kApp, true));
              // Both, Later and Machine are in both layers (the last as the machine's alone) yet
              // each is listed once.
              if (values != "Both,Fleet,Later,Machine,User") failed += "values: " + values + "; ";
              // An index asked out of turn counts both layers as they are now.
              HKEY key = nullptr;
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kApp) + "\\Keys").c_str(), 0,
                            KEY_READ, &key);
              // Indices out of order still land on the merged list: 4 is e, 1 b, 2 c, 6 G, and 7
              // lies past the end.
              for (const auto& [index, expected] :
                   {std::pair{4u, "e"}, {1u, "b"}, {2u, "c"}, {6u, "G"}, {7u, ""}}) {
                char name[300];
                DWORD length = sizeof name;
                const LONG status =
                    RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
                const std::string got = status == ERROR_SUCCESS ? std::string(name, length) : "";
                // A mismatch, or an error where a name was expected, is a failure; index 7 must
                // fail.
                if (got != expected || (status != ERROR_SUCCESS && *expected != '\0')) {
                  failed += "index " + std::to_string(index) + " is " + got + "; ";
                }
              }
              RegCloseKey(key);
              // What the key holds, counted as enumeration counts.
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, kApp, 0, KEY_READ, &key);
              // The counts come from the merged view, as enumeration sees it.
              DWORD subkeys = 0, valueCount = 0, longestName = 0, largest = 0;
              failed += statusIs("query info",
                                 RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys,
                                                  nullptr, nullptr, &valueCount, &longestName,
                                                  &largest, nullptr, nullptr),
                                 ERROR_SUCCESS);
              // App holds three subkeys (Keys, MachineOnly, UserOnly), five values, a longest
              // value name of seven characters ("Machine") and data of four bytes, the size of a
              // DWORD.
              if (subkeys != 3 || valueCount != 5 || longestName != 7 || largest != 4) {
                failed += "query info: " + std::to_string(subkeys) + " subkeys, " +
                          std::to_string(valueCount) + " values, " +
                          std::to_string(longestName) + ", " + std::to_string(largest) + "; ";
              }
              RegCloseKey(key);
              return failed;
            }),
            "");
}

TEST_F(UserLayers, AWaiterWakesForEitherLayer) {
  // The user waits on the key; the machine's owner changes it; then the
  // user's own change. Each wakes the wait, within a bound that only a
  // missed change reaches.
  for (const bool machineChanges : {true, false}) {
    SCOPED_TRACE(machineChanges ? "the machine's layer changes" : "the user's layer changes");
    // The user's process writes to the pipe once its waiter thread is started; in the first round
    // the owner thread reads that byte and then changes the machine's layer.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::thread owner;
    if (machineChanges) {
      owner = std::thread([&] {
        char byte;
        if (read(ready[0], &byte, 1) != 1) return;
        // The pause gives the waiter time to block before the change it must see.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        setNumber(kApp, "Machine", 100);
      });
    }
    EXPECT_EQ(asUser([&] {
                HKEY key = nullptr;
                if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kApp, 0, KEY_READ, &key) != ERROR_SUCCESS) {
                  return std::string("cannot open");
                }
                std::atomic<bool> woken{false};
                std::atomic<LONG> answer{-1};
                std::thread waiter([&] {
                  answer = RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr,
                                                   FALSE);
                  woken = true;
                });
                if (write(ready[1], "x", 1) != 1) return std::string("no pipe");
                if (!machineChanges) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(300));
                  if (setNumber(kApp, "User", 31) != ERROR_SUCCESS) return std::string("no set");
                }
                // The wait is bounded at 200 checks of 50 ms, ten seconds in all.
                for (int i = 0; i < 200 && !woken; ++i) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                if (!woken) return std::string("not woken");  // exits with the waiter blocked
                waiter.join();
                RegCloseKey(key);
                return answer == ERROR_SUCCESS ? std::string() : describe(answer);
              }),
              "");
    // No owner thread runs in the round where the user makes the change.
    if (owner.joinable()) owner.join();
    close(ready[0]);
    close(ready[1]);
  }
}

TEST_F(UserLayers, ALayerThatIsNotTheUsersOwnIsNeverRead) {
  ASSERT_EQ(asUser([&] { return userSettings(); }), "");
  // Each way the layer may not be trusted; every time the machine's values
  // still read, the user's do not, and changes are refused.
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::function<void()> mend;
  };
  // The directory between the home and the layer, whose mode the first case spoils.
  const std::string share = home_ + "/.local/share";
  const Case cases[] = {
      {"a directory on the way that others may write",
       [&] { chmod(share.c_str(), 0777); }, [&] { chmod(share.c_str(), 0755); }},
      {"a layer that belongs to another user",
       [&] { chownAll(home_ + "/.local", 1); }, [&] { chownAll(home_ + "/.local", kNobody); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each spoiled layer is ignored: the machine's values read, the user's do not, and a change is
    // refused.
    c.spoil();
    EXPECT_EQ(asUser([&] {
                std::string failed = numberIs(kApp, "Both", 2) + numberIs(kApp, "Machine", 1);
                failed += statusIs("the user's own value", readStatus(kApp, "User"),
                                   ERROR_FILE_NOT_FOUND);
                failed += statusIs("a change", setNumber(kApp, "User", 1), ERROR_ACCESS_DENIED);
                return failed;
              }),
              "");
    c.mend();
    // Mended, the user's value reads again, so the spoiled layer was left alone and not discarded.
    EXPECT_EQ(asUser([&] { return numberIs(kApp, "User", 30); }), "") << "mended";
  }
  // Root, whose home points at the user's layer, reads the machine's hive
  // alone even where it does not own it.
  chownAll(machine_, 1);
  // Root with the user's home and a machine hive it no longer owns.
  setenv("HOME", home_.c_str(), 1);
  hiveResetForTesting();
  // Both layer bits are reported, yet Both reads the machine's 2 and the user's value is not
  // found.
  EXPECT_EQ(hiveLayers(), static_cast<DWORD>(HIVE_LAYER_MACHINE | HIVE_LAYER_USER));
  EXPECT_EQ(numberIs(kApp, "Both", 2), "");
  EXPECT_EQ(statusIs("the user's value, for root", readStatus(kApp, "User"),
                     ERROR_FILE_NOT_FOUND),
            "");
}

TEST_F(UserLayers, TheMachinesOwnerTurnsLayersOffAndAChosenHiveHasNone) {
  ASSERT_EQ(asUser([&] { return userSettings(); }), "");
  // A file of this name in the machine's hive directory turns user layers off.
  const std::string off = machine_ + "/no-user-layers";
  // close fails on the -1 of a failed open, so the assertion catches either.
  ASSERT_EQ(close(open(off.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  EXPECT_EQ(asUser([&] {
              std::string failed;
              // With layers off, the user reads the machine alone and any change is refused.
              if (hiveLayers() != HIVE_LAYER_MACHINE) failed += "layers are read; ";
              failed += numberIs(kApp, "Both", 2);
              failed += statusIs("a change", setNumber(kApp, "User", 1), ERROR_ACCESS_DENIED);
              return failed;
            }),
            "");
  // Removed so that the next case tests MORVIX_HIVE alone.
  ASSERT_EQ(unlink(off.c_str()), 0);
  // MORVIX_HIVE names the one hive, with no layer over it.
  EXPECT_EQ(asUser([&] {
              // Set inside the user's process only, so the parent's environment is untouched.
              setenv("MORVIX_HIVE", machine_.c_str(), 1);
              std::string failed;
              if (hiveLayers() != HIVE_LAYER_MACHINE) failed += "layers are read; ";
              failed += numberIs(kApp, "Both", 2);
              return failed + statusIs("a change", setNumber(kApp, "User", 1), ERROR_ACCESS_DENIED);
            }),
            "");
}

#if defined(MORVIX_LAYER_READER)
TEST_F(UserLayers, ASetUserIdProgramReadsNoLayer) {
  ASSERT_EQ(asUser([&] { return userSettings(); }), "");
  // A copy of a program that prints the layers it reads and the user's
  // value, owned by nobody and set-user-ID, run by root: the kernel marks
  // it secure, so the environment that names the user's layer is ignored.
  const std::string copy = std::filesystem::path(MORVIX_LAYER_READER).parent_path() /
                           "layer_reader_setuid";
  std::filesystem::copy_file(MORVIX_LAYER_READER, copy,
                             std::filesystem::copy_options::overwrite_existing);
  // Owned by nobody with mode 04755, so the copy runs as nobody with the set-user-ID bit.
  ASSERT_EQ(chown(copy.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
  for (const bool setUserId : {false, true}) {
    SCOPED_TRACE(setUserId ? "set-user-ID" : "plain, as nobody");
    // The plain run becomes nobody through setpriv; the set-user-ID run starts from root, so the
    // kernel marks it secure.
    const std::string command =
        setUserId ? copy : "setpriv --reuid=nobody --regid=nogroup --clear-groups " + copy;
    // The same environment for both runs, naming the user's home and the machine's hive.
    const std::string environment = "HOME=" + home_ + " MORVIX_MACHINE_HIVE=" + machine_ + " ";
    FILE* out = popen(("env " + environment + command).c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[200] = {};
    const bool read = std::fgets(line, sizeof line, out) != nullptr;
    pclose(out);
    ASSERT_TRUE(read);
    // The plain run reads both layers and the user's 30; the set-user-ID run reads the machine's
    // layer only and finds no user value.
    EXPECT_EQ(std::string(line), setUserId ? "layers 1 user absent\n" : "layers 3 user 30\n");
  }
  std::filesystem::remove(copy);
}
#endif

}  // namespace
