// One SQLite connection to the hive's database and its prepared statements.
//
// A connection opened for writing makes the schema when the file is new,
// keeps the write-ahead log in place when it closes (so that a process
// that may only read the hive can still open it), and commits with a sync.
// One opened for reading never asks for write access to any file.
#ifndef MORVIX_HOST_HIVE_CONNECTION_H_
#define MORVIX_HOST_HIVE_CONNECTION_H_

#include <sqlite3.h>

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
  kChildren,
  kValuesOf,
  kCount
};

// SQLite's result, with the system's errno behind an I/O failure, as the
// registry's error code.
LONG errorFromSqlite(int rc, int systemErrno);

class Connection {
 public:
  // Called while SQLite waits for a lock; returns whether to try again.
  using BusyHandler = int (*)(void* connection, int attempts);

  // Opens `file`. A writable connection creates and initialises the schema
  // of an empty file.
  static LONG open(const std::string& file, bool writable, BusyHandler onBusy,
                   std::unique_ptr<Connection>* out);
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

  // Copies the committed log into the database and empties the log, when
  // no reader still needs it; never waits.
  void truncateLog();

  // When the current transaction began to wait for locks, for the bound on
  // waiting; and the pool that lent it out.
  std::chrono::steady_clock::time_point waitStart = std::chrono::steady_clock::now();
  uint64_t poolGeneration = 0;

 private:
  Connection(sqlite3* db, bool writable) : db_(db), writable_(writable) {}
  LONG initialise();

  sqlite3* db_;
  bool writable_;
  bool failed_ = false;
  BusyHandler onBusy_ = nullptr;
  std::array<sqlite3_stmt*, static_cast<size_t>(Sql::kCount)> statements_{};
};

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_CONNECTION_H_
