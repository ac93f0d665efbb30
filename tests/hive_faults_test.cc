// The hive under faults and against users it does not trust: damaged files,
// a full disk, no memory, a writer that holds the lock, fork, a small
// address space, hives that are not safe to use, and an unprivileged
// process doing what it can to disturb the owner. Each ends in an error
// code, never in a crash, a hang or lost data.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hive_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define MORVIX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVIX_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

class HiveFaults : public HiveTest {
 protected:
  std::string file(const char* name) const { return hiveDirectory() + "/" + name; }
  off_t sizeOf(const char* name) const {
    struct stat st;
    return stat(file(name).c_str(), &st) == 0 ? st.st_size : -1;
  }
  // Lets the unprivileged user reach the hive's directory.
  void openToOthers() { ASSERT_EQ(chmod(scratchDirectory().c_str(), 0755), 0); }
};

// ---------------------------------------------------------------------------
// Damaged files

struct Damage {
  const char* name;
  std::function<void(const std::string& database)> apply;
};

class DamagedHive : public HiveFaults, public ::testing::WithParamInterface<Damage> {};

void overwrite(const std::string& path, off_t from, off_t length, unsigned seed) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(from);
  std::mt19937 random(seed);
  for (off_t i = 0; i < length; ++i) f.put(static_cast<char>(random()));
}

TEST_P(DamagedHive, IsAnErrorCodeNeverACrash) {
  const std::string block(100, 'b');
  for (int k = 0; k < 20; ++k) {
    HKEY key = nullptr;
    ASSERT_EQ(makeKey("Software\\Damage\\k" + std::to_string(k), &key), ERROR_SUCCESS);
    for (int v = 0; v < 50; ++v) {
      ASSERT_EQ(RegSetValueExA(key, ("v" + std::to_string(v)).c_str(), 0, REG_BINARY,
                               reinterpret_cast<const BYTE*>(block.data()), 100),
                ERROR_SUCCESS);
    }
    RegCloseKey(key);
  }
  // Everything into the database files themselves, then the damage, to
  // what everyone reads and to the owner's live store alike.
  hiveResetForTesting();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file("live/hive.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  for (const std::string& published : publishedFiles()) GetParam().apply(published);
  GetParam().apply(file("live/hive.db"));

  // In a child, so that a crash shows as a failed status.
  const int status = inChildProcess([] {
    int damaged = 0;
    for (int k = 0; k < 20; ++k) {
      HKEY key = nullptr;
      LONG s = RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("Software\\Damage\\k" + std::to_string(k)).c_str(),
                             0, KEY_READ, &key);
      for (int v = 0; s == ERROR_SUCCESS && v < 50; ++v) {
        BYTE data[128];
        DWORD size = sizeof data;
        s = RegQueryValueExA(key, ("v" + std::to_string(v)).c_str(), nullptr, nullptr, data, &size);
      }
      if (key != nullptr) RegCloseKey(key);
      if (s == ERROR_BADDB || s == ERROR_REGISTRY_CORRUPT) {
        ++damaged;
      } else if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) {
        return 2;  // any other answer is a wrong one
      }
    }
    const LONG write = setNumber("Software\\Damage\\k1", "after", 1);
    if (write != ERROR_SUCCESS && write != ERROR_BADDB && write != ERROR_REGISTRY_CORRUPT) return 3;
    return damaged > 0 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}


// Published databases damaged where their generation still reads are no
// loss to the owner: its first read that meets the damage publishes the
// live store again, and reads and writes go on; other users read the
// mended state.
TEST_F(HiveFaults, OwnerMendsDamagedPublishedDatabasesFromItsLiveStore) {
  const std::string block(200, 'b');
  for (int k = 0; k < 60; ++k) {
    HKEY key = nullptr;
    ASSERT_EQ(makeKey("Software\\Mend\\k" + std::to_string(k), &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "v", 0, REG_BINARY, reinterpret_cast<const BYTE*>(block.data()),
                             200),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  hiveResetForTesting();
  for (const std::string& published : publishedFiles()) {
    const off_t size = static_cast<off_t>(std::filesystem::file_size(published));
    for (off_t page = 2; page < size / 4096; ++page) overwrite(published, page * 4096 + 100, 200, 3);
  }
  hiveResetForTesting();
  const int status = inChildProcess([] {
    for (int k = 0; k < 60; ++k) {
      HKEY key = nullptr;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("Software\\Mend\\k" + std::to_string(k)).c_str(), 0,
                        KEY_READ, &key) != ERROR_SUCCESS) {
        return 1;
      }
      BYTE data[256];
      DWORD bytes = sizeof data;
      const LONG s = RegQueryValueExA(key, "v", nullptr, nullptr, data, &bytes);
      RegCloseKey(key);
      if (s != ERROR_SUCCESS || bytes != 200) return 2;
    }
    return setNumber("Software\\Mend", "after", 1) == ERROR_SUCCESS ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
  if (runsAsRoot()) {
    openToOthers();
    EXPECT_EQ(asNobody([] {
                DWORD number = 0;
                return getNumber("Software\\Mend", "after", &number) == ERROR_SUCCESS &&
                               number == 1
                           ? 0
                           : 1;
              }),
              0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedHive,
    ::testing::Values(
        Damage{"TruncatedTo8KiB", [](const std::string& db) { ASSERT_EQ(truncate(db.c_str(), 8192), 0); }},
        Damage{"RandomBytesInEveryPageButTheFirst",
               [](const std::string& db) {
                 overwrite(db, 4096, std::filesystem::file_size(db) - 4096, 1);
               }},
        Damage{"RandomBytesInTheHeader", [](const std::string& db) { overwrite(db, 0, 100, 2); }},
        Damage{"AnotherSqliteDatabase",
               [](const std::string& db) {
                 std::filesystem::remove(db);
                 sqlite3* other = nullptr;
                 ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
                 sqlite3_exec(other, "CREATE TABLE keys(x); CREATE TABLE vals(y);", nullptr,
                              nullptr, nullptr);
                 sqlite3_close(other);
               }}),
    [](const ::testing::TestParamInfo<Damage>& c) { return std::string(c.param.name); });

// ---------------------------------------------------------------------------
// Resources

TEST_F(HiveFaults, FullDiskFailsTheWriteKeepsWhatWasThereAndRecovers) {
  if (!runsAsRoot()) GTEST_SKIP() << "needs root to mount a small file system";
  const std::string disk = scratchDirectory() + "/disk";
  ASSERT_TRUE(std::filesystem::create_directory(disk));
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "no tmpfs";
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  setenv("MORVIX_HIVE", (disk + "/hklm").c_str(), 1);
  hiveResetForTesting();

  ASSERT_EQ(setNumber("Software\\Disk", "early", 1), ERROR_SUCCESS);
  const std::string filler = disk + "/filler";
  {
    std::ofstream fill(filler, std::ios::binary);
    const std::string chunk(4096, 'f');
    while (fill.write(chunk.data(), chunk.size())) {
    }
  }
  HKEY key = nullptr;
  ASSERT_EQ(makeKey("Software\\Disk", &key), ERROR_SUCCESS);
  const std::string block(64 * 1024, 'd');
  LONG status = ERROR_SUCCESS;
  for (int i = 0; i < 64 && status == ERROR_SUCCESS; ++i) {
    status = RegSetValueExA(key, ("fill" + std::to_string(i)).c_str(), 0, REG_BINARY,
                            reinterpret_cast<const BYTE*>(block.data()),
                            static_cast<DWORD>(block.size()));
  }
  RegCloseKey(key);
  EXPECT_EQ(status, ERROR_DISK_FULL);
  DWORD number = 0;
  EXPECT_EQ(getNumber("Software\\Disk", "early", &number), ERROR_SUCCESS);
  EXPECT_EQ(number, 1u);

  std::filesystem::remove(filler);
  EXPECT_EQ(setNumber("Software\\Disk", "later", 2), ERROR_SUCCESS);
  EXPECT_EQ(getNumber("Software\\Disk", "later", &number), ERROR_SUCCESS);
  EXPECT_EQ(number, 2u);
}

#if !defined(MORVIX_ADDRESS_SANITIZER)
// The address space as it stands, in bytes.
rlim_t addressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  return pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(HiveFaults, NoMemoryOnAThreadsFirstCallIsAnErrorAndTheProcessRecovers) {
  ASSERT_EQ(setNumber("Software\\Memory", "n", 5), ERROR_SUCCESS);
  const int status = inChildProcess([] {
    // Every failure below ends the child at once: the reader thread is
    // still running.
    int go[2], ready[2];
    if (pipe(go) != 0 || pipe(ready) != 0) _exit(20);
    std::atomic<LONG> starved{-1}, recovered{-1};
    std::thread reader([&] {
      char c;
      DWORD number = 0;
      if (read(go[0], &c, 1) != 1) _exit(21);
      starved = getNumber("Software\\Memory", "n", &number);
      if (write(ready[1], "x", 1) != 1 || read(go[0], &c, 1) != 1) _exit(22);
      recovered = getNumber("Software\\Memory", "n", &number) == ERROR_SUCCESS && number == 5
                      ? ERROR_SUCCESS
                      : ERROR_BADDB;
    });
    // No new mappings, and the heap used up: every allocation fails.
    std::vector<void*> hoard;
    hoard.reserve(1 << 20);
    const rlimit tight{addressSpaceInUse(), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &tight) != 0) _exit(23);
    for (size_t size = 1 << 20; size >= 16 && hoard.size() < hoard.capacity();) {
      if (void* p = std::malloc(size)) {
        hoard.push_back(p);
      } else {
        size /= 2;
      }
    }
    char c;
    if (write(go[1], "x", 1) != 1 || read(ready[0], &c, 1) != 1) _exit(24);
    for (void* p : hoard) std::free(p);
    const rlimit loose{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &loose) != 0) _exit(25);
    if (write(go[1], "x", 1) != 1) _exit(26);
    reader.join();
    if (starved != ERROR_OUTOFMEMORY && starved != ERROR_NOT_ENOUGH_MEMORY) return 1;
    return recovered == ERROR_SUCCESS ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(HiveFaults, SmallAddressSpaceStillReadsAndWrites) {
  const int status = inChildProcess([] {
    const rlimit limit{200u << 20, 200u << 20};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 10;
    for (DWORD i = 0; i < 50; ++i) {
      if (setNumber("Software\\Small\\k" + std::to_string(i % 5), "v" + std::to_string(i), i) !=
          ERROR_SUCCESS) {
        return 1;
      }
    }
    DWORD number = 0;
    if (getNumber("Software\\Small\\k4", "v49", &number) != ERROR_SUCCESS || number != 49) return 2;
    return 0;
  });
  EXPECT_EQ(status, 0);
}
#endif  // !MORVIX_ADDRESS_SANITIZER

// ---------------------------------------------------------------------------
// Other writers, and fork

// A process that holds the hive's write lock, as a writer in the middle of
// a long transaction does, until told to let go.
class LockHolder {
 public:
  LockHolder() {
    if (pipe(held_) != 0 || pipe(release_) != 0) return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
      if (transaction == INVALID_HANDLE_VALUE) _exit(1);
      char c;
      if (write(held_[1], "x", 1) != 1 || read(release_[0], &c, 1) != 1) _exit(2);
      RollbackTransaction(transaction);
      _exit(0);
    }
    char c;
    holding_ = pid_ > 0 && read(held_[0], &c, 1) == 1;
  }
  ~LockHolder() { release(); }
  bool holding() const { return holding_; }
  void release() {
    if (pid_ <= 0) return;
    if (write(release_[1], "x", 1) != 1) kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int held_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool holding_ = false;
};

TEST_F(HiveFaults, WriterWaitsABoundedTimeForAnotherWriterWhileReadersGoOn) {
  ASSERT_EQ(setNumber("Software\\Busy", "n", 1), ERROR_SUCCESS);
  hiveSetLockTimeoutForTesting(300);
  {
    LockHolder other;
    ASSERT_TRUE(other.holding());
    EXPECT_EQ(setNumber("Software\\Busy", "n", 2), ERROR_BUSY);
    DWORD number = 0;
    EXPECT_EQ(getNumber("Software\\Busy", "n", &number), ERROR_SUCCESS);
    EXPECT_EQ(number, 1u);
  }
  EXPECT_EQ(setNumber("Software\\Busy", "n", 3), ERROR_SUCCESS);
  hiveSetLockTimeoutForTesting(0);
}

TEST_F(HiveFaults, ForkDoesNotWaitForAThreadThatWaitsForAnotherProcess) {
  ASSERT_EQ(setNumber("Software\\Fork", "n", 1), ERROR_SUCCESS);
  hiveSetLockTimeoutForTesting(60 * 1000);
  LockHolder other;
  ASSERT_TRUE(other.holding());
  std::atomic<bool> writeDone{false};
  std::atomic<LONG> writeStatus{-1};
  std::thread writer([&] {
    writeStatus = setNumber("Software\\Fork", "n", 2);
    writeDone = true;
  });
  // Let the writer reach its wait; the outcome does not hang on this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int child = inChildProcess([] {
    DWORD number = 0;
    return getNumber("Software\\Fork", "n", &number) == ERROR_SUCCESS && number == 1 ? 0 : 1;
  });
  EXPECT_EQ(child, 0);
  EXPECT_FALSE(writeDone) << "the fork waited for the other process's lock";
  other.release();
  writer.join();
  EXPECT_EQ(writeStatus, ERROR_SUCCESS);
  hiveSetLockTimeoutForTesting(0);
}

// ---------------------------------------------------------------------------
// Hives that are not safe to use

struct Unsafe {
  const char* name;
  // Makes the hive at `hive` unsafe; `elsewhere` is a directory to link to.
  std::function<void(const std::string& hive, const std::string& elsewhere)> apply;
};

class UnsafeHive : public HiveFaults, public ::testing::WithParamInterface<Unsafe> {};

TEST_P(UnsafeHive, IsRefusedForReadingAndWriting) {
  ASSERT_EQ(setNumber("Software\\Unsafe", "n", 1), ERROR_SUCCESS);
  hiveResetForTesting();
  const std::string elsewhere = scratchDirectory() + "/elsewhere";
  ASSERT_TRUE(std::filesystem::create_directory(elsewhere));
  GetParam().apply(hiveDirectory(), elsewhere);
  hiveResetForTesting();
  DWORD number = 0;
  EXPECT_EQ(getNumber("Software\\Unsafe", "n", &number), ERROR_ACCESS_DENIED);
  EXPECT_EQ(setNumber("Software\\Unsafe", "n", 2), ERROR_ACCESS_DENIED);
}

void moveAndLink(const std::string& from, const std::string& to) {
  std::filesystem::rename(from, to);
  std::filesystem::create_symlink(to, from);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UnsafeHive,
    ::testing::Values(
        Unsafe{"DirectoryIsALink",
               [](const std::string& hive, const std::string& elsewhere) {
                 moveAndLink(hive, elsewhere + "/hklm");
               }},
        Unsafe{"PublishedDatabaseIsALink",
               [](const std::string& hive, const std::string& elsewhere) {
                 moveAndLink(hive + "/published.0", elsewhere + "/published.0");
               }},
        Unsafe{"ChangeLogIsALink",
               [](const std::string& hive, const std::string& elsewhere) {
                 moveAndLink(hive + "/changes", elsewhere + "/changes");
               }},
        Unsafe{"LiveDatabaseIsALink",
               [](const std::string& hive, const std::string& elsewhere) {
                 moveAndLink(hive + "/live/hive.db", elsewhere + "/hive.db");
               }},
        Unsafe{"DirectoryWritableByOthers",
               [](const std::string& hive, const std::string&) { chmod(hive.c_str(), 0777); }},
        Unsafe{"PublishedDatabaseWritableByGroup",
               [](const std::string& hive, const std::string&) {
                 chmod((hive + "/published.1").c_str(), 0664);
               }},
        Unsafe{"LiveDirectoryOpenToOthers",
               [](const std::string& hive, const std::string&) {
                 chmod((hive + "/live").c_str(), 0755);
               }},
        // Another user could swap the hive between a check and its use.
        Unsafe{"ParentWritableByOthers",
               [](const std::string& hive, const std::string&) {
                 chmod(std::filesystem::path(hive).parent_path().c_str(), 0777);
               }}),
    [](const ::testing::TestParamInfo<Unsafe>& c) { return std::string(c.param.name); });

TEST_F(HiveFaults, HiveOfAnotherUserIsReadButNotChanged) {
  if (!runsAsRoot()) GTEST_SKIP() << "needs root to give the hive away";
  ASSERT_EQ(setNumber("Software\\Theirs", "n", 1), ERROR_SUCCESS);
  hiveResetForTesting();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(hiveDirectory())) {
    ASSERT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(chown(hiveDirectory().c_str(), kNobody, kNobody), 0);
  DWORD number = 0;
  EXPECT_EQ(getNumber("Software\\Theirs", "n", &number), ERROR_SUCCESS);
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(setNumber("Software\\Theirs", "n", 2), ERROR_ACCESS_DENIED);
}

// ---------------------------------------------------------------------------
// The unprivileged user against the owner

TEST_F(HiveFaults, FilesAreWritableByTheOwnerAlone) {
  ASSERT_EQ(setNumber("Software\\Modes", "n", 1), ERROR_SUCCESS);
  struct stat st;
  ASSERT_EQ(stat(hiveDirectory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  for (const char* name : {"published.0", "published.1", "changes"}) {
    ASSERT_EQ(stat(file(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
  }
  ASSERT_EQ(stat(file("live").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const char* name : {"live/hive.db", "live/hive.db-wal", "live/writer.lock"}) {
    ASSERT_EQ(stat(file(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 077, 0u) << name;
  }
}

TEST_F(HiveFaults, UnprivilegedUserCanNeitherWriteTheFilesNorStallOrRollBackTheOwner) {
  if (!runsAsRoot()) GTEST_SKIP() << "needs root to become another user";
  ASSERT_EQ(setNumber("Software\\Owner", "n", 0), ERROR_SUCCESS);
  openToOthers();
  const std::string hive = hiveDirectory();

  int held[2], release[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(release), 0);
  std::fflush(nullptr);
  const pid_t outsider = fork();
  if (outsider == 0) {
    if (!becomeNobody()) _exit(10);
    // Nothing of the owner's live store can be reached at all.
    for (const char* name : {"live/hive.db", "live/hive.db-wal", "live/hive.db-shm",
                             "live/writer.lock"}) {
      if (open((hive + "/" + name).c_str(), O_RDONLY) >= 0 || errno != EACCES) _exit(11);
    }
    for (const char* name : {"published.0", "published.1", "changes"}) {
      if (open((hive + "/" + name).c_str(), O_RDWR) >= 0 || errno != EACCES) _exit(12);
    }
    if (open((hive + "/intruder").c_str(), O_RDWR | O_CREAT, 0644) >= 0) _exit(13);
    // Every lock a reader can take on what it can open, and a published
    // database held open for as long as it likes.
    for (const char* name : {"published.0", "published.1", "changes"}) {
      const int fd = open((hive + "/" + name).c_str(), O_RDONLY);
      struct flock lock{};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) _exit(14);
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(("file:" + hive + "/published.0?immutable=1").c_str(), &db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN; SELECT count(*) FROM vals;", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
      _exit(15);
    }
    char c;
    if (write(held[1], "x", 1) != 1 || read(release[0], &c, 1) != 1) _exit(16);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(held[0], &c, 1), 1) << "the outsider could not get ready";
  hiveSetLockTimeoutForTesting(2000);
  hiveResetForTesting();  // the owner's next calls open the hive afresh
  off_t largest = 0;
  for (DWORD i = 1; i <= 200; ++i) {
    ASSERT_EQ(setNumber("Software\\Owner", "n", i), ERROR_SUCCESS) << i;
    DWORD number = 0;
    ASSERT_EQ(getNumber("Software\\Owner", "n", &number), ERROR_SUCCESS);
    ASSERT_EQ(number, i);
    largest = std::max({largest, sizeOf("live/hive.db-wal"), sizeOf("published.0"),
                        sizeOf("published.1")});
  }
  // The held databases cost the owner no disk: nothing grows with writes.
  EXPECT_LT(largest, 1024 * 1024);
  ASSERT_EQ(write(release[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(outsider, &status, 0), outsider);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  hiveResetForTesting();
  DWORD number = 0;
  EXPECT_EQ(getNumber("Software\\Owner", "n", &number), ERROR_SUCCESS);
  EXPECT_EQ(number, 200u);
  hiveSetLockTimeoutForTesting(0);
}

// Writers killed at random moments of their commits and publishes, while
// another process reads without pause: every read finds a whole published
// state, and no acknowledged write is lost.
TEST_F(HiveFaults, KillsAtAnyMomentOfAPublishLeaveReadersAWholeState) {
  ASSERT_EQ(setNumber("Software\\Kill", "fixed", 7), ERROR_SUCCESS);
  if (runsAsRoot()) openToOthers();
  std::mt19937 random(42);
  DWORD acknowledged = 0;  // across rounds: each round goes on from the last
  for (int round = 0; round < 20; ++round) {
    int acks[2], stop[2];
    ASSERT_EQ(pipe(acks), 0);
    ASSERT_EQ(pipe(stop), 0);
    std::fflush(nullptr);
    const pid_t reader = fork();
    if (reader == 0) {
      close(stop[1]);
      close(acks[0]);
      close(acks[1]);
      fcntl(stop[0], F_SETFL, O_NONBLOCK);
      if (runsAsRoot() &&
          !becomeNobody()) {
        _exit(10);
      }
      char c;
      for (;;) {
        DWORD number = 0;
        if (getNumber("Software\\Kill", "fixed", &number) != ERROR_SUCCESS || number != 7) {
          _exit(1);
        }
        if (read(stop[0], &c, 1) == 1) _exit(0);
      }
    }
    close(stop[0]);
    const DWORD first = acknowledged;
    const pid_t writer = fork();
    if (writer == 0) {
      close(acks[0]);
      for (DWORD i = first;; ++i) {
        if (setNumber("Software\\Kill", "v" + std::to_string(i), i) != ERROR_SUCCESS) _exit(2);
        if (write(acks[1], &i, sizeof i) != sizeof i) _exit(3);
      }
    }
    close(acks[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    DWORD last = 0;
    while (read(acks[0], &last, sizeof last) == sizeof last) acknowledged = last + 1;
    close(acks[0]);
    ASSERT_EQ(write(stop[1], "x", 1), 1);
    close(stop[1]);
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": "
                                                               << status;
  }
  hiveResetForTesting();
  for (DWORD i = 0; i < acknowledged; ++i) {
    DWORD number = ~0u;
    ASSERT_EQ(getNumber("Software\\Kill", "v" + std::to_string(i), &number), ERROR_SUCCESS) << i;
    EXPECT_EQ(number, i);
  }
}

// A hive directory made ahead, as the package makes the machine's, reads
// as empty and takes the first write.
TEST_F(HiveFaults, DirectoryMadeAheadReadsEmptyAndTakesTheFirstWrite) {
  ASSERT_EQ(mkdir(hiveDirectory().c_str(), 0755), 0);
  DWORD number = 0;
  EXPECT_EQ(getNumber("Software\\Ahead", "n", &number), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(setNumber("Software\\Ahead", "n", 3), ERROR_SUCCESS);
  EXPECT_EQ(getNumber("Software\\Ahead", "n", &number), ERROR_SUCCESS);
  EXPECT_EQ(number, 3u);
}

// Another SQLite file in place of the live store is refused, never made a
// hive of: nothing in it changes. One with no table is another program's
// too when that program marked it as its own.
struct Foreign {
  const char* name;
  const char* sql;  // what the other program wrote
};

class ForeignDatabase : public HiveFaults, public ::testing::WithParamInterface<Foreign> {};

TEST_P(ForeignDatabase, IsRefusedAndLeftAsItWas) {
  ASSERT_EQ(setNumber("Software\\Foreign", "n", 1), ERROR_SUCCESS);
  hiveResetForTesting();
  const std::string live = file("live/hive.db");
  std::filesystem::remove(live);
  std::filesystem::remove(live + "-wal");
  std::filesystem::remove(live + "-shm");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(live.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, GetParam().sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  std::ifstream in(live, std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(setNumber("Software\\Foreign", "n", 2), ERROR_BADDB);
  // What everyone reads is still there, and still whole.
  DWORD number = 0;
  EXPECT_EQ(getNumber("Software\\Foreign", "n", &number), ERROR_SUCCESS);
  EXPECT_EQ(number, 1u);
  std::ifstream again(live, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(again)),
                          std::istreambuf_iterator<char>());
  EXPECT_EQ(after, before);
  EXPECT_FALSE(std::filesystem::exists(live + "-wal"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ForeignDatabase,
    ::testing::Values(Foreign{"WithATable", "CREATE TABLE notes(x); INSERT INTO notes VALUES(1);"},
                      Foreign{"MarkedButEmpty", "PRAGMA application_id=42;"}),
    [](const ::testing::TestParamInfo<Foreign>& c) { return std::string(c.param.name); });

// The state a first writer leaves when it is killed after it set the live
// store's log mode (outside any transaction) and before its schema was
// committed: a file of a header alone. It holds nothing, so the next write
// makes the hive; before, it was refused as another program's file, for good.
TEST_F(HiveFaults, HiveWhoseMakingWasCutShortIsMadeByTheNextWrite) {
  ASSERT_TRUE(std::filesystem::create_directories(hiveDirectory() + "/live"));
  ASSERT_EQ(chmod(file("live").c_str(), 0700), 0);
  sqlite3* cut = nullptr;
  ASSERT_EQ(sqlite3_open(file("live/hive.db").c_str(), &cut), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(cut, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(cut);
  ASSERT_EQ(sizeOf("live/hive.db"), 4096);  // the header's page, and nothing else
  DWORD number = 0;
  EXPECT_EQ(getNumber("Software\\Cut", "n", &number), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(setNumber("Software\\Cut", "n", 5), ERROR_SUCCESS);
  EXPECT_EQ(getNumber("Software\\Cut", "n", &number), ERROR_SUCCESS);
  EXPECT_EQ(number, 5u);
}

// The first write of a new hive killed at moments spread over making it:
// the next process's write always succeeds, and is read back.
TEST_F(HiveFaults, KillsAtAnyMomentOfMakingTheHiveLeaveItWritable) {
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    const std::string hive = scratchDirectory() + "/round" + std::to_string(round);
    setenv("MORVIX_HIVE", hive.c_str(), 1);
    hiveResetForTesting();
    std::fflush(nullptr);
    const pid_t writer = fork();
    if (writer == 0) _exit(setNumber("Software\\First", "n", 1) == ERROR_SUCCESS ? 0 : 1);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 6000));
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(setNumber("Software\\First", "n", 2), ERROR_SUCCESS) << "round " << round;
    DWORD number = 0;
    EXPECT_EQ(getNumber("Software\\First", "n", &number), ERROR_SUCCESS) << "round " << round;
    EXPECT_EQ(number, 2u) << "round " << round;
  }
  setenv("MORVIX_HIVE", hiveDirectory().c_str(), 1);
  hiveResetForTesting();
}

// A writer killed between the live store's commit and making the next
// published database current leaves the published state behind the live
// store, whole: everyone reads the last published state (the killed write
// was never acknowledged), and the owner's next write publishes both.
TEST_F(HiveFaults, PublishedStateBehindTheLiveStoreIsPublishedByTheNextWrite) {
  ASSERT_EQ(setNumber("Software\\Lag", "n", 1), ERROR_SUCCESS);
  const std::vector<std::string> saved = {file("changes"), file("published.0"),
                                          file("published.1")};
  for (const std::string& name : saved) std::filesystem::copy_file(name, name + ".old");
  ASSERT_EQ(setNumber("Software\\Lag", "n", 2), ERROR_SUCCESS);
  for (const std::string& name : saved) std::filesystem::rename(name + ".old", name);
  hiveResetForTesting();
  auto reads = [](DWORD expected) {
    DWORD number = 0;
    return getNumber("Software\\Lag", "n", &number) == ERROR_SUCCESS && number == expected ? 0
                                                                                          : 1;
  };
  if (runsAsRoot()) {
    openToOthers();
    EXPECT_EQ(asNobody([&] { return reads(1); }), 0);
  }
  EXPECT_EQ(reads(1), 0);
  ASSERT_EQ(setNumber("Software\\Lag", "m", 3), ERROR_SUCCESS);
  EXPECT_EQ(reads(2), 0);
  if (runsAsRoot()) {
    EXPECT_EQ(asNobody([&] { return reads(2); }), 0);
  }
}

}  // namespace
