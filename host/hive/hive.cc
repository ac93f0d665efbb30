#include "hive.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>

namespace hive {
namespace {

constexpr const char* kDefaultHiveDirectory = "/var/lib/morvix/hklm";
// Reader slots are shared by every thread of every process using the hive;
// each thread that has read keeps one until it exits.
constexpr unsigned kMaxReaders = 4096;
// The map is address space, not disk: the data file grows only as data do.
constexpr size_t kDefaultMapSize =
    sizeof(void*) >= 8 ? size_t{1} << 30 : size_t{64} << 20;
constexpr size_t kLargestMapSize =
    sizeof(void*) >= 8 ? size_t{1} << 42 : size_t{1} << 30;
// A transaction is retried after the map was grown or adopted; more rounds
// than this mean something else is wrong.
constexpr int kMaxAttempts = 32;

std::string hiveDirectory() {
  const char* configured = std::getenv("MORVIX_HIVE");
  return configured != nullptr && *configured != '\0' ? configured
                                                      : kDefaultHiveDirectory;
}

// mkdir -p, each new directory readable by everyone whatever the umask.
int makeDirectories(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (const int rc = makeDirectories(path.substr(0, slash)); rc != 0) return rc;
  }
  if (mkdir(path.c_str(), 0755) != 0) return errno == EEXIST ? 0 : errno;
  chmod(path.c_str(), 0755);
  return 0;
}

// Creates `path` with exactly `mode` when it does not exist yet; an existing
// file keeps the mode its owner gave it.
int createFile(const std::string& path, mode_t mode) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return errno == EEXIST ? 0 : errno;
  fchmod(fd, mode);
  close(fd);
  return 0;
}

// A write that the disk cut short reports EIO, whatever the reason: tell a
// full disk apart from a broken one.
bool filesystemIsFull(const std::string& directory) {
  struct statvfs fs;
  return statvfs(directory.c_str(), &fs) == 0 &&
         uint64_t{fs.f_bavail} * fs.f_frsize < (uint64_t{1} << 20);
}

}  // namespace

struct Hive::ThreadReader {
  MDB_txn* txn = nullptr;
  uint64_t generation = 0;
  ~ThreadReader() { Hive::instance().releaseThreadReader(*this); }
};

Hive::ThreadReader& Hive::threadReader() {
  thread_local ThreadReader reader;
  return reader;
}

Hive& Hive::instance() {
  // Never destroyed: threads may still call in while the process exits.
  static Hive* const hive = new Hive();
  return *hive;
}

Hive::Hive() : initialMapSize_(kDefaultMapSize) {
  pthread_atfork(&Hive::beforeFork, &Hive::afterForkInParent,
                 &Hive::afterForkInChild);
}

void Hive::beforeFork() { instance().gate_.lock(); }
void Hive::afterForkInParent() { instance().gate_.unlock(); }
void Hive::afterForkInChild() {
  Hive& hive = instance();
  hive.abandonLocked();
  hive.gate_.replaceAfterFork();
}

void Hive::abandonLocked() {
  if (env_ != nullptr) abandoned_.push_back(env_);
  env_ = nullptr;
  writable_ = false;
  ++generation_;
}

LONG Hive::openLocked(Need need) {
  if (env_ != nullptr) {
    return need == Need::kWrite && !writable_ ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  }
  const std::string directory = hiveDirectory();
  const std::string dataFile = directory + "/data.mdb";
  if (need == Need::kWrite) {
    int rc = makeDirectories(directory);
    // The lock file holds the reader table, which every reader must write,
    // including processes that may only read the hive; the data file is
    // written by its owner alone.
    if (rc == 0) rc = createFile(directory + "/lock.mdb", 0666);
    if (rc == 0) rc = createFile(dataFile, 0644);
    if (rc != 0) return errorFromLmdb(rc);
  } else if (access(dataFile.c_str(), F_OK) != 0) {
    return ERROR_FILE_NOT_FOUND;  // not made yet: it reads as empty
  }
  const bool writable = faccessat(AT_FDCWD, dataFile.c_str(), W_OK, AT_EACCESS) == 0;
  if (need == Need::kWrite && !writable) return ERROR_ACCESS_DENIED;

  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc != 0) return errorFromLmdb(rc);
  mdb_env_set_maxreaders(env, kMaxReaders);
  mdb_env_set_mapsize(env, initialMapSize_);
  rc = mdb_env_open(env, directory.c_str(), MDB_NOTLS | (writable ? 0 : MDB_RDONLY), 0644);
  if (rc != 0) {
    mdb_env_close(env);
    return errorFromLmdb(rc);
  }
  int staleReaders = 0;
  mdb_reader_check(env, &staleReaders);  // slots of processes that died
  env_ = env;
  directory_ = directory;
  writable_ = writable;
  ++generation_;
  return ERROR_SUCCESS;
}

LONG Hive::ensureOpen(std::shared_lock<ShardedSharedMutex>& gate, Need need) {
  for (;;) {
    if (env_ != nullptr) {
      return need == Need::kWrite && !writable_ ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
    }
    gate.unlock();
    LONG status;
    {
      std::unique_lock<ShardedSharedMutex> exclusive(gate_);
      status = openLocked(need);
    }
    gate.lock();
    if (status != ERROR_SUCCESS) return status;
  }
}

void Hive::adoptMapSize(std::shared_lock<ShardedSharedMutex>& gate) {
  gate.unlock();
  {
    std::unique_lock<ShardedSharedMutex> exclusive(gate_);
    if (env_ != nullptr) mdb_env_set_mapsize(env_, 0);
  }
  gate.lock();
}

LONG Hive::growMap(std::shared_lock<ShardedSharedMutex>& gate, size_t seen) {
  gate.unlock();
  int rc = 0;
  {
    std::unique_lock<ShardedSharedMutex> exclusive(gate_);
    MDB_envinfo info;
    if (env_ != nullptr && mdb_env_info(env_, &info) == 0 && info.me_mapsize == seen) {
      rc = seen >= kLargestMapSize / 2 ? MDB_MAP_FULL : mdb_env_set_mapsize(env_, seen * 2);
    }
  }
  gate.lock();
  return errorFromLmdb(rc);
}

LONG Hive::read(StoreBody body, uint64_t* snapshot) {
  ThreadReader& reader = threadReader();
  std::shared_lock<ShardedSharedMutex> gate(gate_);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const LONG status = ensureOpen(gate, Need::kRead);
    if (status == ERROR_FILE_NOT_FOUND) {
      Store empty(nullptr);
      if (snapshot != nullptr) *snapshot = 0;
      return body(empty);
    }
    if (status != ERROR_SUCCESS) return status;

    if (reader.txn != nullptr && reader.generation != generation_) {
      std::lock_guard<std::mutex> lock(abandonedMutex_);
      abandoned_.push_back(reader.txn);
      reader.txn = nullptr;
    }
    reader.generation = generation_;
    const int rc = reader.txn != nullptr
                       ? mdb_txn_renew(reader.txn)
                       : mdb_txn_begin(env_, nullptr, MDB_RDONLY, &reader.txn);
    if (recoveredToRetry(rc, gate)) continue;
    if (rc != 0) return errorFromLmdb(rc);

    if (snapshot != nullptr) *snapshot = (generation_ << 40) + mdb_txn_id(reader.txn);
    Store store(reader.txn);
    const LONG result = body(store);
    mdb_txn_reset(reader.txn);
    return result;
  }
  return ERROR_REGISTRY_IO_FAILED;
}

LONG Hive::write(StoreBody body) {
  std::shared_lock<ShardedSharedMutex> gate(gate_);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    LONG status = ensureOpen(gate, Need::kWrite);
    if (status != ERROR_SUCCESS) return status;

    MDB_envinfo info;
    mdb_env_info(env_, &info);
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    if (recoveredToRetry(rc, gate)) continue;
    if (rc != 0) return errorFromLmdb(rc);

    Store store(txn);
    status = body(store);
    if (status != ERROR_SUCCESS) {
      mdb_txn_abort(txn);
      if (store.lmdbError() != MDB_MAP_FULL) return status;
      rc = MDB_MAP_FULL;
    } else {
      rc = mdb_txn_commit(txn);
    }
    if (rc == MDB_MAP_FULL) {
      if ((status = growMap(gate, info.me_mapsize)) != ERROR_SUCCESS) return status;
      continue;
    }
    if (rc == MDB_PANIC) recoverFromPanic(gate);
    if (rc == EIO && filesystemIsFull(directory_)) return ERROR_DISK_FULL;
    return errorFromLmdb(rc);
  }
  return ERROR_REGISTRY_IO_FAILED;
}

bool Hive::recoveredToRetry(int rc, std::shared_lock<ShardedSharedMutex>& gate) {
  if (rc == MDB_MAP_RESIZED) {
    adoptMapSize(gate);  // another process grew the map
    return true;
  }
  if (rc == MDB_PANIC) {
    recoverFromPanic(gate);
    return true;
  }
  return false;
}

void Hive::recoverFromPanic(std::shared_lock<ShardedSharedMutex>& gate) {
  // The environment refuses all further work after a failed meta-page write;
  // the file itself is intact, so a fresh environment carries on.
  gate.unlock();
  {
    std::unique_lock<ShardedSharedMutex> exclusive(gate_);
    abandonLocked();
  }
  gate.lock();
}

LONG Hive::checkWritable() {
  std::shared_lock<ShardedSharedMutex> gate(gate_);
  return ensureOpen(gate, Need::kWrite);
}

void Hive::releaseThreadReader(ThreadReader& reader) {
  if (reader.txn == nullptr) return;
  std::shared_lock<ShardedSharedMutex> gate(gate_);
  if (reader.generation == generation_) {
    mdb_txn_abort(reader.txn);
  } else {
    std::lock_guard<std::mutex> lock(abandonedMutex_);
    abandoned_.push_back(reader.txn);
  }
  reader.txn = nullptr;
}

void Hive::resetForTesting() {
  releaseThreadReader(threadReader());
  std::unique_lock<ShardedSharedMutex> exclusive(gate_);
  if (env_ != nullptr) mdb_env_close(env_);
  env_ = nullptr;
  writable_ = false;
  ++generation_;
}

void Hive::setInitialMapSizeForTesting(size_t bytes) {
  std::unique_lock<ShardedSharedMutex> exclusive(gate_);
  initialMapSize_ = bytes != 0 ? bytes : kDefaultMapSize;
}

}  // namespace hive
