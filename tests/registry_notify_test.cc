// What wakes a waiter of RegNotifyChangeKeyValue, change by change, filter
// by filter, with and without the subtree: asserted alike on Linux, against
// our hive, and under Wine, against a real registry. On Linux the waiter is
// another process using the waiting form; under Wine, the event form. A
// close of the handle ends a wait in the waiting form on both; how a waiter
// fares that falls behind the hive's change log is Linux's alone.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "hive_fixture.h"

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace {

constexpr char kWatched[] = "Software\\Quillmar\\Notify\\k";

enum class Change {
  kValueSet,          // a value of the key
  kValueRemoved,      // a value of the key
  kSubkeyAdded,       // below the key
  kSubkeyRemoved,     // below the key
  kValueSetBelow,     // a value of a subkey
  kSubkeyAddedBelow,  // below a subkey
  kValueSetElsewhere,  // a value of a key beside it
  kValueRewritten,     // a value of the key set to the type and data it has
  kValueRewrittenCase,  // likewise, named in other case
  kValueRewrittenBelow,  // a value of a subkey set to what it has
  kValueRetyped,       // a value of the key set to its data with another type
  kValueChanged        // a value of the key set to other data of its type
};

struct NotifyCase {
  const char* name;
  Change change;
  DWORD filter;
  BOOL subtree;
  bool wakes;
};

class NotifyTable : public HiveTest, public ::testing::WithParamInterface<NotifyCase> {
 protected:
  void SetUp() override {
    HiveTest::SetUp();
    for (const char* path : {"Software\\Quillmar\\Notify\\k\\sub", "Software\\Quillmar\\Notify\\k\\doomed",
                             "Software\\Quillmar\\Notify\\other"}) {
      putRawValue(path, "seed", REG_SZ, "s", 2);
    }
    putRawValue(kWatched, "gone", REG_SZ, "g", 2);
  }

  static LONG make(const std::string& path, const char* value) {
    HKEY key = nullptr;
    LONG s = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &key, nullptr);
    if (s == ERROR_SUCCESS && value != nullptr) {
      s = RegSetValueExA(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2);
    }
    if (key != nullptr) RegCloseKey(key);
    return s;
  }

  // Sets a value of `path` that the fixture made; only `type` and `data`
  // may differ from what it holds.
  static LONG reset(const char* path, const char* value, DWORD type, const char* data) {
    HKEY key = nullptr;
    LONG s = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_SET_VALUE, &key);
    if (s == ERROR_SUCCESS) {
      s = RegSetValueExA(key, value, 0, type, reinterpret_cast<const BYTE*>(data),
                         static_cast<DWORD>(std::strlen(data) + 1));
    }
    if (key != nullptr) RegCloseKey(key);
    return s;
  }

  static LONG apply(Change change) {
    const std::string watched = kWatched;
    HKEY key = nullptr;
    LONG s;
    switch (change) {
      case Change::kValueSet: return make(watched, "v");
      case Change::kValueRemoved:
        s = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kWatched, 0, KEY_ALL_ACCESS, &key);
        if (s == ERROR_SUCCESS) s = RegDeleteValueA(key, "gone");
        if (key != nullptr) RegCloseKey(key);
        return s;
      case Change::kSubkeyAdded: return make(watched + "\\new", nullptr);
      case Change::kSubkeyRemoved:
        s = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kWatched, 0, KEY_ALL_ACCESS, &key);
        if (s == ERROR_SUCCESS) s = RegDeleteKeyA(key, "doomed");
        if (key != nullptr) RegCloseKey(key);
        return s;
      case Change::kValueSetBelow: return make(watched + "\\sub", "v");
      case Change::kSubkeyAddedBelow: return make(watched + "\\sub\\new", nullptr);
      case Change::kValueSetElsewhere: return make("Software\\Quillmar\\Notify\\other", "v");
      case Change::kValueRewritten: return reset(kWatched, "gone", REG_SZ, "g");
      case Change::kValueRewrittenCase: return reset(kWatched, "GONE", REG_SZ, "g");
      case Change::kValueRewrittenBelow:
        return reset((watched + "\\sub").c_str(), "seed", REG_SZ, "s");
      case Change::kValueRetyped: return reset(kWatched, "gone", REG_EXPAND_SZ, "g");
      case Change::kValueChanged: return reset(kWatched, "gone", REG_SZ, "h");
    }
    return ERROR_INVALID_PARAMETER;
  }
};

// How long a waiter that should wake is given, and how long one that should
// not is watched; the first only bounds a failing run.
constexpr auto kWakeBound = std::chrono::seconds(5);
constexpr auto kQuietWatch = std::chrono::milliseconds(300);

TEST_P(NotifyTable, WakesAsTheRegistryDoes) {
  const NotifyCase& c = GetParam();
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kWatched, 0, KEY_NOTIFY, &key), ERROR_SUCCESS);
#if defined(_WIN32)
  const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(RegNotifyChangeKeyValue(key, c.subtree, c.filter, event, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(apply(c.change), ERROR_SUCCESS);
  const auto wait = c.wakes ? kWakeBound : std::chrono::milliseconds(kQuietWatch);
  const DWORD waited = WaitForSingleObject(
      event, static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
  EXPECT_EQ(waited == WAIT_OBJECT_0, c.wakes);
  RegCloseKey(key);
  CloseHandle(event);
#else
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t waiter = fork();
  if (waiter == 0) {
    if (write(ready[1], "x", 1) != 1) _exit(2);
    _exit(RegNotifyChangeKeyValue(key, c.subtree, c.filter, nullptr, FALSE) == ERROR_SUCCESS ? 0
                                                                                             : 1);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);
  // The waiter reaches its wait before the change; how long this takes does
  // not decide the outcome, as a change before the wait would wake it too.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(apply(c.change), ERROR_SUCCESS);
  const auto until = std::chrono::steady_clock::now() + (c.wakes ? kWakeBound : kQuietWatch);
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(waiter, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done == 0) {
    kill(waiter, SIGKILL);
    waitpid(waiter, &status, 0);
  }
  EXPECT_EQ(done == waiter && WIFEXITED(status) && WEXITSTATUS(status) == 0, c.wakes);
  RegCloseKey(key);
#endif
}

constexpr DWORD kName = REG_NOTIFY_CHANGE_NAME;
constexpr DWORD kLastSet = REG_NOTIFY_CHANGE_LAST_SET;
constexpr DWORD kAttributes = REG_NOTIFY_CHANGE_ATTRIBUTES;

INSTANTIATE_TEST_SUITE_P(
    Cases, NotifyTable,
    ::testing::Values(
        // A value set or removed is a change of the key's last-set time.
        NotifyCase{"ValueSet_LastSet", Change::kValueSet, kLastSet, FALSE, true},
        NotifyCase{"ValueSet_Name", Change::kValueSet, kName, FALSE, false},
        NotifyCase{"ValueSet_NameSubtree", Change::kValueSet, kName, TRUE, false},
        NotifyCase{"ValueSet_Attributes", Change::kValueSet, kAttributes, TRUE, false},
        NotifyCase{"ValueRemoved_LastSet", Change::kValueRemoved, kLastSet, FALSE, true},
        NotifyCase{"ValueRemoved_Name", Change::kValueRemoved, kName, TRUE, false},
        // A subkey added or removed is a change of the key's names.
        NotifyCase{"SubkeyAdded_Name", Change::kSubkeyAdded, kName, FALSE, true},
        NotifyCase{"SubkeyAdded_LastSet", Change::kSubkeyAdded, kLastSet, FALSE, false},
        NotifyCase{"SubkeyAdded_LastSetSubtree", Change::kSubkeyAdded, kLastSet, TRUE, false},
        NotifyCase{"SubkeyAdded_Attributes", Change::kSubkeyAdded, kAttributes, TRUE, false},
        NotifyCase{"SubkeyRemoved_Name", Change::kSubkeyRemoved, kName, FALSE, true},
        NotifyCase{"SubkeyRemoved_LastSetSubtree", Change::kSubkeyRemoved, kLastSet, TRUE, false},
        // Below the key: only with the subtree, and only the matching filter.
        NotifyCase{"ValueSetBelow_LastSet", Change::kValueSetBelow, kLastSet, FALSE, false},
        NotifyCase{"ValueSetBelow_LastSetSubtree", Change::kValueSetBelow, kLastSet, TRUE, true},
        NotifyCase{"ValueSetBelow_NameSubtree", Change::kValueSetBelow, kName, TRUE, false},
        NotifyCase{"SubkeyAddedBelow_Name", Change::kSubkeyAddedBelow, kName, FALSE, false},
        NotifyCase{"SubkeyAddedBelow_NameSubtree", Change::kSubkeyAddedBelow, kName, TRUE, true},
        NotifyCase{"SubkeyAddedBelow_LastSetSubtree", Change::kSubkeyAddedBelow, kLastSet, TRUE,
                   false},
        // A set that changes neither type nor data changes nothing, however
        // the name is written; a new type or new data is a change.
        NotifyCase{"ValueRewritten_LastSet", Change::kValueRewritten, kLastSet, FALSE, false},
        NotifyCase{"ValueRewritten_LastSetSubtree", Change::kValueRewritten, kLastSet, TRUE,
                   false},
        NotifyCase{"ValueRewrittenCase_LastSet", Change::kValueRewrittenCase, kLastSet, FALSE,
                   false},
        NotifyCase{"ValueRewrittenBelow_LastSetSubtree", Change::kValueRewrittenBelow, kLastSet,
                   TRUE, false},
        NotifyCase{"ValueRetyped_LastSet", Change::kValueRetyped, kLastSet, FALSE, true},
        NotifyCase{"ValueChanged_LastSet", Change::kValueChanged, kLastSet, FALSE, true},
        // Beside the key: never.
        NotifyCase{"ValueSetElsewhere_BothSubtree", Change::kValueSetElsewhere,
                   kName | kLastSet, TRUE, false}),
    [](const ::testing::TestParamInfo<NotifyCase>& c) { return std::string(c.param.name); });

// A set that changes nothing leaves the value's name as it was made, as one
// that changes the data does.
using NotifyRewrite = HiveTest;

TEST_F(NotifyRewrite, KeepsTheNameTheValueWasMadeWith) {
  for (const char* data : {"g", "h"}) {
    SCOPED_TRACE(data);
    putRawValue(kWatched, "gone", REG_SZ, "g", 2);
    putRawValue(kWatched, "GONE", REG_SZ, data, 2);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kWatched, 0, KEY_READ, &key), ERROR_SUCCESS);
    char name[16] = {};
    DWORD nameLength = sizeof name;
    char stored[16] = {};
    DWORD size = sizeof stored;
    DWORD type = REG_NONE;
    EXPECT_EQ(RegEnumValueA(key, 0, name, &nameLength, nullptr, &type,
                            reinterpret_cast<BYTE*>(stored), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(name, "gone");
    EXPECT_STREQ(stored, data);
    RegCloseKey(key);
  }
}

// Another thread closing the handle ends a wait on it, whatever the wait
// watches: with only the attributes watched, which never change here,
// nothing else would.
struct CloseCase {
  const char* name;
  DWORD filter;
  BOOL subtree;
};

class NotifyClose : public HiveTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(NotifyClose, ClosingTheHandleEndsTheWait) {
  const CloseCase& c = GetParam();
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kWatched, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  // The waiter may outlive a failing test: what it shares is its own.
  auto result = std::make_shared<std::promise<LONG>>();
  std::future<LONG> answered = result->get_future();
  std::thread([key, c, result] {
    result->set_value(RegNotifyChangeKeyValue(key, c.subtree, c.filter, nullptr, FALSE));
  }).detach();
  // The waiter is still waiting when the handle is closed; a close before
  // its call would answer ERROR_INVALID_HANDLE instead.
  ASSERT_EQ(answered.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the wait ended before the close";
  ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  ASSERT_EQ(answered.wait_for(kWakeBound), std::future_status::ready) << "the wait went on";
  EXPECT_EQ(answered.get(), ERROR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotifyClose,
    ::testing::Values(CloseCase{"LastSet", kLastSet, FALSE}, CloseCase{"NameSubtree", kName, TRUE},
                      CloseCase{"Attributes", kAttributes, FALSE}),
    [](const ::testing::TestParamInfo<CloseCase>& c) { return std::string(c.param.name); });

#if !defined(_WIN32)
// A waiter that sleeps through commits elsewhere stays asleep while the
// change log still holds what they changed; one that falls further behind
// can no longer tell and wakes, as README.md says. The waiter is stopped
// while the commits are made, so that it falls behind by exactly them.
struct BehindCase {
  const char* name;
  int commits;  // each changes one key beside the watched one
  bool wakes;
};

class NotifyBehind : public HiveTest, public ::testing::WithParamInterface<BehindCase> {};

TEST_P(NotifyBehind, WakesOnlyWhenTheChangeLogLostTrack) {
  const BehindCase& c = GetParam();
  putRawValue(kWatched, "seed", REG_SZ, "s", 2);
  putRawValue("Software\\Quillmar\\Notify\\other", "seed", REG_SZ, "s", 2);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kWatched, 0, KEY_NOTIFY, &key), ERROR_SUCCESS);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t waiter = fork();
  if (waiter == 0) {
    if (write(ready[1], "x", 1) != 1) _exit(2);
    _exit(RegNotifyChangeKeyValue(key, TRUE, kLastSet | kName, nullptr, FALSE) == ERROR_SUCCESS
              ? 0
              : 1);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int status = 0;
  ASSERT_EQ(kill(waiter, SIGSTOP), 0);
  ASSERT_EQ(waitpid(waiter, &status, WUNTRACED), waiter);
  ASSERT_TRUE(WIFSTOPPED(status));
  HKEY other = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quillmar\\Notify\\other", 0,
                          KEY_SET_VALUE, &other),
            ERROR_SUCCESS);
  for (int i = 0; i < c.commits; ++i) {
    const std::string name = "v" + std::to_string(i);
    ASSERT_EQ(RegSetValueExA(other, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2),
              ERROR_SUCCESS);
  }
  RegCloseKey(other);
  ASSERT_EQ(kill(waiter, SIGCONT), 0);
  const auto until = std::chrono::steady_clock::now() + (c.wakes ? kWakeBound : kQuietWatch);
  pid_t done = 0;
  while ((done = waitpid(waiter, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done == 0) {
    kill(waiter, SIGKILL);
    waitpid(waiter, &status, 0);
  }
  EXPECT_EQ(done == waiter && WIFEXITED(status) && WEXITSTATUS(status) == 0, c.wakes);
  RegCloseKey(key);
}

// The change log keeps the keys of the last 250 changes.
INSTANTIATE_TEST_SUITE_P(Cases, NotifyBehind,
                         ::testing::Values(BehindCase{"WithinTheLog", 200, false},
                                           BehindCase{"PastTheLog", 300, true}),
                         [](const ::testing::TestParamInfo<BehindCase>& c) {
                           return std::string(c.param.name);
                         });
#endif

}  // namespace
