// The power-loss simulator: VFS shims that log what each write replaces,
// the log's format, and the drop that replays it backwards.

#include "power_loss.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

// --- the log --------------------------------------------------------------
// A record is [magic u32][body length u32][body][FNV-1a of body u64]; the
// body is [kind u8][flag u8][offset u64][size u64][first u32 + bytes]
// [second u32 + bytes]. A record cut short at the end of the log is a
// writer killed while appending it, before the change it announces.

constexpr uint32_t kMagic = 0x504c4f47;  // "PLOG"

enum class Kind : uint8_t {
  kBefore = 1,  // offset, size: old size; first: path; second: old bytes
  kSynced,      // first: path
  kCreated,     // first: path
  kDeleted,     // first: path
  kSnapshot,    // flag: file existed; first: path; second: content
  kRenamed,     // first: from; second: to
};

struct Record {
  Kind kind{};
  bool flag = false;
  uint64_t offset = 0;
  uint64_t size = 0;
  std::string first;
  std::string second;
};

uint64_t fnv1a(const char* data, size_t size) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < size; ++i) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

template <typename T>
void put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

template <typename T>
T take(const std::string& in, size_t& at) {
  T value;
  std::memcpy(&value, in.data() + at, sizeof(T));
  at += sizeof(T);
  return value;
}

std::string encode(const Record& record) {
  std::string body;
  put<uint8_t>(body, static_cast<uint8_t>(record.kind));
  put<uint8_t>(body, record.flag ? 1 : 0);
  put<uint64_t>(body, record.offset);
  put<uint64_t>(body, record.size);
  put<uint32_t>(body, static_cast<uint32_t>(record.first.size()));
  body += record.first;
  put<uint32_t>(body, static_cast<uint32_t>(record.second.size()));
  body += record.second;
  std::string out;
  put<uint32_t>(out, kMagic);
  put<uint32_t>(out, static_cast<uint32_t>(body.size()));
  out += body;
  put<uint64_t>(out, fnv1a(body.data(), body.size()));
  return out;
}

std::vector<Record> decodeAll(const std::string& log) {
  std::vector<Record> records;
  size_t at = 0;
  constexpr size_t kFrame = 2 * sizeof(uint32_t);
  while (at < log.size()) {
    if (log.size() - at < kFrame) break;  // torn tail
    if (take<uint32_t>(log, at) != kMagic) {
      throw std::runtime_error("power-loss log: no record where one should start");
    }
    const uint32_t length = take<uint32_t>(log, at);
    if (log.size() - at < length + sizeof(uint64_t)) break;  // torn tail
    const std::string body = log.substr(at, length);
    at += length;
    if (take<uint64_t>(log, at) != fnv1a(body.data(), body.size())) {
      throw std::runtime_error("power-loss log: a record is damaged");
    }
    constexpr size_t kFixed = 2 + 2 * sizeof(uint64_t) + sizeof(uint32_t);
    if (body.size() < kFixed) throw std::runtime_error("power-loss log: short record");
    size_t in = 0;
    Record record;
    record.kind = static_cast<Kind>(take<uint8_t>(body, in));
    record.flag = take<uint8_t>(body, in) != 0;
    record.offset = take<uint64_t>(body, in);
    record.size = take<uint64_t>(body, in);
    const uint32_t firstBytes = take<uint32_t>(body, in);
    if (body.size() - in < firstBytes + sizeof(uint32_t)) {
      throw std::runtime_error("power-loss log: short record");
    }
    record.first = body.substr(in, firstBytes);
    in += firstBytes;
    const uint32_t secondBytes = take<uint32_t>(body, in);
    if (body.size() - in != secondBytes) throw std::runtime_error("power-loss log: short record");
    record.second = body.substr(in);
    records.push_back(std::move(record));
  }
  return records;
}

bool writeAll(int fd, const char* data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t done = pwrite(fd, data, size, offset);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    size -= static_cast<size_t>(done);
    offset += done;
  }
  return true;
}

// The whole content of `path`; nullopt when it does not exist.
std::optional<std::string> readWhole(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "power loss: open " + path);
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      close(fd);
      throw std::system_error(error, std::generic_category(), "power loss: read " + path);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return content;
}

// One name per file, whichever way the caller spelled it; SQLite's own
// names are already absolute with links resolved.
std::string keyOf(const std::string& path) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  if (error) return path;
  auto canonical = std::filesystem::weakly_canonical(absolute, error);
  return (error ? absolute.lexically_normal() : canonical).string();
}

// --- the process-wide state ----------------------------------------------

struct Simulator {
  int logFd = -1;
  std::set<std::string> tracked;
};

// Guards `active` and every append: the hive writes from several threads.
std::mutex g_mutex;
Simulator* g_active = nullptr;

// Appends one record; false when the log could not take it, which the
// shims report as a failed write rather than let a change go unrecorded.
bool appendLocked(const Record& record) {
  if (g_active == nullptr) return true;
  const std::string bytes = encode(record);
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t done = write(g_active->logFd, data, left);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    left -= static_cast<size_t>(done);
  }
  return true;
}

bool append(const Record& record) {
  std::lock_guard lock(g_mutex);
  return appendLocked(record);
}

void snapshotLocked(const std::string& key) {
  const std::optional<std::string> content = readWhole(key);
  Record record{Kind::kSnapshot, content.has_value(), 0, 0, key, content.value_or("")};
  if (!appendLocked(record)) throw std::runtime_error("power loss: cannot append to the log");
}

// --- the VFS shims ---------------------------------------------------------

struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;  // the wrapped VFS's file, right after this struct
  char* key;           // the followed file's name; null when not followed
};

constexpr int kRealOffset = static_cast<int>((sizeof(ShimFile) + 15) / 16 * 16);

sqlite3_file* realOf(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file)->real; }
const char* keyOf(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file)->key; }
sqlite3_vfs* realOf(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// Logs what [offset, offset + amount) and the size are before they change.
bool logBefore(sqlite3_file* file, sqlite3_int64 offset, sqlite3_int64 amount) {
  sqlite3_file* real = realOf(file);
  sqlite3_int64 size = 0;
  if (real->pMethods->xFileSize(real, &size) != SQLITE_OK) return false;
  Record record{Kind::kBefore, false, static_cast<uint64_t>(offset), static_cast<uint64_t>(size),
                keyOf(file), {}};
  if (offset < size && amount > 0) {
    record.second.resize(static_cast<size_t>(std::min(amount, size - offset)));
    if (real->pMethods->xRead(real, record.second.data(), static_cast<int>(record.second.size()),
                              offset) != SQLITE_OK) {
      return false;
    }
  }
  return append(record);
}

int shimClose(sqlite3_file* file) {
  auto* shim = reinterpret_cast<ShimFile*>(file);
  const int rc = shim->real->pMethods->xClose(shim->real);
  std::free(shim->key);
  shim->key = nullptr;
  return rc;
}

int shimRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return realOf(file)->pMethods->xRead(realOf(file), buffer, amount, offset);
}

int shimWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  if (keyOf(file) != nullptr && !logBefore(file, offset, amount)) return SQLITE_IOERR_WRITE;
  return realOf(file)->pMethods->xWrite(realOf(file), data, amount, offset);
}

int shimTruncate(sqlite3_file* file, sqlite3_int64 size) {
  if (keyOf(file) != nullptr) {
    sqlite3_int64 now = 0;
    if (realOf(file)->pMethods->xFileSize(realOf(file), &now) != SQLITE_OK ||
        !logBefore(file, size, std::max<sqlite3_int64>(0, now - size))) {
      return SQLITE_IOERR_TRUNCATE;
    }
  }
  return realOf(file)->pMethods->xTruncate(realOf(file), size);
}

int shimSync(sqlite3_file* file, int flags) {
  // Logged after the sync returns: a loss between the two may still lose
  // the data, which a disk may do too.
  const int rc = realOf(file)->pMethods->xSync(realOf(file), flags);
  if (rc == SQLITE_OK && keyOf(file) != nullptr &&
      !append({Kind::kSynced, false, 0, 0, keyOf(file), {}})) {
    return SQLITE_IOERR_FSYNC;
  }
  return rc;
}

int shimFileSize(sqlite3_file* file, sqlite3_int64* size) {
  return realOf(file)->pMethods->xFileSize(realOf(file), size);
}
int shimLock(sqlite3_file* file, int level) {
  return realOf(file)->pMethods->xLock(realOf(file), level);
}
int shimUnlock(sqlite3_file* file, int level) {
  return realOf(file)->pMethods->xUnlock(realOf(file), level);
}
int shimCheckReservedLock(sqlite3_file* file, int* out) {
  return realOf(file)->pMethods->xCheckReservedLock(realOf(file), out);
}

int shimFileControl(sqlite3_file* file, int op, void* argument) {
  // A size hint may grow the file (with a chunk size set): its old size is
  // logged so the growth is undone with the writes.
  if (op == SQLITE_FCNTL_SIZE_HINT && keyOf(file) != nullptr) {
    sqlite3_int64 now = 0;
    if (realOf(file)->pMethods->xFileSize(realOf(file), &now) != SQLITE_OK ||
        !logBefore(file, now, 0)) {
      return SQLITE_IOERR_WRITE;
    }
  }
  return realOf(file)->pMethods->xFileControl(realOf(file), op, argument);
}

int shimSectorSize(sqlite3_file* file) {
  return realOf(file)->pMethods->xSectorSize(realOf(file));
}
int shimDeviceCharacteristics(sqlite3_file* file) {
  return realOf(file)->pMethods->xDeviceCharacteristics(realOf(file));
}
int shimShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return realOf(file)->pMethods->xShmMap(realOf(file), region, size, extend, out);
}
int shimShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return realOf(file)->pMethods->xShmLock(realOf(file), offset, n, flags);
}
void shimShmBarrier(sqlite3_file* file) { realOf(file)->pMethods->xShmBarrier(realOf(file)); }
int shimShmUnmap(sqlite3_file* file, int deleteFlag) {
  return realOf(file)->pMethods->xShmUnmap(realOf(file), deleteFlag);
}
int shimFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return realOf(file)->pMethods->xFetch(realOf(file), offset, amount, out);
}
int shimUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return realOf(file)->pMethods->xUnfetch(realOf(file), offset, page);
}

// The shim's methods for a wrapped file with `real` methods: the same
// version, and no shared-memory or fetch methods where it has none (SQLite
// asks for exclusive locking for a WAL on a VFS without shared memory).
// Made once per methods table and never freed, since a connection opened
// while a simulator existed may outlive it.
const sqlite3_io_methods* methodsFor(const sqlite3_io_methods* real) {
  static std::mutex mutex;
  static auto* made = new std::map<const sqlite3_io_methods*, sqlite3_io_methods>();
  std::lock_guard lock(mutex);
  auto found = made->find(real);
  if (found != made->end()) return &found->second;
  sqlite3_io_methods methods{};
  methods.iVersion = real->iVersion;
  methods.xClose = shimClose;
  methods.xRead = shimRead;
  methods.xWrite = shimWrite;
  methods.xTruncate = shimTruncate;
  methods.xSync = shimSync;
  methods.xFileSize = shimFileSize;
  methods.xLock = shimLock;
  methods.xUnlock = shimUnlock;
  methods.xCheckReservedLock = shimCheckReservedLock;
  methods.xFileControl = shimFileControl;
  methods.xSectorSize = shimSectorSize;
  methods.xDeviceCharacteristics = shimDeviceCharacteristics;
  if (real->iVersion >= 2) {
    if (real->xShmMap != nullptr) methods.xShmMap = shimShmMap;
    if (real->xShmLock != nullptr) methods.xShmLock = shimShmLock;
    if (real->xShmBarrier != nullptr) methods.xShmBarrier = shimShmBarrier;
    if (real->xShmUnmap != nullptr) methods.xShmUnmap = shimShmUnmap;
  }
  if (real->iVersion >= 3) {
    if (real->xFetch != nullptr) methods.xFetch = shimFetch;
    if (real->xUnfetch != nullptr) methods.xUnfetch = shimUnfetch;
  }
  return &made->emplace(real, methods).first->second;
}

int shimOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
             int* outFlags) {
  auto* shim = reinterpret_cast<ShimFile*>(file);
  shim->base.pMethods = nullptr;
  shim->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  shim->key = nullptr;
  shim->real->pMethods = nullptr;
  bool follow = false;
  {
    std::lock_guard lock(g_mutex);
    follow = g_active != nullptr;
  }
  follow = follow && name != nullptr && (flags & SQLITE_OPEN_DELETEONCLOSE) == 0;
  const bool made = follow && (flags & SQLITE_OPEN_CREATE) != 0 && access(name, F_OK) != 0;
  const int rc = realOf(vfs)->xOpen(realOf(vfs), name, shim->real, flags, outFlags);
  // SQLite calls xClose after a failed open only when methods are set.
  if (shim->real->pMethods == nullptr) return rc;
  shim->base.pMethods = methodsFor(shim->real->pMethods);
  if (rc != SQLITE_OK || !follow) return rc;
  const std::string key = keyOf(std::string(name));
  shim->key = strdup(key.c_str());
  if (shim->key == nullptr) return SQLITE_NOMEM;
  if (made && !append({Kind::kCreated, false, 0, 0, key, {}})) return SQLITE_IOERR_WRITE;
  return SQLITE_OK;
}

int shimDelete(sqlite3_vfs* vfs, const char* name, int syncDirectory) {
  const int rc = realOf(vfs)->xDelete(realOf(vfs), name, syncDirectory);
  if ((rc == SQLITE_OK || rc == SQLITE_IOERR_DELETE_NOENT) && name != nullptr &&
      !append({Kind::kDeleted, false, 0, 0, keyOf(std::string(name)), {}})) {
    return SQLITE_IOERR_DELETE;
  }
  return rc;
}

int shimAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return realOf(vfs)->xAccess(realOf(vfs), name, flags, out);
}
int shimFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return realOf(vfs)->xFullPathname(realOf(vfs), name, size, out);
}
void* shimDlOpen(sqlite3_vfs* vfs, const char* name) {
  return realOf(vfs)->xDlOpen(realOf(vfs), name);
}
void shimDlError(sqlite3_vfs* vfs, int size, char* out) {
  realOf(vfs)->xDlError(realOf(vfs), size, out);
}
void (*shimDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return realOf(vfs)->xDlSym(realOf(vfs), handle, symbol);
}
void shimDlClose(sqlite3_vfs* vfs, void* handle) { realOf(vfs)->xDlClose(realOf(vfs), handle); }
int shimRandomness(sqlite3_vfs* vfs, int size, char* out) {
  return realOf(vfs)->xRandomness(realOf(vfs), size, out);
}
int shimSleep(sqlite3_vfs* vfs, int microseconds) {
  return realOf(vfs)->xSleep(realOf(vfs), microseconds);
}
int shimCurrentTime(sqlite3_vfs* vfs, double* out) {
  return realOf(vfs)->xCurrentTime(realOf(vfs), out);
}
int shimGetLastError(sqlite3_vfs* vfs, int size, char* out) {
  return realOf(vfs)->xGetLastError(realOf(vfs), size, out);
}
int shimCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return realOf(vfs)->xCurrentTimeInt64(realOf(vfs), out);
}
int shimSetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  return realOf(vfs)->xSetSystemCall(realOf(vfs), name, call);
}
sqlite3_syscall_ptr shimGetSystemCall(sqlite3_vfs* vfs, const char* name) {
  return realOf(vfs)->xGetSystemCall(realOf(vfs), name);
}
const char* shimNextSystemCall(sqlite3_vfs* vfs, const char* name) {
  return realOf(vfs)->xNextSystemCall(realOf(vfs), name);
}

// A shim carrying `real`'s name and version.
void makeShim(sqlite3_vfs& shim, sqlite3_vfs* real) {
  shim = sqlite3_vfs{};
  shim.iVersion = real->iVersion;
  shim.szOsFile = kRealOffset + real->szOsFile;
  shim.mxPathname = real->mxPathname;
  shim.zName = real->zName;
  shim.pAppData = real;
  shim.xOpen = shimOpen;
  shim.xDelete = shimDelete;
  shim.xAccess = shimAccess;
  shim.xFullPathname = shimFullPathname;
  shim.xDlOpen = shimDlOpen;
  shim.xDlError = shimDlError;
  shim.xDlSym = shimDlSym;
  shim.xDlClose = shimDlClose;
  shim.xRandomness = shimRandomness;
  shim.xSleep = shimSleep;
  shim.xCurrentTime = shimCurrentTime;
  shim.xGetLastError = shimGetLastError;
  if (real->iVersion >= 2) shim.xCurrentTimeInt64 = shimCurrentTimeInt64;
  if (real->iVersion >= 3) {
    shim.xSetSystemCall = shimSetSystemCall;
    shim.xGetSystemCall = shimGetSystemCall;
    shim.xNextSystemCall = shimNextSystemCall;
  }
}

// Never freed, for the same reason as the methods tables.
sqlite3_vfs g_shimDefault;
sqlite3_vfs g_shimNone;
sqlite3_vfs* g_realDefault = nullptr;

// --- the drop --------------------------------------------------------------

struct FileState {
  bool created = false;               // made and not synced since
  std::vector<const Record*> before;  // since the last sync, oldest first
  const Record* snapshot = nullptr;   // the tracked file's durable state
};

}  // namespace

PowerLoss::PowerLoss(std::string logPath) : logPath_(std::move(logPath)) {
  std::lock_guard lock(g_mutex);
  if (g_active != nullptr) throw std::runtime_error("power loss: a simulator already exists");
  sqlite3_vfs* realDefault = sqlite3_vfs_find("unix");
  sqlite3_vfs* realNone = sqlite3_vfs_find("unix-none");
  if (realDefault == nullptr || realNone == nullptr) {
    throw std::runtime_error("power loss: SQLite has no unix or unix-none VFS");
  }
  const int fd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "power loss: " + logPath_);
  auto* simulator = new Simulator;
  simulator->logFd = fd;
  g_active = simulator;
  g_realDefault = realDefault;
  makeShim(g_shimDefault, realDefault);
  makeShim(g_shimNone, realNone);
  // Registered as a non-default VFS, the shim goes second in SQLite's list,
  // ahead of the original it is named after; the default goes first.
  sqlite3_vfs_register(&g_shimNone, 0);
  sqlite3_vfs_register(&g_shimDefault, 1);
}

PowerLoss::~PowerLoss() {
  std::lock_guard lock(g_mutex);
  sqlite3_vfs_unregister(&g_shimDefault);
  sqlite3_vfs_unregister(&g_shimNone);
  sqlite3_vfs_register(g_realDefault, 1);
  close(g_active->logFd);
  delete g_active;
  g_active = nullptr;
}

void PowerLoss::trackFile(const std::string& path) {
  std::lock_guard lock(g_mutex);
  if (g_active == nullptr) return;
  const std::string key = keyOf(path);
  g_active->tracked.insert(key);
  snapshotLocked(key);
}

void PowerLoss::fileSynced(const std::string& path) {
  std::lock_guard lock(g_mutex);
  if (g_active == nullptr) return;
  const std::string key = keyOf(path);
  if (!appendLocked({Kind::kSynced, false, 0, 0, key, {}})) {
    throw std::runtime_error("power loss: cannot append to the log");
  }
  if (g_active->tracked.count(key) != 0) snapshotLocked(key);
}

void PowerLoss::fileRenamed(const std::string& from, const std::string& to) {
  std::lock_guard lock(g_mutex);
  if (g_active == nullptr) return;
  if (!appendLocked({Kind::kRenamed, false, 0, 0, keyOf(from), keyOf(to)})) {
    throw std::runtime_error("power loss: cannot append to the log");
  }
}

PowerLoss::Dropped PowerLoss::dropUnsynced() {
  std::lock_guard lock(g_mutex);
  const std::vector<Record> records = decodeAll(readWhole(logPath_).value_or(""));

  std::map<std::string, FileState> files;
  for (const Record& record : records) {
    FileState& file = files[record.first];
    switch (record.kind) {
      case Kind::kBefore:
        file.before.push_back(&record);
        break;
      case Kind::kCreated:
        file.created = true;
        file.before.clear();
        break;
      case Kind::kSynced:
      case Kind::kDeleted:
        file.created = false;
        file.before.clear();
        break;
      case Kind::kSnapshot:
        file.snapshot = &record;
        break;
      case Kind::kRenamed: {
        // The file's history moves with it; snapshots stay with names.
        if (record.second == record.first) break;
        FileState& to = files[record.second];
        to.created = file.created;
        to.before = std::move(file.before);
        file.created = false;
        file.before.clear();
        break;
      }
      default:
        throw std::runtime_error("power loss: unknown record in the log");
    }
  }

  Dropped dropped;
  for (auto& [path, file] : files) {
    if (file.created) {
      if (unlink(path.c_str()) == 0) {
        ++dropped.filesRemoved;
      } else if (errno != ENOENT) {
        throw std::system_error(errno, std::generic_category(), "power loss: unlink " + path);
      }
    } else if (!file.before.empty()) {
      const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      // A file removed since (by its writer, not through SQLite) has
      // nothing left to put back.
      if (fd < 0 && errno != ENOENT) {
        throw std::system_error(errno, std::generic_category(), "power loss: open " + path);
      }
      for (auto undo = file.before.rbegin(); fd >= 0 && undo != file.before.rend(); ++undo) {
        const Record& record = **undo;
        if (!writeAll(fd, record.second.data(), record.second.size(),
                      static_cast<off_t>(record.offset)) ||
            ftruncate(fd, static_cast<off_t>(record.size)) != 0) {
          const int error = errno;
          close(fd);
          throw std::system_error(error, std::generic_category(), "power loss: undo " + path);
        }
        ++dropped.writesUndone;
      }
      if (fd >= 0) close(fd);
    }
    if (file.snapshot == nullptr) continue;
    if (!file.snapshot->flag) {
      if (unlink(path.c_str()) == 0) {
        ++dropped.filesRemoved;
      } else if (errno != ENOENT) {
        throw std::system_error(errno, std::generic_category(), "power loss: unlink " + path);
      }
      continue;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string& content = file.snapshot->second;
    if (fd < 0 || !writeAll(fd, content.data(), content.size(), 0)) {
      const int error = errno;
      if (fd >= 0) close(fd);
      throw std::system_error(error, std::generic_category(), "power loss: restore " + path);
    }
    close(fd);
    ++dropped.filesRestored;
  }

  // What is on disk now is all durable: the log starts again, with the
  // tracked files' snapshots, so that a later drop restores them too.
  if (ftruncate(g_active->logFd, 0) != 0) {
    throw std::system_error(errno, std::generic_category(), "power loss: " + logPath_);
  }
  for (const auto& [path, file] : files) {
    if (file.snapshot == nullptr) continue;
    g_active->tracked.insert(path);
    snapshotLocked(path);
  }
  return dropped;
}
