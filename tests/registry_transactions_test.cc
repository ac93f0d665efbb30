// Transactions of the registry stand-in: all of one or none of it, seen by
// nobody else before the commit, whatever ends it. And waiting for changes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "hive_fixture.h"

namespace {

// Adds a TearDown that puts the lock timeout back to 0 after each test. A test can shorten it in
// this process to 200, and that must not carry over into later tests.
class Transactions : public HiveTest {
 protected:
  void TearDown() override {
    hiveSetLockTimeoutForTesting(0);
    HiveTest::TearDown();
  }

  // The number at path and name as a process outside any transaction sees
  // it; -1 when the key or the value is missing.
  static long numberOutside(const char* path, const char* name) {
    // The child's return value comes back as the status. 200 marks a missing key or value, so a
    // stored number of 200 would also read as -1.
    const int status = inChildProcess([&] {
      HKEY key = nullptr;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return 200;
      // The size starts at the four bytes of a DWORD, so only a value of that size or smaller can
      // be read into number.
      DWORD number = 0, size = 4;
      const LONG s = RegQueryValueExA(key, name, nullptr, nullptr,
                                      reinterpret_cast<BYTE*>(&number), &size);
      RegCloseKey(key);
      return s == ERROR_SUCCESS ? static_cast<int>(number) : 200;
    });
    return status == 200 ? -1 : status;
  }

  // Writes the four bytes of number as a REG_DWORD. The helper returns the status unchanged, so
  // tests can check error codes such as ERROR_BUSY or ERROR_TRANSACTION_NOT_ACTIVE.
  static LONG setNumber(HKEY key, const char* name, DWORD number) {
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4);
  }
};

TEST_F(Transactions, OthersSeeNothingBeforeTheCommitAndEverythingAfter) {
  // The two keys are made in one transaction, so both must appear together at the commit, never
  // one without the other.
  HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  ASSERT_NE(transaction, INVALID_HANDLE_VALUE);
  HKEY a = nullptr, b = nullptr;
  ASSERT_EQ(RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\T\\a", 0, nullptr, 0,
                                    KEY_ALL_ACCESS, nullptr, &a, nullptr, transaction, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(setNumber(a, "n", 1), ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\T\\b", 0, nullptr, 0,
                                    KEY_ALL_ACCESS, nullptr, &b, nullptr, transaction, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(setNumber(b, "n", 2), ERROR_SUCCESS);

  // The transaction sees its own changes; nobody else does.
  HKEY seen = nullptr;
  // Reading through a handle opened in the same transaction sees the uncommitted value 1.
  EXPECT_EQ(RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\T\\a", 0, KEY_READ, &seen,
                                  transaction, nullptr),
            ERROR_SUCCESS);
  DWORD number = 0, size = 4;
  EXPECT_EQ(RegQueryValueExA(seen, "n", nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(number, 1u);
  RegCloseKey(seen);
  // Each check from outside runs here or in another process without the transaction, and finds
  // neither key before the commit.
  EXPECT_FALSE(keyExists("Software\\T\\a"));
  EXPECT_EQ(numberOutside("Software\\T\\b", "n"), -1);

  // After the commit, a fresh process finds both values, 1 under a and 2 under b.
  ASSERT_TRUE(CommitTransaction(transaction));
  EXPECT_EQ(numberOutside("Software\\T\\a", "n"), 1);
  EXPECT_EQ(numberOutside("Software\\T\\b", "n"), 2);
  // A handle outlives its transaction, but can do nothing more.
  EXPECT_EQ(setNumber(a, "late", 3), ERROR_TRANSACTION_NOT_ACTIVE);
  // A second commit fails and sets ERROR_TRANSACTION_NOT_ACTIVE, just as a late write through a
  // transacted key handle does.
  EXPECT_FALSE(CommitTransaction(transaction));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_TRANSACTION_NOT_ACTIVE});
  RegCloseKey(a);
  RegCloseKey(b);
  EXPECT_TRUE(CloseHandle(transaction));
  // Closing twice fails the second time, so the transaction handle is freed at the first close.
  EXPECT_FALSE(CloseHandle(transaction));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
}

// What a key handle of a transaction answers once the transaction ended,
// as the README's list of differences from the platform tells.
TEST_F(Transactions, AKeyHandleOutlivingItsTransactionAnswersWhy) {
  // Runs once ending by commit and once by rollback; the handle must answer the same way after
  // either.
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    ASSERT_NE(transaction, INVALID_HANDLE_VALUE);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\T", 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, &key, nullptr, transaction,
                                      nullptr),
              ERROR_SUCCESS);
    ASSERT_TRUE(commit ? CommitTransaction(transaction) : RollbackTransaction(transaction));
    // While the transaction handle is still open, a write through the key names the ended
    // transaction. Once that handle is closed, the write gets ERROR_INVALID_HANDLE instead.
    EXPECT_EQ(setNumber(key, "n", 1), ERROR_TRANSACTION_NOT_ACTIVE);
    EXPECT_TRUE(CloseHandle(transaction));
    EXPECT_EQ(setNumber(key, "n", 1), ERROR_INVALID_HANDLE);
    RegCloseKey(key);
  }
}

TEST_F(Transactions, WhatIsNotCommittedLeavesNothing) {
  HKEY kept = nullptr;
  // The committed key kept holds 7. Each child deletes it inside its transaction, so it must
  // survive every ending that is not a commit.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\T\\kept", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &kept, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(setNumber(kept, "n", 7), ERROR_SUCCESS);
  RegCloseKey(kept);

  enum class End { kRollback, kClose, kKill };
  for (const End end : {End::kRollback, End::kClose, End::kKill}) {
    SCOPED_TRACE(static_cast<int>(end));
    // The child creates new and deletes kept, then ends the transaction without committing, in one
    // of three ways: rollback, closing the handle, or being killed mid-transaction.
    const int status = inChildProcess([&] {
      HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
      if (transaction == INVALID_HANDLE_VALUE) return 1;
      HKEY key = nullptr;
      if (RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\T\\new", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr, transaction,
                                  nullptr) != ERROR_SUCCESS ||
          setNumber(key, "n", 1) != ERROR_SUCCESS ||
          RegDeleteKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\T\\kept", 0, 0, transaction,
                                  nullptr) != ERROR_SUCCESS) {
        return 2;
      }
      switch (end) {
        case End::kRollback: return RollbackTransaction(transaction) ? 0 : 3;
        case End::kClose: return CloseHandle(transaction) ? 0 : 4;
        // SIGKILL ends the child before the return, so only the killed status reaches the parent.
        case End::kKill: kill(getpid(), SIGKILL); return 5;
      }
      return 6;
    });
    // A child killed by a signal reports -1 here, while the other two endings report 0.
    EXPECT_EQ(status, end == End::kKill ? -1 : 0);
    EXPECT_FALSE(keyExists("Software\\T\\new"));
    EXPECT_EQ(numberOutside("Software\\T\\kept", "n"), 7);
  }
  // The hive takes writes as before.
  HKEY after = nullptr;
  // Writing after the killed child checks that its unfinished transaction left nothing that blocks
  // later writers.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\T\\after", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &after, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(setNumber(after, "n", 1), ERROR_SUCCESS);
  RegCloseKey(after);
}

TEST_F(Transactions, OtherWritersWaitABoundedTimeWhileReadersGoOn) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\T\\w", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(setNumber(key, "n", 1), ERROR_SUCCESS);
  RegCloseKey(key);
  // The transaction is only created, with nothing written in it, yet its existence alone must make
  // the child's write wait.
  HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  ASSERT_NE(transaction, INVALID_HANDLE_VALUE);
  const int status = inChildProcess([] {
    // The shorter timeout is set inside the child, so the wait gives up after 200 rather than the
    // default. It does not touch the parent's setting.
    hiveSetLockTimeoutForTesting(200);
    HKEY mine = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\T\\w", 0, KEY_ALL_ACCESS, &mine) !=
        ERROR_SUCCESS) {
      return 1;
    }
    DWORD number = 0, size = 4;
    // Reading the committed 1 while the transaction is open shows that readers are not held up.
    if (RegQueryValueExA(mine, "n", nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &size) !=
            ERROR_SUCCESS ||
        number != 1) {
      return 2;
    }
    // 0 means the write gave up with ERROR_BUSY. The codes 1 to 3 tell which step failed instead.
    return setNumber(mine, "n", 2) == ERROR_BUSY ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(CloseHandle(transaction));
  // Closing without a commit leaves the value at 1, since the child's write never happened.
  EXPECT_EQ(numberOutside("Software\\T\\w", "n"), 1);
}

// As the platform documents: what is done to a key's values through a
// transacted handle belongs to the transaction; subkeys are opened, made
// and deleted in it only by the transacted calls. A plain call through
// such a handle acts outside the transaction, so it waits for the
// transaction's lock like any other writer.
TEST_F(Transactions, PlainSubkeyCallsThroughATransactedHandleStayOutside) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Rule\\child", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  const HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  ASSERT_NE(transaction, INVALID_HANDLE_VALUE);
  HKEY inside = nullptr;
  ASSERT_EQ(RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Rule", 0, KEY_ALL_ACCESS, &inside,
                                  transaction, nullptr),
            ERROR_SUCCESS);
  HKEY made = nullptr;
  // The transacted create through the transacted handle puts new into the transaction.
  ASSERT_EQ(RegCreateKeyTransactedA(inside, "new", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made,
                                    nullptr, transaction, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(made);
  // A plain open through the transacted handle sees what is committed.
  HKEY opened = nullptr;
  // The plain open cannot see new, which is still uncommitted, but finds the committed child.
  EXPECT_EQ(RegOpenKeyExA(inside, "new", 0, KEY_READ, &opened), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExA(inside, "child", 0, KEY_READ, &opened), ERROR_SUCCESS);
  RegCloseKey(opened);
  // A plain delete through it is no part of the transaction: it waits for
  // the transaction's lock, and gives up.
  hiveSetLockTimeoutForTesting(200);
  EXPECT_EQ(RegDeleteKeyA(inside, "child"), ERROR_BUSY);
  // The transacted delete is part of it.
  EXPECT_EQ(RegDeleteKeyTransactedA(inside, "child", 0, 0, transaction, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(setNumber(inside, "n", 5), ERROR_SUCCESS);
  // The value written through the transacted handle belongs to the transaction too, so outside it
  // is still missing.
  EXPECT_EQ(numberOutside("Software\\Rule", "n"), -1);
  ASSERT_TRUE(CommitTransaction(transaction));
  RegCloseKey(inside);
  CloseHandle(transaction);
  EXPECT_EQ(numberOutside("Software\\Rule", "n"), 5);
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Rule\\child", 0, KEY_READ, &gone),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Rule\\new", 0, KEY_READ, &gone),
            ERROR_SUCCESS);
  RegCloseKey(gone);
}

TEST_F(Transactions, ForeignHandlesAreRefused) {
  HKEY key = nullptr;
  // An arbitrary handle value that no CreateTransaction here returned; it must be refused rather
  // than looked up.
  const HANDLE bogus = reinterpret_cast<HANDLE>(uintptr_t{0x1237});
  EXPECT_EQ(RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\T", 0, nullptr, 0,
                                    KEY_ALL_ACCESS, nullptr, &key, nullptr, bogus, nullptr),
            ERROR_INVALID_HANDLE);
  // A null transaction is refused as well, not treated as a plain, untransacted open.
  EXPECT_EQ(RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &key, nullptr,
                                  nullptr),
            ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CommitTransaction(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
}

}  // namespace

// Waiting for a change with RegNotifyChangeKeyValue: what wakes a waiter and
// what does not, made by another process.
namespace {

class Notify : public HiveTest {
 protected:
  // Makes Software\W\k with its subkey sub, and a sibling Software\W\other. The watch cases below
  // change these, and the waiter watches k.
  void SetUp() override {
    HiveTest::SetUp();
    for (const char* path : {"Software\\W\\k\\sub", "Software\\W\\other"}) {
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &key, nullptr),
                ERROR_SUCCESS);
      RegCloseKey(key);
    }
  }
  // A change made by another process, as the registry's calls make it.
  static void change(const char* path, const char* value, const char* subkey = nullptr) {
    // Runs in another process so that the waiter learns of the change only through the hive, not
    // through this process. The key at path is created if missing.
    ASSERT_EQ(inChildProcess([&] {
                HKEY key = nullptr;
                LONG s = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS,
                                         nullptr, &key, nullptr);
                if (s == ERROR_SUCCESS && value != nullptr) {
                  // Stores "x" with its terminating zero, two bytes in all.
                  s = RegSetValueExA(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2);
                }
                HKEY made = nullptr;
                if (s == ERROR_SUCCESS && subkey != nullptr) {
                  s = RegCreateKeyExA(key, subkey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made,
                                      nullptr);
                  RegCloseKey(made);
                }
                RegCloseKey(key);
                return s == ERROR_SUCCESS ? 0 : 1;
              }),
              0);
  }
};

// One watch case: a change that must not end the wait, then one that must.
struct Watch {
  const char* name;
  // Whether changes in keys below the watched key also count.
  BOOL subtree;
  // The REG_NOTIFY_CHANGE_ flags passed to RegNotifyChangeKeyValue.
  DWORD filter;
  std::function<void()> quiet;  // a change the waiter must sleep through
  std::function<void()> wakes;  // then one that wakes it
};

TEST_F(Notify, WakesForTheChangesItWatchesAndNoOthers) {
  // The cases watch k. The first ignores values set on other and wakes on a value set on k itself.
  // The second, with the NAME filter, ignores a value and wakes on a new subkey. The third wakes
  // on a value set on sub because it watches the subtree. The fourth, without the subtree, ignores
  // sub and wakes only on k.
  const Watch watches[] = {
      {"value of the key", FALSE, REG_NOTIFY_CHANGE_LAST_SET,
       [] { change("Software\\W\\other", "v"); }, [] { change("Software\\W\\k", "v"); }},
      {"subkey of the key", FALSE, REG_NOTIFY_CHANGE_NAME,
       [] { change("Software\\W\\k", "v2"); }, [] { change("Software\\W\\k", nullptr, "new"); }},
      {"value below, subtree", TRUE, REG_NOTIFY_CHANGE_LAST_SET,
       [] { change("Software\\W\\other", "v3"); }, [] { change("Software\\W\\k\\sub", "v"); }},
      {"value below, no subtree", FALSE, REG_NOTIFY_CHANGE_LAST_SET,
       [] { change("Software\\W\\k\\sub", "v4"); }, [] { change("Software\\W\\k", "v5"); }},
  };
  for (const Watch& watch : watches) {
    SCOPED_TRACE(watch.name);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\W\\k", 0, KEY_NOTIFY, &key),
              ERROR_SUCCESS);
    std::atomic<bool> woke{false};
    std::atomic<LONG> result{-1};
    std::thread waiter([&] {
      // The wait is synchronous, with no event and fAsynchronous FALSE, so the thread blocks until
      // a matching change arrives.
      result = RegNotifyChangeKeyValue(key, watch.subtree, watch.filter, nullptr, FALSE);
      woke = true;
    });
    // Pauses let the waiter reach its wait and show that it stays there;
    // what is checked does not hang on their length.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    watch.quiet();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // If woke is already set here, the quiet change ended the wait. If the wakes change never ends
    // it, join below blocks for good.
    EXPECT_FALSE(woke) << "woke for a change it does not watch";
    watch.wakes();
    waiter.join();
    EXPECT_EQ(result, ERROR_SUCCESS);
    RegCloseKey(key);
  }
}

// A change log replaced under a waiter (by hand, or a restore) still wakes
// it: what changed since cannot be told any more.
TEST_F(Notify, AWaiterWakesWhenTheChangeLogIsReplaced) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\W\\k", 0, KEY_NOTIFY, &key),
            ERROR_SUCCESS);
  std::atomic<LONG> result{-1};
  std::thread waiter([&] {
    result = RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Copying the log and renaming the copy over it replaces the file under the same name while the
  // waiter is already waiting.
  const std::string log = hiveDirectory() + "/changes";
  std::filesystem::copy_file(log, log + ".copy");
  ASSERT_EQ(rename((log + ".copy").c_str(), log.c_str()), 0);
  // The waiter must wake for this later change, made after the log was replaced.
  change("Software\\W\\k", "after");
  waiter.join();
  EXPECT_EQ(result, ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(Notify, OnlyTheWaitingFormAndOnlyWithTheRightToNotify) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\W\\k", 0, KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  // KEY_QUERY_VALUE alone lacks KEY_NOTIFY, so the wait is refused before it starts.
  EXPECT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_NAME, nullptr, FALSE),
            ERROR_ACCESS_DENIED);
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\W\\k", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  // With KEY_READ the right is there, but the asynchronous form is not supported, and a filter of
  // 0 is rejected.
  EXPECT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_NAME, nullptr, TRUE),
            ERROR_NOT_SUPPORTED);
  EXPECT_EQ(RegNotifyChangeKeyValue(key, FALSE, 0, nullptr, FALSE), ERROR_INVALID_PARAMETER);
  RegCloseKey(key);
}

TEST_F(Notify, AnUnprivilegedProcessWaitsForTheOwnersChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // Lets the other user reach the hive's files under the scratch directory.
  ASSERT_EQ(chmod(scratchDirectory().c_str(), 0755), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // Flushes stdio before fork so buffered output is not written twice, once by each process.
  std::fflush(nullptr);
  const pid_t reader = fork();
  if (reader == 0) {
    // The group is changed before the user, because after dropping root the process could no
    // longer change its group. Exit codes 10 to 12 tell which setup step failed.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\W\\k", 0, KEY_READ, &key) != ERROR_SUCCESS) {
      _exit(11);
    }
    // Tells the parent the key is open, so the change cannot happen before the reader has begun
    // its wait.
    if (write(ready[1], "x", 1) != 1) _exit(12);
    _exit(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE) ==
                  ERROR_SUCCESS
              ? 0
              : 1);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // Gives the reader time to pass from the pipe write into RegNotifyChangeKeyValue. The change is
  // made as root, the owner, under sub, which the reader watches through its subtree.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  change("Software\\W\\k\\sub", "by the owner");
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
