#include "snapshot_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace hive {
namespace {

constexpr mode_t kSnapshotMode = 0644;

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

// Copies `from` into the new file `to`, in the kernel where it can.
LONG copyFile(const std::string& from, const std::string& to) {
  FileDescriptor source(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (source.get() < 0) return errno == ENOENT ? ERROR_BADDB : errorFromErrno(errno);
  FileDescriptor target(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             kSnapshotMode));
  if (target.get() < 0) return errorFromErrno(errno);
  struct stat st;
  if (fstat(source.get(), &st) != 0) return errorFromErrno(errno);
  off_t left = st.st_size;
  bool kernelCopy = true;
  char buffer[65536];
  while (left > 0) {
    ssize_t moved = -1;
    if (kernelCopy) {
      moved = copy_file_range(source.get(), nullptr, target.get(), nullptr,
                              static_cast<size_t>(left), 0);
      if (moved < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                        errno == EOPNOTSUPP || errno == EPERM)) {
        kernelCopy = false;
        continue;
      }
    } else {
      const ssize_t got = read(source.get(), buffer, sizeof buffer);
      if (got <= 0) {
        moved = got;
      } else {
        for (ssize_t done = 0; done < got;) {
          const ssize_t put = write(target.get(), buffer + done, static_cast<size_t>(got - done));
          if (put < 0) return errorFromErrno(errno);
          done += put;
        }
        moved = got;
      }
    }
    if (moved < 0) return errorFromErrno(errno);
    if (moved == 0) return ERROR_BADDB;  // shorter than it said
    left -= moved;
  }
  return ERROR_SUCCESS;
}

}  // namespace

LONG ChangeRecorder::start(Connection& connection) {
  stop();
  int rc = sqlite3session_create(connection.handle(), "main", &session_);
  if (rc == SQLITE_OK) rc = sqlite3session_attach(session_, nullptr);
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

SnapshotBuilder::~SnapshotBuilder() {
  if (db_ != nullptr) sqlite3_close(db_);
  if (made_ && !installed_) unlink(files_.nextSnapshot().c_str());
}

LONG SnapshotBuilder::fail(int rc) {
  return errorFromSqlite(rc, db_ != nullptr ? sqlite3_system_errno(db_) : 0);
}

LONG SnapshotBuilder::openCopy() {
  // Written once, by this writer alone (it holds the writer lock), and
  // synced as a whole: no journal and no file lock.
  const int rc = sqlite3_open_v2(files_.nextSnapshot().c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX |
                                     SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE,
                                 "unix-none");
  if (db_ == nullptr) return ERROR_OUTOFMEMORY;
  if (rc != SQLITE_OK) return fail(rc);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  const int pragmas = sqlite3_exec(db_,
                                   "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=OFF;"
                                   "PRAGMA synchronous=OFF; PRAGMA cache_size=-2048;",
                                   nullptr, nullptr, nullptr);
  return pragmas == SQLITE_OK ? ERROR_SUCCESS : fail(pragmas);
}

LONG SnapshotBuilder::startFromPublished(uint64_t generation) {
  unlink(files_.nextSnapshot().c_str());  // left by a writer that died
  LONG status = copyFile(files_.snapshot(), files_.nextSnapshot());
  made_ = true;
  if (status != ERROR_SUCCESS) return status;
  if ((status = openCopy()) != ERROR_SUCCESS) return status;
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db_, "SELECT generation FROM meta WHERE id=1", -1, &statement,
                              nullptr);
  int64_t held = 0;
  if (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
    held = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  const int primary = rc & 0xFF;
  if (primary == SQLITE_NOMEM || primary == SQLITE_FULL || primary == SQLITE_IOERR) return fail(rc);
  return held == static_cast<int64_t>(generation) ? ERROR_SUCCESS : ERROR_BADDB;
}

LONG SnapshotBuilder::startFromLive(Connection& live) {
  unlink(files_.nextSnapshot().c_str());
  {
    FileDescriptor made(open(files_.nextSnapshot().c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kSnapshotMode));
    if (made.get() < 0) return errorFromErrno(errno);
  }
  made_ = true;
  LONG status = openCopy();
  if (status != ERROR_SUCCESS) return status;
  sqlite3_backup* backup = sqlite3_backup_init(db_, "main", live.handle(), "main");
  if (backup == nullptr) return fail(sqlite3_errcode(db_));
  const int stepped = sqlite3_backup_step(backup, -1);
  const int finished = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE) return fail(stepped);
  if (finished != SQLITE_OK) return fail(finished);
  // The copy takes the live store's log mode with its pages: a snapshot is
  // a plain database, which the next copy opens without a log or index
  // (while the mode changes, the exclusive lock keeps the log's index in
  // this process's memory).
  const int plain = sqlite3_exec(db_, "PRAGMA journal_mode=DELETE; PRAGMA journal_mode=OFF;",
                                 nullptr, nullptr, nullptr);
  return plain == SQLITE_OK ? ERROR_SUCCESS : fail(plain);
}

LONG SnapshotBuilder::apply(const void* changeset, int size) {
  if (size == 0) return ERROR_SUCCESS;
  // The copy holds exactly the state the changes were made on: any
  // conflict means it does not, and the copy is not used.
  const int rc = sqlite3changeset_apply(
      db_, size, const_cast<void*>(changeset), nullptr,
      [](void*, int, sqlite3_changeset_iter*) { return SQLITE_CHANGESET_ABORT; }, nullptr);
  if (rc == SQLITE_OK) return ERROR_SUCCESS;
  return (rc & 0xFF) == SQLITE_ABORT ? ERROR_BADDB : fail(rc);
}

LONG SnapshotBuilder::seal() {
  // The copy gives back what the changes freed, as the live store does.
  if (const int reclaimed = reclaimFreePages(db_); reclaimed != SQLITE_OK) return fail(reclaimed);
  const int rc = sqlite3_close(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return errorFromSqlite(rc, 0);
  FileDescriptor file(open(files_.nextSnapshot().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return errorFromErrno(errno);
  // Readable by everyone whatever the umask, and on disk before it is
  // given the published name.
  if (fchmod(file.get(), kSnapshotMode) != 0) return errorFromErrno(errno);
  if (fdatasync(file.get()) != 0) return errorFromErrno(errno);
  return ERROR_SUCCESS;
}

LONG SnapshotBuilder::install() {
  if (rename(files_.nextSnapshot().c_str(), files_.snapshot().c_str()) != 0) {
    return errorFromErrno(errno);
  }
  installed_ = true;
  return ERROR_SUCCESS;
}

}  // namespace hive
