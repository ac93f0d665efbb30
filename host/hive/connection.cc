#include "connection.h"

#include <cctype>
#include <cerrno>
#include <new>


namespace hive {
namespace {

// Marks the file as a hive of this layout: another SQLite file named as the
// hive is refused as damaged instead of being read or changed.
constexpr int kApplicationId = 0x4D525658;  // "MRVX"
constexpr int kLayoutVersion = 2;
constexpr int kLegacyLayoutVersion = 1;

constexpr const char* kSql[] = {
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT 1 FROM keys WHERE id=?1",
    "SELECT id FROM keys WHERE parent=?1 AND folded=?2",
    "INSERT INTO keys(parent, folded, name) VALUES(?1, ?2, ?3)",
    "SELECT name, folded FROM keys WHERE parent=?1 ORDER BY folded LIMIT 1 OFFSET ?2",
    "SELECT name, folded FROM keys WHERE parent=?1 AND folded>?2 ORDER BY folded LIMIT 1",
    "SELECT name, folded FROM keys WHERE parent=?1 AND folded>=?2 ORDER BY folded LIMIT 1",
    "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1",
    "DELETE FROM keys WHERE id=?1",
    "DELETE FROM vals WHERE key=?1",
    "SELECT type, name, data FROM vals WHERE key=?1 AND folded=?2",
    "SELECT type, name, data, folded FROM vals WHERE key=?1 ORDER BY folded LIMIT 1 OFFSET ?2",
    "SELECT type, name, data, folded FROM vals WHERE key=?1 AND folded>?2 "
    "ORDER BY folded LIMIT 1",
    "SELECT type, name, data, folded FROM vals WHERE key=?1 AND folded>=?2 "
    "ORDER BY folded LIMIT 1",
    "INSERT INTO vals(key, folded, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key, folded) DO UPDATE SET type=excluded.type, data=excluded.data",
    "DELETE FROM vals WHERE key=?1 AND folded=?2",
    "SELECT parent FROM keys WHERE id=?1",
    "SELECT generation FROM meta WHERE id=1",
    "UPDATE meta SET generation=?1 WHERE id=1",
    "SELECT scope FROM fleet_managed WHERE key=?1 AND folded=?2",
    "SELECT v.name, m.scope FROM fleet_managed m "
    "JOIN vals v ON v.key=m.key AND v.folded=m.folded WHERE m.key=?1 ORDER BY m.folded",
    "SELECT 1 FROM fleet_managed WHERE key=?1 LIMIT 1",
    "SELECT DISTINCT key FROM fleet_managed",
    "SELECT scope, covered, name, type, data FROM fleet_managed WHERE key=?1 AND folded=?2",
    "INSERT INTO fleet_managed(key, folded, scope, sweep, covered, name, type, data, expected) "
    "VALUES(?1, ?2, ?3, (SELECT sweep FROM fleet_state WHERE id=1), ?4, ?5, ?6, ?7, ?8)",
    "UPDATE fleet_managed SET scope=?3, sweep=(SELECT sweep FROM fleet_state WHERE id=1), "
    "expected=?4 WHERE key=?1 AND folded=?2",
    "DELETE FROM fleet_managed WHERE key=?1 AND folded=?2",
    "SELECT key, folded FROM fleet_managed "
    "WHERE sweep<(SELECT sweep FROM fleet_state WHERE id=1) LIMIT 64",
    "SELECT revision FROM fleet_state WHERE id=1",
    "UPDATE fleet_state SET revision=?1 WHERE id=1",
    "SELECT source FROM fleet_source WHERE id=1",
    "INSERT OR REPLACE INTO fleet_source(id, source) VALUES(1, ?1)",
    "UPDATE fleet_state SET sweep=sweep+1 WHERE id=1",
    "SELECT m.key, m.folded, m.expected, v.type, v.data, v.name FROM fleet_managed m "
    "LEFT JOIN vals v ON v.key=m.key AND v.folded=m.folded "
    "WHERE (m.key, m.folded) > (?1, ?2) ORDER BY m.key, m.folded LIMIT 256",
    "SELECT parent, name FROM keys WHERE id=?1",
    "INSERT INTO pending(generation, changes) VALUES(?1, ?2)",
    "SELECT generation, changes FROM pending WHERE generation>?1 ORDER BY generation",
    "DELETE FROM pending",
    "PRAGMA schema_version",
};
static_assert(std::size(kSql) == static_cast<size_t>(Sql::kCount));

constexpr const char* kSchema =
    "PRAGMA auto_vacuum=INCREMENTAL;"
    "CREATE TABLE keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  parent INTEGER NOT NULL,"
    "  folded BLOB NOT NULL,"
    "  name BLOB NOT NULL,"
    "  UNIQUE(parent, folded));"
    "CREATE TABLE vals("
    "  key INTEGER NOT NULL,"
    "  folded BLOB NOT NULL,"
    "  name BLOB NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(key, folded)) WITHOUT ROWID;"
    "INSERT INTO keys(id, parent, folded, name) VALUES(1, 0, x'', x'');"
    "PRAGMA application_id=1297241688;";
// What the layout of 1.6.0 lacks: the generation of the state, raised by
// every commit and carried into each published snapshot.
constexpr const char* kGenerationSchema =
    "CREATE TABLE meta(id INTEGER PRIMARY KEY, generation INTEGER NOT NULL);"
    "INSERT INTO meta(id, generation) VALUES(1, 1);"
    "PRAGMA user_version=2;";
static_assert(kApplicationId == 1297241688);

// Runs a query of one integer, such as a pragma's answer.
int pragmaValue(sqlite3* db, const char* sql, int* value) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      *value = sqlite3_column_int(statement, 0);
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(statement);
  return rc;
}

}  // namespace

bool isAnotherProgramsDatabase(const std::string& file) {
  sqlite3* db = nullptr;
  bool foreign = false;
  int tables = 0;
  int application = 0;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) ==
          SQLITE_OK &&
      pragmaValue(db, "SELECT count(*) FROM sqlite_master", &tables) == SQLITE_OK &&
      pragmaValue(db, "PRAGMA application_id", &application) == SQLITE_OK) {
    foreign = (tables > 0 || application != 0) && application != kApplicationId;
  }
  sqlite3_close(db);
  return foreign;
}

bool FreePageQueries::prepare(sqlite3* db) {
  int mode = 0;
  if (pragmaValue(db, "PRAGMA auto_vacuum", &mode) != SQLITE_OK) return false;
  shrinkable = mode == kIncrementalVacuum;
  return sqlite3_prepare_v3(db, "PRAGMA freelist_count", -1, SQLITE_PREPARE_PERSISTENT, &freePages,
                            nullptr) == SQLITE_OK &&
         sqlite3_prepare_v3(db, "PRAGMA page_count", -1, SQLITE_PREPARE_PERSISTENT, &pages,
                            nullptr) == SQLITE_OK;
}

void FreePageQueries::finalize() {
  sqlite3_finalize(freePages);
  sqlite3_finalize(pages);
  freePages = pages = nullptr;
}

namespace {

int stepValue(sqlite3_stmt* statement, int* value) {
  int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) {
    *value = sqlite3_column_int(statement, 0);
    rc = SQLITE_OK;
  }
  sqlite3_reset(statement);
  return rc;
}

}  // namespace

int reclaimFreePages(sqlite3* db, const FreePageQueries* queries) {
  FreePageQueries own;
  if (queries == nullptr) {
    const bool prepared = own.prepare(db);
    queries = &own;
    if (!prepared) {
      own.finalize();
      return sqlite3_errcode(db) != SQLITE_OK ? sqlite3_errcode(db) : SQLITE_ERROR;
    }
  }
  int free = 0;
  int pages = 0;
  int rc = SQLITE_OK;
  if (queries->shrinkable) {
    rc = stepValue(queries->freePages, &free);
    if (rc == SQLITE_OK) rc = stepValue(queries->pages, &pages);
  }
  own.finalize();
  if (rc != SQLITE_OK || !queries->shrinkable) return rc;
  // A freed page is usually taken again by the next change: only a lot of
  // them, or a large share of the file, is worth moving pages for.
  if (free < kFreePagesWorthReclaiming && (free < 16 || free * 4 < pages)) return SQLITE_OK;
  return sqlite3_exec(db, "PRAGMA incremental_vacuum", nullptr, nullptr, nullptr);
}

int makeShrinkable(sqlite3* db, bool* rebuilt) {
  *rebuilt = false;
  int mode = 0;
  int rc = pragmaValue(db, "PRAGMA auto_vacuum", &mode);
  if (rc != SQLITE_OK || mode == kIncrementalVacuum) return rc;
  rc = sqlite3_exec(db, "PRAGMA auto_vacuum=INCREMENTAL; VACUUM;", nullptr, nullptr, nullptr);
  *rebuilt = rc == SQLITE_OK;
  return rc;
}

LONG errorFromSqlite(int rc, int systemErrno) {
  switch (rc & 0xFF) {
    case SQLITE_OK: case SQLITE_ROW: case SQLITE_DONE: return ERROR_SUCCESS;
    case SQLITE_BUSY: case SQLITE_LOCKED: case SQLITE_PROTOCOL: return ERROR_BUSY;
    case SQLITE_NOMEM: return ERROR_OUTOFMEMORY;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_READONLY: case SQLITE_PERM: case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_CORRUPT: case SQLITE_NOTADB: case SQLITE_ERROR: case SQLITE_SCHEMA:
    case SQLITE_FORMAT: case SQLITE_MISMATCH: case SQLITE_CONSTRAINT:
      return ERROR_BADDB;
    case SQLITE_TOOBIG: return ERROR_INVALID_PARAMETER;
    case SQLITE_CANTOPEN:
      switch (systemErrno) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case EACCES: case EPERM: case ELOOP: case EROFS: return ERROR_ACCESS_DENIED;
        case ENOMEM: return ERROR_OUTOFMEMORY;
        case EMFILE: case ENFILE: return ERROR_NO_SYSTEM_RESOURCES;
        default: return ERROR_REGISTRY_IO_FAILED;
      }
    case SQLITE_IOERR:
      if (rc == SQLITE_IOERR_NOMEM) return ERROR_OUTOFMEMORY;
      switch (systemErrno) {
        case ENOSPC: case EDQUOT: case EFBIG: return ERROR_DISK_FULL;
        case ENOMEM: return ERROR_OUTOFMEMORY;
        case EACCES: case EPERM: case EROFS: return ERROR_ACCESS_DENIED;
        default: return ERROR_REGISTRY_IO_FAILED;
      }
    default: return ERROR_REGISTRY_IO_FAILED;
  }
}

LONG Connection::openLive(const std::string& file, BusyHandler onBusy,
                          std::unique_ptr<Connection>* out) {
  return open(file, Kind::kLive, onBusy, out);
}

LONG Connection::openLegacy(const std::string& file, std::unique_ptr<Connection>* out) {
  return open(file, Kind::kLegacy, nullptr, out);
}

LONG Connection::openPublished(const std::string& file, std::unique_ptr<Connection>* out) {
  // immutable=1: SQLite takes no lock and looks for no log; the hive knows
  // when the file changed, and drops the pages it read (forgetPages).
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char c : file) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '/' || c == '.' || c == '-' || c == '_') {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[u >> 4];
      uri += kHex[u & 0xF];
    }
  }
  uri += "?immutable=1";
  return open(uri, Kind::kPublished, nullptr, out);
}

LONG Connection::open(const std::string& name, Kind kind, BusyHandler onBusy,
                      std::unique_ptr<Connection>* out) {
  // SQLite counts its memory under one lock that every thread's allocations
  // take; the hive never asks for the count. This only takes effect before
  // SQLite is first used in the process, and is harmless after.
  static const bool unused = (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0), true);
  (void)unused;
  // SQLite's first initialisation may fail for want of memory; it is tried
  // again at the next call.
  if (const int rc = sqlite3_initialize(); rc != SQLITE_OK) return errorFromSqlite(rc, 0);
  // Each connection serves one thread at a time, handed over by the hive's
  // pool, so SQLite's own per-connection mutex is not needed. The file may
  // not be a symbolic link.
  const bool writable = kind != Kind::kPublished;
  const int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY | SQLITE_OPEN_URI) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (db == nullptr) return ERROR_OUTOFMEMORY;
  std::unique_ptr<Connection> connection(new (std::nothrow) Connection(db, writable));
  if (!connection) {
    sqlite3_close(db);
    return ERROR_OUTOFMEMORY;
  }
  if (rc != SQLITE_OK) return errorFromSqlite(rc, sqlite3_system_errno(db));
  connection->onBusy_ = onBusy;
  if (onBusy != nullptr) sqlite3_busy_handler(db, onBusy, connection.get());
  const LONG status = connection->initialise(kind);
  if (status == ERROR_SUCCESS) *out = std::move(connection);
  return status;
}

LONG Connection::initialise(Kind kind) {
  // A hive is read by processes that trust nobody who might have written
  // it: no schema-driven code runs, and damaged pages are an error.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  int rc = sqlite3_exec(db_,
                        "PRAGMA cell_size_check=ON; PRAGMA mmap_size=0; PRAGMA cache_size=-4096;"
                        "PRAGMA synchronous=FULL;",
                        nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(rc);

  int layout = 0;
  if ((rc = pragmaValue(db_, "PRAGMA user_version", &layout)) != SQLITE_OK) return fail(rc);
  if (kind == Kind::kLive && layout == 0) {
    // Only a file with nothing in it is made a hive: another SQLite file
    // named as the hive is refused, and left as it is. Nothing in it means
    // no table and no mark of another program, not no pages: the log mode
    // is set outside any transaction, so a first writer killed before its
    // schema was committed leaves a file of a header alone, which would
    // otherwise be refused for good.
    int objects = 0;
    int marked = 0;
    if ((rc = pragmaValue(db_, "SELECT count(*) FROM sqlite_master", &objects)) != SQLITE_OK ||
        (rc = pragmaValue(db_, "PRAGMA application_id", &marked)) != SQLITE_OK) {
      return fail(rc);
    }
    if (objects != 0 || marked != 0) return ERROR_BADDB;
    rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = pragmaValue(db_, "PRAGMA user_version", &layout);
    // Another process may have made it in the meantime.
    if (rc == SQLITE_OK && layout == 0) rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK && layout == 0) {
      rc = sqlite3_exec(db_, kGenerationSchema, nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      const LONG status = fail(rc);
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return status;
    }
    layout = kLayoutVersion;
  }
  int application = 0;
  if ((rc = pragmaValue(db_, "PRAGMA application_id", &application)) != SQLITE_OK) {
    return fail(rc);
  }
  const int expected = kind == Kind::kLegacy ? kLegacyLayoutVersion : kLayoutVersion;
  if (layout != expected || application != kApplicationId) return ERROR_BADDB;

  if (kind == Kind::kPublished) {
    // Reads allocate little; the 120 KiB that SQLite sets aside for each
    // connection's small allocations would be most of what one costs.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 0, 0);
    rc = sqlite3_exec(db_, "PRAGMA cache_size=-1024;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(rc);
    return readGeneration(&generation);
  }
  if (kind == Kind::kLive) {
    // Nobody else reads the live store, so every checkpoint completes and
    // the log stays small. A commit is not synced here (the published
    // state is, before the write returns); NORMAL keeps the store whole
    // after a power loss, which may only cost it its last commits.
    rc = sqlite3_exec(db_,
                      "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=100;"
                      "PRAGMA journal_size_limit=1048576; PRAGMA synchronous=NORMAL;",
                      nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(rc);
  }
  return ERROR_SUCCESS;
}

LONG Connection::readGeneration(uint64_t* out) {
  sqlite3_stmt* s = statement(Sql::kGeneration);
  if (s == nullptr) return ERROR_BADDB;
  const int rc = sqlite3_step(s);
  const int64_t value = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
  sqlite3_reset(s);
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_BADDB : fail(rc);
  if (value <= 0) return ERROR_BADDB;
  *out = static_cast<uint64_t>(value);
  return ERROR_SUCCESS;
}

LONG Connection::schemaVersion(int* version) {
  sqlite3_stmt* s = statement(Sql::kSchemaVersion);
  if (s == nullptr) return ERROR_BADDB;
  const int rc = sqlite3_step(s);
  *version = sqlite3_column_int(s, 0);
  sqlite3_reset(s);
  return rc == SQLITE_ROW ? ERROR_SUCCESS : fail(rc);
}

LONG Connection::makePendingTable() {
  const int rc = sqlite3_exec(
      db_, "CREATE TABLE IF NOT EXISTS pending(generation INTEGER PRIMARY KEY, changes BLOB NOT NULL)",
      nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? ERROR_SUCCESS : fail(rc);
}

bool Connection::hasTable(const char* name) {
  return sqlite3_table_column_metadata(db_, "main", name, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr) == SQLITE_OK;
}

const FreePageQueries* Connection::freePageQueries() {
  if (freePageQueriesState_ == 0) {
    freePageQueriesState_ = freePageQueries_.prepare(db_) ? 1 : -1;
    if (freePageQueriesState_ < 0) freePageQueries_.finalize();
  }
  return freePageQueriesState_ > 0 ? &freePageQueries_ : nullptr;
}

Connection::~Connection() {
  freePageQueries_.finalize();
  for (sqlite3_stmt* statement : statements_) sqlite3_finalize(statement);
  sqlite3_close(db_);
}

sqlite3_stmt* Connection::statement(Sql which) {
  sqlite3_stmt*& statement = statements_[static_cast<size_t>(which)];
  if (statement == nullptr) {
    const int rc = sqlite3_prepare_v3(db_, kSql[static_cast<size_t>(which)], -1,
                                      SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (rc != SQLITE_OK) {
      fail(rc);
      sqlite3_finalize(statement);
      statement = nullptr;
      return nullptr;
    }
  } else {
    sqlite3_reset(statement);
  }
  return statement;
}

LONG Connection::run(Sql which) {
  sqlite3_stmt* s = statement(which);
  if (s == nullptr) return ERROR_BADDB;
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  return rc == SQLITE_DONE ? ERROR_SUCCESS : fail(rc);
}

void Connection::resetAll() {
  for (sqlite3_stmt* statement : statements_) {
    if (statement != nullptr) sqlite3_reset(statement);
  }
}

LONG Connection::fail(int rc) {
  const int primary = rc & 0xFF;
  if (primary != SQLITE_BUSY && primary != SQLITE_LOCKED) failed_ = true;
  return errorFromSqlite(rc, sqlite3_system_errno(db_));
}

}  // namespace hive
