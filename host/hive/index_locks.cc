#include "index_locks.h"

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
// The rest, up to SQLITE_SHM_NLOCK, are the readers' slots.
constexpr int kWriterSlots = 3;
// Where SQLite's lock slots begin in the log's shared index.
constexpr off_t kIndexLockOffset = 120;

// What a connection's main database file carries beside SQLite's own
// record of it, which comes first in the same block.
struct IndexFile {
  const sqlite3_io_methods* real;
  int writersLock;    // DIRECTORY/writers.lock; -1 for a reader
  int index;          // our own descriptor of hive.db-shm; -1 until needed
  bool indexRefused;  // it could not be opened: SQLite's own locks serve
  char* indexPath;

  bool writer() const { return writersLock >= 0; }
};

sqlite3_vfs* realVfs = nullptr;
sqlite3_vfs writerVfs;
sqlite3_vfs readerVfs;
sqlite3_io_methods indexMethods;
const sqlite3_io_methods* methodsCopiedFrom = nullptr;
std::mutex methodsMutex;

size_t realFileSize() { return (static_cast<size_t>(realVfs->szOsFile) + 15) & ~size_t{15}; }

IndexFile* indexFile(sqlite3_file* file) {
  return reinterpret_cast<IndexFile*>(reinterpret_cast<char*>(file) + realFileSize());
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

// Our own descriptor of the index, opened when first needed (SQLite has
// made the file by then); -1 when it cannot be.
int indexDescriptor(IndexFile* f) {
  if (f->index < 0 && !f->indexRefused) {
    f->index = open(f->indexPath, (f->writer() ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
    f->indexRefused = f->index < 0;
  }
  return f->index;
}

void unlockWriterSlots(IndexFile* f, int from, int to) {
  setLock(f->writersLock, from, to - from, F_UNLCK);
  if (f->index >= 0) setLock(f->index, kIndexLockOffset + from, to - from, F_UNLCK);
}

int lockWriterSlots(IndexFile* f, int from, int to, bool exclusive) {
  const short type = exclusive ? F_WRLCK : F_RDLCK;
  int rc = setLock(f->writersLock, from, to - from, type);
  if (rc != SQLITE_OK) return rc;
  // The index's own bytes too, for another SQLite program that writes the
  // hive; a reader's lock in the way is passed over, a writer's is not.
  const int index = indexDescriptor(f);
  if (index < 0) return SQLITE_OK;
  for (int slot = from; slot < to; ++slot) {
    if (setLock(index, kIndexLockOffset + slot, 1, type) == SQLITE_BUSY &&
        heldByAWriter(index, kIndexLockOffset + slot, type)) {
      unlockWriterSlots(f, from, to);
      return SQLITE_BUSY;
    }
  }
  return SQLITE_OK;
}

// The writer slots [from, to): a writer's own, or SQLite's for a reader
// (who never takes them but to recover an index nobody had open).
int writerSlots(sqlite3_file* file, IndexFile* f, int from, int to, int flags) {
  if (!f->writer()) return f->real->xShmLock(file, from, to - from, flags);
  if ((flags & SQLITE_SHM_UNLOCK) != 0) {
    unlockWriterSlots(f, from, to);
    return SQLITE_OK;
  }
  return lockWriterSlots(f, from, to, (flags & SQLITE_SHM_EXCLUSIVE) != 0);
}

// The reader slots [from, to), on our own descriptor. Like SQLite's own
// layer, a lock that cannot be had is "busy", whatever the reason.
int readerSlots(sqlite3_file* file, IndexFile* f, int from, int to, int flags) {
  const int index = indexDescriptor(f);
  if (index < 0) return f->real->xShmLock(file, from, to - from, flags);
  const short type = (flags & SQLITE_SHM_UNLOCK) != 0      ? F_UNLCK
                     : (flags & SQLITE_SHM_EXCLUSIVE) != 0 ? F_WRLCK
                                                           : F_RDLCK;
  return setLock(index, kIndexLockOffset + from, to - from, type) == SQLITE_OK ? SQLITE_OK
                                                                               : SQLITE_BUSY;
}

int indexShmLock(sqlite3_file* file, int offset, int count, int flags) {
  IndexFile* f = indexFile(file);
  const int end = offset + count;
  const int writerEnd = std::min(end, kWriterSlots);
  if (offset < writerEnd) {
    if (const int rc = writerSlots(file, f, offset, writerEnd, flags); rc != SQLITE_OK) return rc;
  }
  if (end <= kWriterSlots) return SQLITE_OK;
  const int rc = readerSlots(file, f, std::max(offset, kWriterSlots), end, flags);
  if (rc != SQLITE_OK && (flags & SQLITE_SHM_LOCK) != 0 && offset < writerEnd) {
    const int shared = (flags & SQLITE_SHM_EXCLUSIVE) != 0 ? SQLITE_SHM_EXCLUSIVE : SQLITE_SHM_SHARED;
    writerSlots(file, f, offset, writerEnd, SQLITE_SHM_UNLOCK | shared);
  }
  return rc;
}

// A connection that leaves the index keeps none of its reader slots.
int indexShmUnmap(sqlite3_file* file, int deleteFlag) {
  IndexFile* f = indexFile(file);
  if (f->index >= 0) setLock(f->index, kIndexLockOffset + kWriterSlots,
                             SQLITE_SHM_NLOCK - kWriterSlots, F_UNLCK);
  return f->real->xShmUnmap(file, deleteFlag);
}

void releaseIndexFile(IndexFile* f) {
  if (f->writersLock >= 0) close(f->writersLock);
  if (f->index >= 0) close(f->index);
  sqlite3_free(f->indexPath);
  f->writersLock = f->index = -1;
  f->indexPath = nullptr;
}

int indexClose(sqlite3_file* file) {
  IndexFile* f = indexFile(file);
  const sqlite3_io_methods* real = f->real;
  releaseIndexFile(f);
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

int indexOpen(bool writable, sqlite3_filename name, sqlite3_file* file, int flags,
              int* outFlags) {
  int rc = realVfs->xOpen(realVfs, name, file, flags, outFlags);
  if (rc != SQLITE_OK || (flags & SQLITE_OPEN_MAIN_DB) == 0 || name == nullptr) return rc;
  auto* f = new (indexFile(file)) IndexFile{file->pMethods, -1, -1, false, nullptr};
  if (writable) f->writersLock = openWritersLock(name);
  f->indexPath = sqlite3_mprintf("%s-shm", name);
  {
    std::lock_guard<std::mutex> lock(methodsMutex);
    if (methodsCopiedFrom == nullptr && file->pMethods != nullptr && file->pMethods->iVersion >= 2) {
      indexMethods = *file->pMethods;
      indexMethods.xClose = indexClose;
      indexMethods.xShmLock = indexShmLock;
      indexMethods.xShmUnmap = indexShmUnmap;
      methodsCopiedFrom = file->pMethods;
    }
    if ((writable && f->writersLock < 0) || f->indexPath == nullptr ||
        file->pMethods != methodsCopiedFrom) {
      rc = writable && f->writersLock < 0 && errno == EACCES ? SQLITE_PERM : SQLITE_CANTOPEN;
    }
  }
  if (rc != SQLITE_OK) {
    releaseIndexFile(f);
    file->pMethods->xClose(file);
    file->pMethods = nullptr;
    return rc;
  }
  file->pMethods = &indexMethods;
  return SQLITE_OK;
}

int writerOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  return indexOpen(true, name, file, flags, outFlags);
}

int readerOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  return indexOpen(false, name, file, flags, outFlags);
}

bool registerFileSystems() {
  realVfs = sqlite3_vfs_find(nullptr);
  if (realVfs == nullptr) return false;
  writerVfs = readerVfs = *realVfs;
  writerVfs.szOsFile = readerVfs.szOsFile = static_cast<int>(realFileSize() + sizeof(IndexFile));
  writerVfs.pNext = readerVfs.pNext = nullptr;
  writerVfs.zName = "morvix-writer";
  writerVfs.xOpen = writerOpen;
  readerVfs.zName = "morvix-reader";
  readerVfs.xOpen = readerOpen;
  return sqlite3_vfs_register(&writerVfs, 0) == SQLITE_OK &&
         sqlite3_vfs_register(&readerVfs, 0) == SQLITE_OK;
}

}  // namespace

const char* hiveFileSystem(bool writable) {
  static const bool registered = registerFileSystems();
  if (!registered) return nullptr;
  return writable ? writerVfs.zName : readerVfs.zName;
}

}  // namespace hive
