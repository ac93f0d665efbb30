#include "writer_locks.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

namespace hive {
namespace {

// The lock slots that only writers use: writer, checkpointer, recovery.
constexpr int kWriterSlots = 3;
// Where SQLite's lock slots begin in the log's shared index.
constexpr off_t kIndexLockOffset = 120;

// What a writer's main database file carries beside SQLite's own record of
// it, which comes first in the same block.
struct WriterFile {
  const sqlite3_io_methods* real;
  int writersLock;  // DIRECTORY/writers.lock
  int index;        // our own descriptor of hive.db-shm; -1 until needed
  char* indexPath;
};

sqlite3_vfs* realVfs = nullptr;
sqlite3_vfs writerVfs;
sqlite3_io_methods writerMethods;
const sqlite3_io_methods* methodsCopiedFrom = nullptr;
std::mutex methodsMutex;

size_t realFileSize() { return (static_cast<size_t>(realVfs->szOsFile) + 15) & ~size_t{15}; }

WriterFile* writerFile(sqlite3_file* file) {
  return reinterpret_cast<WriterFile*>(reinterpret_cast<char*>(file) + realFileSize());
}

// One open-file-description lock on `fd`: shared, exclusive or none, for
// bytes [start, start + length). Never waits.
int setLock(int fd, off_t start, off_t length, short type) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return SQLITE_OK;
  return errno == EAGAIN || errno == EACCES ? SQLITE_BUSY : SQLITE_IOERR_LOCK;
}

// True when a lock that keeps `type` out of byte `at` of `fd` is an
// exclusive one: only a writer of the file can hold that.
bool heldByAWriter(int fd, off_t at, short type) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_WRLCK;
}

void unlockWriterSlots(WriterFile* w, int from, int to) {
  setLock(w->writersLock, from, to - from, F_UNLCK);
  if (w->index >= 0) setLock(w->index, kIndexLockOffset + from, to - from, F_UNLCK);
}

int lockWriterSlots(WriterFile* w, int from, int to, bool exclusive) {
  const short type = exclusive ? F_WRLCK : F_RDLCK;
  int rc = setLock(w->writersLock, from, to - from, type);
  if (rc != SQLITE_OK) return rc;
  // The index's own bytes too, for another SQLite program that writes the
  // hive; a reader's lock in the way is passed over, a writer's is not.
  if (w->index < 0) w->index = open(w->indexPath, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (w->index < 0) return SQLITE_OK;
  for (int slot = from; slot < to; ++slot) {
    if (setLock(w->index, kIndexLockOffset + slot, 1, type) == SQLITE_BUSY &&
        heldByAWriter(w->index, kIndexLockOffset + slot, type)) {
      unlockWriterSlots(w, from, to);
      return SQLITE_BUSY;
    }
  }
  return SQLITE_OK;
}

int writerShmLock(sqlite3_file* file, int offset, int count, int flags) {
  WriterFile* w = writerFile(file);
  const int end = offset + count;
  const int writerEnd = std::min(end, kWriterSlots);
  const bool lock = (flags & SQLITE_SHM_LOCK) != 0;
  if (offset < writerEnd) {
    if (!lock) {
      unlockWriterSlots(w, offset, writerEnd);
    } else if (const int rc = lockWriterSlots(w, offset, writerEnd,
                                              (flags & SQLITE_SHM_EXCLUSIVE) != 0);
               rc != SQLITE_OK) {
      return rc;
    }
  }
  if (end <= kWriterSlots) return SQLITE_OK;
  const int from = std::max(offset, kWriterSlots);
  const int rc = w->real->xShmLock(file, from, end - from, flags);
  if (rc != SQLITE_OK && lock && offset < writerEnd) unlockWriterSlots(w, offset, writerEnd);
  return rc;
}

void releaseWriterFile(WriterFile* w) {
  if (w->writersLock >= 0) close(w->writersLock);
  if (w->index >= 0) close(w->index);
  sqlite3_free(w->indexPath);
  w->writersLock = w->index = -1;
  w->indexPath = nullptr;
}

int writerClose(sqlite3_file* file) {
  WriterFile* w = writerFile(file);
  const sqlite3_io_methods* real = w->real;
  releaseWriterFile(w);
  return real->xClose(file);
}

// Opens (making it, 0600) the writers' lock file beside `database`, and
// refuses one that another user could reach.
int openWritersLock(const char* database) {
  const char* slash = std::strrchr(database, '/');
  char* path = slash != nullptr ? sqlite3_mprintf("%.*s/writers.lock",
                                                  static_cast<int>(slash - database), database)
                                : sqlite3_mprintf("writers.lock");
  if (path == nullptr) return -1;
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  sqlite3_free(path);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

int writerOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
               int* outFlags) {
  int rc = realVfs->xOpen(realVfs, name, file, flags, outFlags);
  if (rc != SQLITE_OK || (flags & SQLITE_OPEN_MAIN_DB) == 0 || name == nullptr) return rc;
  auto* w = new (writerFile(file)) WriterFile{file->pMethods, -1, -1, nullptr};
  w->writersLock = openWritersLock(name);
  w->indexPath = sqlite3_mprintf("%s-shm", name);
  {
    std::lock_guard<std::mutex> lock(methodsMutex);
    if (methodsCopiedFrom == nullptr && file->pMethods != nullptr && file->pMethods->iVersion >= 2) {
      writerMethods = *file->pMethods;
      writerMethods.xClose = writerClose;
      writerMethods.xShmLock = writerShmLock;
      methodsCopiedFrom = file->pMethods;
    }
    if (w->writersLock < 0 || w->indexPath == nullptr || file->pMethods != methodsCopiedFrom) {
      rc = w->writersLock < 0 && errno == EACCES ? SQLITE_PERM : SQLITE_CANTOPEN;
    }
  }
  if (rc != SQLITE_OK) {
    releaseWriterFile(w);
    file->pMethods->xClose(file);
    file->pMethods = nullptr;
    return rc;
  }
  file->pMethods = &writerMethods;
  return SQLITE_OK;
}

}  // namespace

const char* writerFileSystem() {
  static const char* name = [] () -> const char* {
    realVfs = sqlite3_vfs_find(nullptr);
    if (realVfs == nullptr) return nullptr;
    writerVfs = *realVfs;
    writerVfs.zName = "morvix-writer";
    writerVfs.szOsFile = static_cast<int>(realFileSize() + sizeof(WriterFile));
    writerVfs.pNext = nullptr;
    writerVfs.xOpen = writerOpen;
    return sqlite3_vfs_register(&writerVfs, 0) == SQLITE_OK ? writerVfs.zName : nullptr;
  }();
  return name;
}

}  // namespace hive
