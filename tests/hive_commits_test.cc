// What a commit of the Linux hive promises when things go wrong around it:
// an outsider holding every file it can, a writer killed or stopped at any
// moment, a lost power, a lost or damaged live store, a small stack.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hive_fixture.h"
#include "hive_testing.h"
#include "morvix.h"
#include "power_loss.h"
#include "writer_lock.h"

namespace {

// Sets "a" and "b" of `path` to `number` in one transaction.
LONG setPair(const std::string& path, DWORD number) {
  HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  if (transaction == INVALID_HANDLE_VALUE || transaction == nullptr) return ERROR_BUSY;
  HKEY key = nullptr;
  LONG status = RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                        KEY_ALL_ACCESS, nullptr, &key, nullptr, transaction,
                                        nullptr);
  for (const char* name : {"a", "b"}) {
    if (status == ERROR_SUCCESS) {
      status = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                              sizeof number);
    }
  }
  if (key != nullptr) RegCloseKey(key);
  if (status == ERROR_SUCCESS) status = CommitTransaction(transaction) ? ERROR_SUCCESS : ERROR_BUSY;
  CloseHandle(transaction);
  return status;
}

// How many numbers v0 ... v(count-1) of `path` read back as themselves;
// -1 when a read failed with an error (which is allowed: never fewer
// values with success).
int intactNumbers(const std::string& path, DWORD count) {
  for (DWORD i = 0; i < count; ++i) {
    DWORD number = ~0u;
    const LONG status = getNumber(path, "v" + std::to_string(i), &number);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return -1;
    if (status != ERROR_SUCCESS || number != i) return static_cast<int>(i);
  }
  return static_cast<int>(count);
}

class HiveCommits : public HiveTest {
 protected:
  std::string file(const char* name) const { return hiveDirectory() + "/" + name; }
  void openToOthers() { ASSERT_EQ(chmod(scratchDirectory().c_str(), 0755), 0); }
  // Writes v0 ... v(count-1) in a process of its own, which leaves.
  void writeNumbersInAnotherProcess(const std::string& path, DWORD count) {
    ASSERT_EQ(inChildProcess([&] {
                for (DWORD i = 0; i < count; ++i) {
                  if (setNumber(path, "v" + std::to_string(i), i) != ERROR_SUCCESS) return 1;
                }
                return 0;
              }),
              0);
  }
};

// ---------------------------------------------------------------------------
// An outsider holds, maps and locks every published file it can open, as
// each is written: nothing it holds is ever unlinked, so it pins no disk,
// and on a small file system every write of the owner still succeeds.
TEST_F(HiveCommits, OutsiderHoldingEveryPublishedFilePinsNoDisk) {
  if (!runsAsRoot()) GTEST_SKIP() << "needs root to mount a file system and become nobody";
  const std::string disk = scratchDirectory() + "/disk";
  ASSERT_TRUE(std::filesystem::create_directory(disk));
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0) {
    GTEST_SKIP() << "no tmpfs";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  openToOthers();
  const std::string hive = disk + "/hklm";
  setenv("MORVIX_HIVE", hive.c_str(), 1);
  hiveResetForTesting();
  {
    HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Fill", 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, &key, nullptr, transaction, nullptr),
              ERROR_SUCCESS);
    const std::string block(200, 'f');
    for (int i = 0; i < 4000; ++i) {
      ASSERT_EQ(RegSetValueExA(key, ("f" + std::to_string(i)).c_str(), 0, REG_BINARY,
                               reinterpret_cast<const BYTE*>(block.data()), 200),
                ERROR_SUCCESS);
    }
    RegCloseKey(key);
    ASSERT_TRUE(CommitTransaction(transaction));
    CloseHandle(transaction);
  }
  ASSERT_EQ(setNumber("Software\\Owner", "n", 0), ERROR_SUCCESS);
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  std::fflush(nullptr);
  const pid_t outsider = fork();
  if (outsider == 0) {
    close(stop[1]);
    fcntl(stop[0], F_SETFL, O_NONBLOCK);
    if (!becomeNobody()) _exit(10);
    char c;
    int held = 0;
    while (read(stop[0], &c, 1) != 1) {
      // Every file of the hive it can open, whatever its name.
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator(hive, error)) {
        const int fd = open(entry.path().c_str(), O_RDONLY);
        if (fd < 0) continue;
        ++held;
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size > 0) {
          mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
        }
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        fcntl(fd, F_SETLK, &lock);  // kept, with the descriptor, for good
      }
      usleep(2000);
    }
    _exit(held > 0 ? 0 : 1);
  }
  close(stop[0]);
  hiveSetLockTimeoutForTesting(2000);
  int failed = 0;
  for (DWORD i = 1; i <= 150; ++i) {
    if (setNumber("Software\\Owner", "n", i) != ERROR_SUCCESS) ++failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  ASSERT_EQ(write(stop[1], "x", 1), 1);
  close(stop[1]);
  int status = 0;
  ASSERT_EQ(waitpid(outsider, &status, 0), outsider);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(failed, 0);
  DWORD number = 0;
  EXPECT_EQ(getNumber("Software\\Owner", "n", &number), ERROR_SUCCESS);
  EXPECT_EQ(number, 150u);
  hiveSetLockTimeoutForTesting(0);
  setenv("MORVIX_HIVE", hiveDirectory().c_str(), 1);
  hiveResetForTesting();
}

// ---------------------------------------------------------------------------
// The live store lost, damaged or behind the published state: every
// acknowledged value is still read, by everyone, before and after the
// owner's next write, or the read is an error; never fewer values with
// success, and the next write never publishes the older store over them.
struct LiveLoss {
  const char* name;
  std::function<void(const std::string& live)> apply;
};

class LostLiveStore : public HiveCommits, public ::testing::WithParamInterface<LiveLoss> {};

TEST_P(LostLiveStore, EveryAcknowledgedValueComesBack) {
  constexpr DWORD kCount = 111;
  writeNumbersInAnotherProcess("Software\\Acked", kCount);
  hiveResetForTesting();
  GetParam().apply(file("live/hive.db"));
  auto check = [&](const char* when) {
    const int intact = inChildProcess([&] { return intactNumbers("Software\\Acked", kCount); });
    EXPECT_TRUE(intact == static_cast<int>(kCount) || intact == 255) << when << ": " << intact;
  };
  check("read by the owner, before a write");
  if (runsAsRoot()) {
    openToOthers();
    const int intact = inChildProcess([&] {
      if (!becomeNobody()) return 254;
      return intactNumbers("Software\\Acked", kCount);
    });
    EXPECT_TRUE(intact == static_cast<int>(kCount) || intact == 255) << "read by nobody";
  }
  EXPECT_EQ(inChildProcess([] { return setNumber("Software\\After", "n", 1) == ERROR_SUCCESS ? 0 : 1; }),
            0);
  check("read by the owner, after a write");
  EXPECT_EQ(intactNumbers("Software\\Acked", kCount), static_cast<int>(kCount));
  DWORD number = 0;
  EXPECT_EQ(getNumber("Software\\After", "n", &number), ERROR_SUCCESS);
}

void damageBytes(const std::string& path, off_t at, size_t count) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(at);
  for (size_t i = 0; i < count; ++i) f.put(static_cast<char>(0x5A ^ i));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LostLiveStore,
    ::testing::Values(
        LiveLoss{"LogRemoved",
                 [](const std::string& live) {
                   std::filesystem::remove(live + "-wal");
                   std::filesystem::remove(live + "-shm");
                 }},
        LiveLoss{"FourBytesOfTheLogDamaged",
                 [](const std::string& live) {
                   const auto size = std::filesystem::file_size(live + "-wal");
                   damageBytes(live + "-wal", static_cast<off_t>(size / 3), 4);
                   std::filesystem::remove(live + "-shm");
                 }},
        LiveLoss{"StoreCutToNothing",
                 [](const std::string& live) {
                   std::filesystem::resize_file(live, 0);
                   std::filesystem::remove(live + "-wal");
                   std::filesystem::remove(live + "-shm");
                 }},
        LiveLoss{"StoreRemoved",
                 [](const std::string& live) {
                   for (const char* suffix : {"", "-wal", "-shm"}) {
                     std::filesystem::remove(live + suffix);
                   }
                 }},
        LiveLoss{"StoreHeaderDamaged",
                 [](const std::string& live) {
                   damageBytes(live, 0, 100);
                   std::filesystem::remove(live + "-wal");
                   std::filesystem::remove(live + "-shm");
                 }}),
    [](const ::testing::TestParamInfo<LiveLoss>& c) { return std::string(c.param.name); });

// Both sides gone: an error that says so, never an empty hive.
TEST_F(HiveCommits, LiveStoreAndPublishedStateBothGoneIsAnError) {
  writeNumbersInAnotherProcess("Software\\Gone", 5);
  hiveResetForTesting();
  for (const char* name : {"live/hive.db", "live/hive.db-wal", "live/hive.db-shm", "published.0",
                           "published.1"}) {
    std::filesystem::remove(file(name));
  }
  DWORD number = 0;
  EXPECT_EQ(getNumber("Software\\Gone", "v1", &number), ERROR_BADDB);
  EXPECT_EQ(setNumber("Software\\Gone", "v1", 1), ERROR_BADDB);
}

// ---------------------------------------------------------------------------
// Writers killed or stopped at random moments while other processes read
// without pause: a reader never sees half of a commit (two values set in
// one transaction always agree) nor a value older than one it read before,
// and no acknowledged write is lost.
TEST_F(HiveCommits, ReadersSeeWholeCommitsInOrderWhileWritersAreKilledOrStopped) {
  ASSERT_EQ(setPair("Software\\Pair", 0), ERROR_SUCCESS);
  if (runsAsRoot()) openToOthers();
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  DWORD acknowledged = 0;
  for (int round = 0; round < 16; ++round) {
    int acks[2], stop[2];
    ASSERT_EQ(pipe(acks), 0);
    ASSERT_EQ(pipe(stop), 0);
    std::fflush(nullptr);
    std::vector<pid_t> readers;
    for (int r = 0; r < 2; ++r) {
      const pid_t reader = fork();
      if (reader == 0) {
        close(stop[1]);
        close(acks[0]);
        close(acks[1]);
        fcntl(stop[0], F_SETFL, O_NONBLOCK);
        if (r == 1 && runsAsRoot() &&
            !becomeNobody()) {
          _exit(10);
        }
        DWORD newest = 0;
        char c;
        for (;;) {
          HKEY key = nullptr;
          if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Pair", 0, KEY_READ, &key) != 0) _exit(1);
          DWORD a = 0, b = 0, size = sizeof a;
          if (RegQueryValueExA(key, "a", nullptr, nullptr, reinterpret_cast<BYTE*>(&a), &size) != 0) {
            _exit(2);
          }
          size = sizeof b;
          // Asked again at once: the two reads may fall on either side of a
          // commit, but never go back.
          if (RegQueryValueExA(key, "b", nullptr, nullptr, reinterpret_cast<BYTE*>(&b), &size) != 0) {
            _exit(3);
          }
          RegCloseKey(key);
          if (a < newest || b < a) _exit(4);
          newest = b;
          if (read(stop[0], &c, 1) == 1) _exit(0);
        }
      }
      readers.push_back(reader);
    }
    close(stop[0]);
    const DWORD first = acknowledged;
    const pid_t writer = fork();
    if (writer == 0) {
      close(acks[0]);
      for (DWORD i = first + 1;; ++i) {
        if (setPair("Software\\Pair", i) != ERROR_SUCCESS) _exit(2);
        if (write(acks[1], &i, sizeof i) != sizeof i) _exit(3);
      }
    }
    close(acks[1]);
    // One round in four lets the writer finish a write first, so that a
    // slow disk cannot leave the whole test without one acknowledged.
    if (round % 4 == 2) {
      DWORD firstDone = 0;
      if (read(acks[0], &firstDone, sizeof firstDone) == sizeof firstDone) acknowledged = firstDone;
    }
    // Stopped for a while at a random moment first, now and then.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    if (round % 2 == 1) {
      kill(writer, SIGSTOP);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kill(writer, SIGCONT);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    }
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    DWORD last = 0;
    while (read(acks[0], &last, sizeof last) == sizeof last) acknowledged = last;
    close(acks[0]);
    ASSERT_EQ(write(stop[1], "xx", 2), 2);
    close(stop[1]);
    for (const pid_t reader : readers) {
      int status = 0;
      ASSERT_EQ(waitpid(reader, &status, 0), reader);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "round " << round << ": status " << status;
    }
    DWORD a = 0;
    ASSERT_EQ(getNumber("Software\\Pair", "a", &a), ERROR_SUCCESS);
    ASSERT_GE(a, acknowledged) << "round " << round;
  }
  EXPECT_GT(acknowledged, 0u);
}

// ---------------------------------------------------------------------------
// Writers that queue behind one another share the sync that publishes
// their commits: eight writers let go at once publish with fewer syncs of
// the state than commits, and every one of them returns only once its
// value is there for everyone.
TEST_F(HiveCommits, WritersQueuedBehindOneAnotherShareTheSyncThatPublishes) {
  constexpr int kWriters = 8;
  ASSERT_EQ(setNumber("Software\\Queue", "start", 1), ERROR_SUCCESS);
  auto* statesSynced = static_cast<std::atomic<int>*>(mmap(
      nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(statesSynced, MAP_FAILED);
  new (statesSynced) std::atomic<int>(0);
  static std::atomic<int>* counter;
  static std::string stateFile;
  counter = statesSynced;
  stateFile = file("changes");
  // Held here while the writers line up behind it.
  hive::WriterLock held;
  ASSERT_EQ(held.acquire(file("live/writer.lock"), std::chrono::milliseconds(1000),
                         [] { return uint64_t{0}; }),
            ERROR_SUCCESS);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    std::fflush(nullptr);
    const pid_t writer = fork();
    if (writer == 0) {
      close(ready[0]);
      hiveSetLockTimeoutForTesting(20000);
      hiveSetSyncObserverForTesting([](const char* path) {
        if (stateFile == path) counter->fetch_add(1);
      });
      if (write(ready[1], "r", 1) != 1) _exit(3);
      if (setNumber("Software\\Queue", "w" + std::to_string(w), w) != ERROR_SUCCESS) _exit(1);
      DWORD read = ~0u;
      _exit(getNumber("Software\\Queue", "w" + std::to_string(w), &read) == ERROR_SUCCESS &&
                    read == static_cast<DWORD>(w)
                ? 0
                : 2);
    }
    writers.push_back(writer);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
  }
  close(ready[0]);
  close(ready[1]);
  // Time for the last of them to take its ticket.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  held.release();
  for (const pid_t writer : writers) {
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_LT(statesSynced->load(), kWriters) << "every commit synced the state on its own";
  EXPECT_GE(statesSynced->load(), 1);
  for (int w = 0; w < kWriters; ++w) {
    DWORD number = ~0u;
    EXPECT_EQ(getNumber("Software\\Queue", "w" + std::to_string(w), &number), ERROR_SUCCESS);
    EXPECT_EQ(number, static_cast<DWORD>(w));
  }
  munmap(statesSynced, sizeof(std::atomic<int>));
}

// A commit as large as the hive (an import) is published by SQLite's own
// applier and copied to the other database whole; the small commits after
// it go on from there on both databases, and everything reads back.
TEST_F(HiveCommits, ALargeCommitAndTheSmallOnesAfterItReadBackWhole) {
  constexpr DWORD kValues = 3000;
  ASSERT_EQ(setNumber("Software\\Large", "start", 1), ERROR_SUCCESS);
  HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  ASSERT_NE(transaction, INVALID_HANDLE_VALUE);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Large", 0, nullptr, 0,
                                    KEY_ALL_ACCESS, nullptr, &key, nullptr, transaction, nullptr),
            ERROR_SUCCESS);
  const std::string padding(100, 'x');
  for (DWORD i = 0; i < kValues; ++i) {
    const std::string text = std::to_string(i) + padding;
    ASSERT_EQ(RegSetValueExA(key, ("s" + std::to_string(i)).c_str(), 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>(text.size() + 1)),
              ERROR_SUCCESS);
  }
  RegCloseKey(key);
  ASSERT_TRUE(CommitTransaction(transaction));
  CloseHandle(transaction);
  // Small commits, each published in turn by one database and the other.
  for (DWORD i = 0; i < 4; ++i) {
    ASSERT_EQ(setNumber("Software\\Large", "v" + std::to_string(i), i), ERROR_SUCCESS);
  }
  EXPECT_EQ(inChildProcess([&] {
              HKEY read = nullptr;
              if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Large", 0, KEY_READ, &read) != 0) {
                return 1;
              }
              for (DWORD i = 0; i < kValues; ++i) {
                char text[256];
                DWORD size = sizeof text;
                if (RegQueryValueExA(read, ("s" + std::to_string(i)).c_str(), nullptr, nullptr,
                                     reinterpret_cast<BYTE*>(text), &size) != 0 ||
                    std::string(text) != std::to_string(i) + padding) {
                  return 2;
                }
              }
              RegCloseKey(read);
              return intactNumbers("Software\\Large", 4) == 4 ? 0 : 3;
            }),
            0);
}

// Writers that hand their commits on to one another are killed at random
// moments, several at once: every write that returned is still there, and
// the next writer goes on from it.
TEST_F(HiveCommits, WritersSharingSyncsKilledAtRandomLoseNothing) {
  constexpr int kWriters = 4;
  ASSERT_EQ(setNumber("Software\\Shared", "start", 1), ERROR_SUCCESS);
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<DWORD> acknowledged(kWriters, 0);
  for (int round = 0; round < 8; ++round) {
    std::vector<pid_t> writers;
    std::vector<int> acks;
    for (int w = 0; w < kWriters; ++w) {
      int pipeEnds[2];
      ASSERT_EQ(pipe(pipeEnds), 0);
      std::fflush(nullptr);
      const DWORD first = acknowledged[w];
      const pid_t writer = fork();
      if (writer == 0) {
        close(pipeEnds[0]);
        const std::string path = "Software\\Shared\\w" + std::to_string(w);
        for (DWORD i = first;; ++i) {
          if (setNumber(path, "v" + std::to_string(i), i) != ERROR_SUCCESS) _exit(2);
          if (write(pipeEnds[1], &i, sizeof i) != sizeof i) _exit(3);
        }
      }
      close(pipeEnds[1]);
      writers.push_back(writer);
      acks.push_back(pipeEnds[0]);
    }
    for (int w = 0; w < kWriters; ++w) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 15000));
      kill(writers[w], SIGKILL);
    }
    for (int w = 0; w < kWriters; ++w) {
      waitpid(writers[w], nullptr, 0);
      DWORD last = 0;
      bool any = false;
      while (read(acks[w], &last, sizeof last) == sizeof last) any = true;
      close(acks[w]);
      if (any) acknowledged[w] = last + 1;
    }
    EXPECT_EQ(inChildProcess([&] {
                if (setNumber("Software\\Shared", "round", round) != ERROR_SUCCESS) return 1;
                for (int w = 0; w < kWriters; ++w) {
                  const std::string path = "Software\\Shared\\w" + std::to_string(w);
                  if (intactNumbers(path, acknowledged[w]) !=
                      static_cast<int>(acknowledged[w])) {
                    return 10 + w;
                  }
                }
                return 0;
              }),
              0)
        << "round " << round;
  }
  DWORD total = 0;
  for (const DWORD count : acknowledged) total += count;
  EXPECT_GT(total, 0u);
}

// ---------------------------------------------------------------------------
// A power loss at a random moment of a writer's run keeps every write that
// returned: what was not synced is dropped from every file, as a machine
// that lost power would find its disk.
TEST_F(HiveCommits, PowerLossKeepsEveryAcknowledgedWrite) {
  ASSERT_EQ(setNumber("Software\\Power", "start", 1), ERROR_SUCCESS);
  hiveResetForTesting();
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  DWORD acknowledged = 0;
  for (int round = 0; round < 6; ++round) {
    PowerLoss power(scratchDirectory() + "/power.log");
    PowerLoss::trackFile(file("changes"));
    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    std::fflush(nullptr);
    const DWORD first = acknowledged;
    const pid_t writer = fork();
    if (writer == 0) {
      close(acks[0]);
      hiveSetSyncObserverForTesting([](const char* path) { PowerLoss::fileSynced(path); });
      for (DWORD i = first;; ++i) {
        if (setNumber("Software\\Power", "v" + std::to_string(i), i) != ERROR_SUCCESS) _exit(2);
        if (write(acks[1], &i, sizeof i) != sizeof i) _exit(3);
      }
    }
    close(acks[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 40000));
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    DWORD last = 0;
    bool any = false;
    while (read(acks[0], &last, sizeof last) == sizeof last) any = true;
    close(acks[0]);
    if (any) acknowledged = last + 1;
    power.dropUnsynced();
    if (runsAsRoot()) {
      openToOthers();
      EXPECT_EQ(inChildProcess([&] {
                  if (!becomeNobody()) {
                    return 254;
                  }
                  const int intact = intactNumbers("Software\\Power", acknowledged);
                  return intact == static_cast<int>(acknowledged) ? 0 : 1;
                }),
                0)
          << "round " << round << ": read by nobody after the power loss";
    }
    // The owner's next write goes on from what survived, and loses nothing.
    EXPECT_EQ(inChildProcess([&] {
                if (setNumber("Software\\Power", "round", round) != ERROR_SUCCESS) return 1;
                return intactNumbers("Software\\Power", acknowledged) ==
                               static_cast<int>(acknowledged)
                           ? 0
                           : 2;
              }),
              0)
        << "round " << round;
  }
  EXPECT_GT(acknowledged, 0u);
}

// ---------------------------------------------------------------------------
// A hive reached through a symbolic link in a directory of its owner's (or
// root's) works as the path the link resolves to: its values are there,
// for the owner and for everyone else, instead of an empty hive.
TEST_F(HiveCommits, HiveThroughALinkedParentWorksAsItsResolvedPath) {
  const std::string real = scratchDirectory() + "/real";
  ASSERT_TRUE(std::filesystem::create_directory(real));
  std::filesystem::create_directory_symlink(real, scratchDirectory() + "/link");
  setenv("MORVIX_HIVE", (scratchDirectory() + "/link/hklm").c_str(), 1);
  hiveResetForTesting();
  ASSERT_EQ(setNumber("Software\\Linked", "n", 4), ERROR_SUCCESS);
  DWORD number = 0;
  EXPECT_EQ(getNumber("Software\\Linked", "n", &number), ERROR_SUCCESS);
  EXPECT_EQ(number, 4u);
  EXPECT_TRUE(std::filesystem::exists(real + "/hklm/live/hive.db"));
  hiveResetForTesting();
  EXPECT_EQ(inChildProcess([] {
              DWORD n = 0;
              return getNumber("Software\\Linked", "n", &n) == ERROR_SUCCESS && n == 4 ? 0 : 1;
            }),
            0);
  if (runsAsRoot()) {
    openToOthers();
    ASSERT_EQ(chmod(real.c_str(), 0755), 0);
    EXPECT_EQ(inChildProcess([] {
                if (!becomeNobody()) {
                  return 10;
                }
                DWORD n = 0;
                return getNumber("Software\\Linked", "n", &n) == ERROR_SUCCESS && n == 4 ? 0 : 1;
              }),
              0);
  }
  setenv("MORVIX_HIVE", hiveDirectory().c_str(), 1);
  hiveResetForTesting();
}

// ---------------------------------------------------------------------------
// Every entry point works from a thread with a 64 KiB stack, below which
// lies nothing it may touch: a frame too large for it faults at once
// instead of writing over whatever happens to lie below.
TEST_F(HiveCommits, EntryPointsWorkOnASmallStack) {
  const int status = inChildProcess([] {
    constexpr size_t kStack = 64 * 1024;
    constexpr size_t kGuard = 1024 * 1024;
    void* region = mmap(nullptr, kGuard + kStack, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return 20;
    char* stack = static_cast<char*>(region) + kGuard;
    if (mprotect(stack, kStack, PROT_READ | PROT_WRITE) != 0) return 21;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstack(&attributes, stack, kStack) != 0) {
      return 22;
    }
    int outcome = -1;
    pthread_t thread;
    if (pthread_create(
            &thread, &attributes,
            [](void* out) -> void* {
              int failed = 1;
              int result = 0;
              if (cfgSetDword("Small/Stack", "n", 5, nullptr) != 0) result = 1;
              if (result == 0 && cfgGetDword("Small/Stack", "n", &failed, nullptr) != 5) result = 2;
              if (result == 0 && cfgSetString("Small/Stack", "s", "text", nullptr) != 0) result = 3;
              char* text = result == 0 ? cfgGetString("Small/Stack", "s", nullptr) : nullptr;
              if (result == 0 && (text == nullptr || std::strcmp(text, "text") != 0)) result = 4;
              if (text != nullptr) allocmFreeFixed(text);
              if (result == 0 && cfgRemoveValue("Small", nullptr, nullptr) != 0) result = 5;
              *static_cast<int*>(out) = result;
              return nullptr;
            },
            &outcome) != 0) {
      return 23;
    }
    pthread_join(thread, nullptr);
    return outcome;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
