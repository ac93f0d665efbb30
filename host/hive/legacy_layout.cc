/*
 * Moves an old single-database hive into the live directory without losing its contents. The old
 * database is copied through SQLite's online backup into a side file, then stamped with a meta row
 * of generation 1 and schema version 2. The copy is renamed over the live database and the
 * directory is synced, and only then are the old files removed.
 */
#include "legacy_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "connection.h"
#include "file_sync.h"

namespace hive {

LONG migrateLegacyHive(const HiveFiles& files) {
  std::unique_ptr<Connection> legacy;
  LONG status = Connection::openLegacy(files.legacyDatabase(), &legacy);
  if (status != ERROR_SUCCESS) return status;
  // An existing directory is accepted; the chmod below also tightens its mode.
  if (mkdir(files.live().c_str(), 0700) != 0 && errno != EEXIST) return errorFromErrno(errno);
  chmod(files.live().c_str(), 0700);
  const std::string copy = files.liveDatabase() + ".migrating";
  // A copy left by an interrupted run is discarded, so the backup starts from an empty file.
  unlink(copy.c_str());
  sqlite3* target = nullptr;
  int rc = sqlite3_open_v2(copy.c_str(), &target,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW |
                               SQLITE_OPEN_EXRESCODE,
                           nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_backup* backup = sqlite3_backup_init(target, "main", legacy->handle(), "main");
    // A step of -1 copies every page at once and succeeds with SQLITE_DONE, which then yields to
    // finish's result, so a failure reported only by finish is kept.
    rc = backup != nullptr ? sqlite3_backup_step(backup, -1) : sqlite3_errcode(target);
    const int finished = sqlite3_backup_finish(backup);
    if (rc == SQLITE_DONE) rc = finished;
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(target,
                      "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; BEGIN;"
                      "CREATE TABLE meta(id INTEGER PRIMARY KEY, generation INTEGER NOT NULL);"
                      "INSERT INTO meta(id, generation) VALUES(1, 1);"
                      "PRAGMA user_version=2; COMMIT;",
                      nullptr, nullptr, nullptr);
  }
  // Read before closing, because the handle is gone after sqlite3_close.
  const int errnoOfTarget = target != nullptr ? sqlite3_system_errno(target) : 0;
  const int closed = sqlite3_close(target);
  if (rc == SQLITE_OK) rc = closed;
  if (rc != SQLITE_OK) {
    unlink(copy.c_str());
    return errorFromSqlite(rc, errnoOfTarget);
  }
  chmod(copy.c_str(), 0600);
  // The rename is the one step that makes the copy the live store; if it fails, the copy is
  // removed and the live name is untouched.
  if (rename(copy.c_str(), files.liveDatabase().c_str()) != 0) {
    const int error = errno;
    unlink(copy.c_str());
    return errorFromErrno(error);
  }
  if (const LONG synced = syncDirectory(files.live()); synced != ERROR_SUCCESS) return synced;
  // The old connection is closed before its files are unlinked.
  legacy.reset();
  removeLegacyFiles(files);
  return ERROR_SUCCESS;
}

void removeLegacyFiles(const HiveFiles& files) {
  const std::string database = files.legacyDatabase();
  for (const std::string& file : {database, database + "-wal", database + "-shm",
                                  files.directory() + "/writers.lock"}) {
    unlink(file.c_str());
  }
}

}  // namespace hive
