// One SQLite connection to the hive and its prepared statements: to the
// owner's live store, or to one of the published databases.
//
// A live connection makes the schema when the file is new and empty, uses
// SQLite's own locking (only the owner's processes reach the file), and
// commits without a sync: the published state, synced before a write
// returns, is what makes a write durable (publisher.h). A published
// connection takes no lock and looks for no log, and reads with plain
// reads, never a mapping: the owner's writer changes the file in place, and
// a reader that was overtaken reads pages of two generations, which SQLite
// takes for a damaged file and the hive reads again (hive.cc); a mapping
// could fault instead.
#ifndef MORVIX_HOST_HIVE_CONNECTION_H_
#define MORVIX_HOST_HIVE_CONNECTION_H_

#include <sqlite3.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "registry_standin.h"

namespace hive {

// The statements the hive runs; each is prepared once per connection.
enum class Sql {
  kBeginRead,
  kBeginWrite,
  kCommit,
  kRollback,
  kKeyExists,
  kFindSubkey,
  kInsertKey,
  kSubkeyAt,
  kSubkeyAfter,
  kSubkeyFrom,
  kHasSubkey,
  kDeleteKeyRow,
  kDeleteKeyValues,
  kFindValue,
  kValueAt,
  kValueAfter,
  kValueFrom,
  kPutValue,
  kDeleteValue,
  kParentOf,
  kGeneration,
  kSetGeneration,
  // The values a fleet agent keeps (managed_values.h); these tables exist
  // only once an agent has written.
  kManagedScope,
  kManagedOfKey,
  kKeyHasManaged,
  kKeysWithManaged,
  kManagedRow,
  kInsertManaged,
  kUpdateManaged,
  kDeleteManaged,
  kUnseenManaged,
  kFleetState,
  kSetFleetRevision,
  kFleetSource,
  kSetFleetSource,
  kStartSweep,
  kManagedAfter,
  kKeyRow,
  // Commits that their writers handed on to the next writer to publish
  // (group commit, hive.cc): only in a live store, once one was handed on.
  kPutPending,
  kPendingAfter,
  kClearPending,
  // The file's own measures, for every commit.
  kSchemaVersion,
  kCount
};

// SQLite's result, with the system's errno behind an I/O failure, as the
// registry's error code.
LONG errorFromSqlite(int rc, int systemErrno);

// Removals give their space back: the live store and every snapshot keep
// SQLite's incremental auto-vacuum, and a commit that leaves many free
// pages (or a large share of the file free) moves pages to the front and
// truncates the file, inside its own transaction.
inline constexpr int kIncrementalVacuum = 2;  // PRAGMA auto_vacuum's answer
inline constexpr int kFreePagesWorthReclaiming = 256;

// The live store's table of commits handed on; never in a changeset.
inline constexpr const char* kPendingTable = "pending";

// Whether `file` is a whole SQLite database of another program, which the
// hive refuses and leaves as it is (a damaged file is not).
bool isAnotherProgramsDatabase(const std::string& file);

// What reclaimFreePages() asks of a database, each prepared once and kept
// by the caller where it can (a commit then compiles none of them): the
// free pages and the pages. Its auto-vacuum mode is asked once, when it is
// opened (only a VACUUM changes it).
struct FreePageQueries {
  sqlite3_stmt* freePages = nullptr;
  sqlite3_stmt* pages = nullptr;
  bool shrinkable = false;  // the database keeps incremental auto-vacuum
  // Prepares the queries on `db` and asks its mode; false when it could not.
  bool prepare(sqlite3* db);
  void finalize();
};

// Reclaims the free pages of `db` when there are enough of them; SQLITE_OK
// when there is nothing to do. `queries`, when given, are prepared on `db`.
int reclaimFreePages(sqlite3* db, const FreePageQueries* queries = nullptr);

// Switches a store made without auto-vacuum to it, rebuilding the file
// (VACUUM: no transaction may be open); `rebuilt` says whether it was.
int makeShrinkable(sqlite3* db, bool* rebuilt);

class Connection {
 public:
  // Called while SQLite waits for a lock; returns whether to try again.
  using BusyHandler = int (*)(void* connection, int attempts);

  // Opens the live store in `file`, making the schema in an empty file.
  static LONG openLive(const std::string& file, BusyHandler onBusy,
                       std::unique_ptr<Connection>* out);
  // Opens the published database in `file`. ERROR_FILE_NOT_FOUND when
  // there is none; ERROR_BADDB when it is not a hive's.
  static LONG openPublished(const std::string& file, std::unique_ptr<Connection>* out);
  // Opens a file of the older layout, to migrate it.
  static LONG openLegacy(const std::string& file, std::unique_ptr<Connection>* out);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool writable() const { return writable_; }
  sqlite3* handle() const { return db_; }

  // The statement, ready to bind; null when it could not be prepared (the
  // failure is recorded).
  sqlite3_stmt* statement(Sql which);
  // Runs a statement that returns no rows.
  LONG run(Sql which);
  // Resets every statement, so that the transaction can end.
  void resetAll();

  // Records SQLite's failure `rc` and returns it as the registry's error.
  LONG fail(int rc);
  // True once SQLite failed in a way that may have left this connection
  // unusable (as opposed to the registry's own answers, such as a missing
  // value); such a connection is closed rather than used again.
  bool failed() const { return failed_; }

  // The generation stored in the database.
  LONG readGeneration(uint64_t* generation);
  // What reclaimFreePages() asks, prepared on this connection; null when it
  // could not be.
  const FreePageQueries* freePageQueries();
  // After a VACUUM changed the mode: asked again at the next use.
  void forgetFreePageQueries() {
    freePageQueries_.finalize();
    freePageQueriesState_ = 0;
  }

  // SQLite's count of the schema's changes.
  LONG schemaVersion(int* version);
  // Makes the live store's table of commits handed on, in the open
  // transaction.
  LONG makePendingTable();
  // Whether the database has the table `name`; false too when its schema
  // cannot be read (any statement then fails on its own).
  bool hasTable(const char* name);

  // When the current transaction began to wait for locks, for the bound on
  // waiting; and the pool that lent it out.
  std::chrono::steady_clock::time_point waitStart = std::chrono::steady_clock::now();
  uint64_t poolGeneration = 0;
  // A published connection's slot and the generation its pages are of, and
  // when its file was last compared with the one named so.
  int slot = 0;
  uint64_t generation = 0;
  std::chrono::steady_clock::time_point checked;
  dev_t device = 0;
  ino_t inode = 0;

 private:
  enum class Kind { kLive, kPublished, kLegacy };
  Connection(sqlite3* db, bool writable) : db_(db), writable_(writable) {}
  static LONG open(const std::string& uri, Kind kind, BusyHandler onBusy,
                   std::unique_ptr<Connection>* out);
  LONG initialise(Kind kind);

  sqlite3* db_;
  bool writable_;
  bool failed_ = false;
  BusyHandler onBusy_ = nullptr;
  std::array<sqlite3_stmt*, static_cast<size_t>(Sql::kCount)> statements_{};
  FreePageQueries freePageQueries_;
  int freePageQueriesState_ = 0;  // 0 not prepared yet, 1 prepared, -1 could not be
};

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_CONNECTION_H_
