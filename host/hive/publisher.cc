#include "publisher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "file_sync.h"

namespace hive {
namespace {

constexpr mode_t kPublishedMode = 0644;

// A descriptor closed on every path.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A published database opened for writing by the owner's writer alone (it
// holds the writer lock): no journal, no lock (a reader may hold any lock
// it likes on the file without stopping the writer), no sync of SQLite's
// own; the writer syncs the file when it is whole. Not in SQLite's defensive
// mode, which would keep a journal: the file is the owner's own, written
// only by the owner's writers.
class SlotDatabase {
 public:
  ~SlotDatabase() {
    if (db_ != nullptr) sqlite3_close(db_);
  }
  // `exclusive` for a database made from the live store, whose log mode it
  // takes with its pages: while the mode changes, the exclusive lock keeps
  // the log's index in this process's memory.
  LONG open(const std::string& file, bool exclusive = false) {
    const int rc = sqlite3_open_v2(file.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX |
                                       SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE,
                                   "unix-none");
    if (db_ == nullptr) return ERROR_OUTOFMEMORY;
    if (rc != SQLITE_OK) return fail(rc);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    if (exclusive && sqlite3_exec(db_, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr,
                                  nullptr) != SQLITE_OK) {
      return fail(sqlite3_errcode(db_));
    }
    const int pragmas = sqlite3_exec(db_,
                                     "PRAGMA journal_mode=OFF;"
                                     "PRAGMA synchronous=OFF; PRAGMA cache_size=-2048;"
                                     "PRAGMA mmap_size=0;",
                                     nullptr, nullptr, nullptr);
    return pragmas == SQLITE_OK ? ERROR_SUCCESS : fail(pragmas);
  }
  // Closes the database, so that everything it wrote is in the file.
  LONG close() {
    const int rc = sqlite3_close(db_);
    db_ = nullptr;
    return rc == SQLITE_OK ? ERROR_SUCCESS : errorFromSqlite(rc, 0);
  }
  LONG fail(int rc) const {
    return errorFromSqlite(rc, db_ != nullptr ? sqlite3_system_errno(db_) : 0);
  }
  sqlite3* handle() const { return db_; }
  // Hands the connection over to whoever keeps it.
  sqlite3* release() {
    sqlite3* db = db_;
    db_ = nullptr;
    return db;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Opens (making it when missing) a published database's file for writing.
int openSlotFile(const std::string& file) {
  int fd = open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPublishedMode);
    // A new name: on disk before anything is published in it.
    const size_t slash = file.rfind('/');
    if (fd >= 0 && slash != std::string::npos &&
        syncDirectory(file.substr(0, slash)) != ERROR_SUCCESS) {
      close(fd);
      return -1;
    }
  }
  // Readable by everyone whatever the umask.
  if (fd >= 0) fchmod(fd, kPublishedMode);
  return fd;
}

// Makes `to` a copy of `from`, in place, in the kernel where it can.
LONG copySlot(const std::string& from, const std::string& to) {
  FileDescriptor source(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (source.get() < 0) return errno == ENOENT ? ERROR_BADDB : errorFromErrno(errno);
  FileDescriptor target(openSlotFile(to));
  if (target.get() < 0) return errorFromErrno(errno);
  struct stat st;
  if (fstat(source.get(), &st) != 0) return errorFromErrno(errno);
  off_t done = 0;
  bool kernelCopy = true;
  std::unique_ptr<char[]> buffer;
  constexpr size_t kBufferBytes = 65536;
  while (done < st.st_size) {
    const size_t want = static_cast<size_t>(st.st_size - done);
    ssize_t moved = -1;
    if (kernelCopy) {
      off_t in = done;
      off_t out = done;
      moved = copy_file_range(source.get(), &in, target.get(), &out, want, 0);
      if (moved < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                        errno == EOPNOTSUPP || errno == EPERM)) {
        kernelCopy = false;
        continue;
      }
    } else {
      if (!buffer) buffer.reset(new (std::nothrow) char[kBufferBytes]);
      if (!buffer) return ERROR_OUTOFMEMORY;
      moved = pread(source.get(), buffer.get(), std::min(want, kBufferBytes), done);
      for (ssize_t put = 0; moved > 0 && put < moved;) {
        const ssize_t n = pwrite(target.get(), buffer.get() + put, static_cast<size_t>(moved - put),
                                 done + put);
        if (n < 0) return errorFromErrno(errno);
        put += n;
      }
    }
    if (moved < 0) return errorFromErrno(errno);
    if (moved == 0) return ERROR_BADDB;  // shorter than it said
    done += moved;
  }
  if (ftruncate(target.get(), st.st_size) != 0) return errorFromErrno(errno);
  return ERROR_SUCCESS;
}

LONG failOf(sqlite3* db, int rc) { return errorFromSqlite(rc, sqlite3_system_errno(db)); }

// Changesets larger than this are applied by SQLite's own applier.
constexpr int kLargeChangeset = 64 * 1024;

LONG applyChanges(sqlite3* db, const void* changeset, int size) {
  const int rc = sqlite3changeset_apply(
      db, size, const_cast<void*>(changeset), nullptr,
      [](void*, int, sqlite3_changeset_iter*) { return SQLITE_CHANGESET_ABORT; }, nullptr);
  if (rc == SQLITE_OK) return ERROR_SUCCESS;
  return (rc & 0xFF) == SQLITE_ABORT ? ERROR_BADDB : failOf(db, rc);
}

constexpr const char* kGenerationQuery = "SELECT generation FROM meta WHERE id=1";

// The generation a published database says it holds; `query`, when given,
// is kGenerationQuery prepared on `db`.
LONG storedGeneration(sqlite3* db, sqlite3_stmt* query, uint64_t* generation) {
  sqlite3_stmt* owned = nullptr;
  int rc = SQLITE_OK;
  if (query == nullptr) {
    rc = sqlite3_prepare_v2(db, kGenerationQuery, -1, &owned, nullptr);
    query = owned;
  }
  int64_t held = 0;
  if (rc == SQLITE_OK && (rc = sqlite3_step(query)) == SQLITE_ROW) {
    held = sqlite3_column_int64(query, 0);
  }
  if (query != nullptr) sqlite3_reset(query);
  sqlite3_finalize(owned);
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_BADDB : failOf(db, rc);
  *generation = held > 0 ? static_cast<uint64_t>(held) : 0;
  return ERROR_SUCCESS;
}

}  // namespace

LONG ChangeRecorder::start(Connection& connection) {
  stop();
  int rc = sqlite3session_create(connection.handle(), "main", &session_);
  if (rc == SQLITE_OK) {
    // Commits handed on are the writer's bookkeeping, never published.
    sqlite3session_table_filter(
        session_, [](void*, const char* table) { return strcmp(table, kPendingTable) != 0 ? 1 : 0; },
        nullptr);
    rc = sqlite3session_attach(session_, nullptr);
  }
  if (rc != SQLITE_OK) {
    stop();
    return errorFromSqlite(rc, 0);
  }
  return ERROR_SUCCESS;
}

void ChangeRecorder::stop() {
  if (changeset_ != nullptr) sqlite3_free(changeset_);
  changeset_ = nullptr;
  if (session_ != nullptr) sqlite3session_delete(session_);
  session_ = nullptr;
}

LONG ChangeRecorder::changeset(const void** data, int* size) {
  if (session_ == nullptr) return ERROR_TRANSACTION_NOT_ACTIVE;
  if (changeset_ != nullptr) sqlite3_free(changeset_);
  changeset_ = nullptr;
  const int rc = sqlite3session_changeset(session_, size, &changeset_);
  if (rc != SQLITE_OK) return errorFromSqlite(rc, 0);
  *data = changeset_;
  return ERROR_SUCCESS;
}

CombinedChanges::~CombinedChanges() {
  if (output_ != nullptr) sqlite3_free(output_);
  if (group_ != nullptr) sqlite3changegroup_delete(group_);
}

LONG CombinedChanges::add(const void* data, int size, bool lasting) {
  if (count_ == 0 && lasting) {
    first_ = data;
    firstSize_ = size;
    ++count_;
    return ERROR_SUCCESS;
  }
  int rc = SQLITE_OK;
  if (group_ == nullptr) {
    rc = sqlite3changegroup_new(&group_);
    if (rc == SQLITE_OK && count_ > 0) {
      rc = sqlite3changegroup_add(group_, firstSize_, const_cast<void*>(first_));
    }
  }
  if (rc == SQLITE_OK) rc = sqlite3changegroup_add(group_, size, const_cast<void*>(data));
  if (rc != SQLITE_OK) return errorFromSqlite(rc, 0);
  ++count_;
  return ERROR_SUCCESS;
}

LONG CombinedChanges::output(const void** data, int* size) {
  if (count_ == 0) {
    *data = nullptr;
    *size = 0;
    return ERROR_SUCCESS;
  }
  if (group_ == nullptr) {
    *data = first_;
    *size = firstSize_;
    return ERROR_SUCCESS;
  }
  if (output_ != nullptr) sqlite3_free(output_);
  output_ = nullptr;
  const int rc = sqlite3changegroup_output(group_, size, &output_);
  if (rc != SQLITE_OK) return errorFromSqlite(rc, 0);
  *data = output_;
  return ERROR_SUCCESS;
}

void PublishedWriters::validate(int slot, uint64_t sequence) {
  if (db_[slot & 1] != nullptr && sequence_[slot & 1] != sequence) close(slot);
}

sqlite3* PublishedWriters::get(int slot, const std::string& file, int* fd, LONG* status) {
  slot &= 1;
  if (db_[slot] == nullptr) {
    SlotDatabase opened;
    if ((*status = opened.open(file)) != ERROR_SUCCESS) return nullptr;
    // Made without throwing: a commit may be published already when the
    // other slot is brought up to date.
    std::unique_ptr<ChangeApplier> applier(new (std::nothrow) ChangeApplier(opened.handle()));
    if (!applier) {
      *status = ERROR_OUTOFMEMORY;
      return nullptr;
    }
    const int descriptor = openSlotFile(file);
    if (descriptor < 0) {
      *status = errorFromErrno(errno);
      return nullptr;
    }
    db_[slot] = opened.release();
    fd_[slot] = descriptor;
    sqlite3_prepare_v3(db_[slot], kGenerationQuery, -1, SQLITE_PREPARE_PERSISTENT,
                       &generation_[slot], nullptr);
    applier_[slot] = std::move(applier);
    // Left unprepared (both statements null) when they could not be.
    if (!freePages_[slot].prepare(db_[slot])) freePages_[slot].finalize();
  }
  *fd = fd_[slot];
  *status = ERROR_SUCCESS;
  return db_[slot];
}

void PublishedWriters::close(int slot) {
  slot &= 1;
  sqlite3_finalize(generation_[slot]);
  applier_[slot].reset();
  freePages_[slot].finalize();
  generation_[slot] = nullptr;
  if (db_[slot] != nullptr) sqlite3_close(db_[slot]);
  if (fd_[slot] >= 0) ::close(fd_[slot]);
  db_[slot] = nullptr;
  fd_[slot] = -1;
}

void PublishedWriters::closeAll() {
  close(0);
  close(1);
}

void PublishedWriters::forgetAfterFork() {
  for (int slot = 0; slot < 2; ++slot) {
    db_[slot] = nullptr;
    generation_[slot] = nullptr;
    // Abandoned like the connection: destroying it would finalize the
    // parent's statements.
    (void)applier_[slot].release();
    freePages_[slot] = FreePageQueries();
    fd_[slot] = -1;
  }
}

LONG Publisher::bringUpToDate(int slot, const int* source, uint64_t from, const void* changeset,
                              int size, bool sync) {
  const std::string& file = files_.published(slot);
  LONG status = ERROR_SUCCESS;
  if (source != nullptr) {
    // Rewritten whole under any connection kept to it.
    writers_.close(slot);
    if ((status = copySlot(files_.published(*source), file)) != ERROR_SUCCESS) return status;
  }
  int fd = -1;
  sqlite3* db = writers_.get(slot, file, &fd, &status);
  if (db == nullptr) return status;
  uint64_t held = 0;
  if ((status = storedGeneration(db, writers_.generationQuery(slot), &held)) == ERROR_SUCCESS &&
      held != from) {
    status = ERROR_BADDB;
  }
  // Made on exactly the state the database holds: any conflict means it
  // does not hold it. A large commit (an import) is applied by SQLite's own
  // applier, whose statements, compiled once for the call, serve thousands
  // of rows; the kept statements spare small commits that compiling.
  if (status == ERROR_SUCCESS) {
    status = size > kLargeChangeset ? applyChanges(db, changeset, size)
                                    : writers_.applier(slot)->apply(changeset, size);
  }
  // Removals give their space back here as in the live store.
  if (status == ERROR_SUCCESS) {
    if (const int rc = reclaimFreePages(db, writers_.freePageQueries(slot)); rc != SQLITE_OK) {
      status = failOf(db, rc);
    }
  }
  if (status == ERROR_SUCCESS && sync) status = syncData(fd, file);
  // A connection that failed midway may hold pages the file does not.
  if (status != ERROR_SUCCESS) writers_.close(slot);
  return status;
}

LONG Publisher::prepare(uint64_t from, const void* changeset, int size) {
  prepared_ = -1;
  const Published current = state_.published();
  if (current.generation != from) return ERROR_BADDB;
  const int next = 1 - current.slot;
  const bool inPlace = state_.slotHolds(next, from);
  // A connection kept from this process's last commit is still good if no
  // one rewrote the slot since.
  writers_.validate(next, state_.sequence(next));
  state_.beginRewrite(next);
  LONG status =
      bringUpToDate(next, inPlace ? nullptr : &current.slot, from, changeset, size, true);
  if (status == ERROR_BADDB && inPlace) {
    // The slot did not hold what it was said to: copied whole instead.
    status = bringUpToDate(next, &current.slot, from, changeset, size, true);
  }
  if (status == ERROR_SUCCESS) prepared_ = next;
  return status;
}

LONG Publisher::publish(uint64_t from, uint64_t generation, const void* changeset, int size) {
  const int slot = prepared_;
  prepared_ = -1;
  if (slot < 0) return ERROR_TRANSACTION_NOT_ACTIVE;
  state_.endRewrite(slot, generation, true);
  writers_.keep(slot, state_.sequence(slot));
  state_.makeCurrent(generation, slot);
  const LONG status = state_.sync();
  // The slot that was current is brought up to date for the next commit;
  // unsynced: it is synced when it is made current in its turn.
  const int other = 1 - slot;
  writers_.validate(other, state_.sequence(other));
  state_.beginRewrite(other);
  // Changes of a size near the database's own (an import) are copied with
  // the file, in the kernel, rather than applied again row by row.
  struct stat st;
  const bool copy = size > kLargeChangeset && stat(files_.published(slot).c_str(), &st) == 0 &&
                    static_cast<off_t>(size) * 4 >= st.st_size;
  if ((copy ? bringUpToDate(other, &slot, generation, nullptr, 0, false)
            : bringUpToDate(other, nullptr, from, changeset, size, false)) == ERROR_SUCCESS) {
    state_.endRewrite(other, generation, false);
    writers_.keep(other, state_.sequence(other));
  }
  return status;
}

LONG Publisher::publishWhole(Connection& live, uint64_t generation) {
  const Published current = state_.published();
  const int next = current.generation == 0 ? 0 : 1 - current.slot;
  writers_.closeAll();
  state_.beginRewrite(next);
  const std::string& target = files_.published(next);
  FileDescriptor made(openSlotFile(target));
  if (made.get() < 0) return errorFromErrno(errno);
  SlotDatabase db;
  LONG status = db.open(target, true);
  if (status != ERROR_SUCCESS) return status;
  sqlite3_backup* backup = sqlite3_backup_init(db.handle(), "main", live.handle(), "main");
  if (backup == nullptr) return db.fail(sqlite3_errcode(db.handle()));
  const int stepped = sqlite3_backup_step(backup, -1);
  const int finished = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE) return db.fail(stepped);
  if (finished != SQLITE_OK) return db.fail(finished);
  // The copy takes the live store's log mode with its pages: a published
  // database is a plain one, which readers open without a log or index.
  const int plain = sqlite3_exec(db.handle(), "PRAGMA journal_mode=DELETE; PRAGMA journal_mode=OFF;",
                                 nullptr, nullptr, nullptr);
  if (plain != SQLITE_OK) return db.fail(plain);
  if ((status = db.close()) != ERROR_SUCCESS) return status;
  // What the mode change left beside it (the exclusive lock keeps a
  // journal's file): nothing may lie next to a published database.
  unlink((target + "-journal").c_str());
  if ((status = syncData(made.get(), target)) != ERROR_SUCCESS) return status;
  state_.endRewrite(next, generation, true);
  state_.publish(generation, next, {}, true);
  // What the other database holds is not known (it may be the damage this
  // mends): the next commit copies it whole.
  state_.beginRewrite(1 - next);
  return state_.sync();
}

LONG Publisher::restoreLive(Connection& live) {
  const Published current = state_.published();
  if (current.generation == 0) return ERROR_BADDB;
  std::unique_ptr<Connection> source;
  LONG status = Connection::openPublished(files_.published(current.slot), &source);
  if (status != ERROR_SUCCESS) return status;
  if (source->generation != current.generation) return ERROR_BADDB;
  sqlite3_backup* backup = sqlite3_backup_init(live.handle(), "main", source->handle(), "main");
  if (backup == nullptr) return live.fail(sqlite3_errcode(live.handle()));
  const int stepped = sqlite3_backup_step(backup, -1);
  const int finished = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE) return live.fail(stepped);
  if (finished != SQLITE_OK) return live.fail(finished);
  return ERROR_SUCCESS;
}

}  // namespace hive
