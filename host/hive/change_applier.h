// Applies commits' changesets to one published database with statements
// kept prepared from one commit to the next.
//
// SQLite's own sqlite3changeset_apply() compiles its statements at every
// call, which is most of what a small commit costs the writer, who applies
// every commit to the same two databases. This walks the changeset with
// SQLite's iterator and runs each change through a statement prepared once
// per table (and, for updates, per set of columns changed). Any change that
// does not meet the row it expects (an insert over an existing row, a
// delete or update of a row that is not there as the change saw it) is a
// conflict: the database does not hold the state the changes were made on,
// and the caller publishes whole instead.
#ifndef MORVIX_HOST_HIVE_CHANGE_APPLIER_H_
#define MORVIX_HOST_HIVE_CHANGE_APPLIER_H_

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "registry_standin.h"

namespace hive {

class ChangeApplier {
 public:
  explicit ChangeApplier(sqlite3* db) : db_(db) {}
  ~ChangeApplier() { finalizeAll(); }
  ChangeApplier(const ChangeApplier&) = delete;
  ChangeApplier& operator=(const ChangeApplier&) = delete;

  // ERROR_SUCCESS; ERROR_BADDB on a conflict; else the failure's error
  // (ERROR_OUTOFMEMORY when memory ran short, never a conflict).
  // What was applied before a failure stays (the caller no longer trusts
  // the database).
  LONG apply(const void* changeset, int size) noexcept;
 private:
  struct Table {
    std::vector<std::string> columns;  // quoted names, in order
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* remove = nullptr;
    std::map<uint64_t, sqlite3_stmt*> updates;  // by the columns changed
  };
  // The table `name` with `count` columns: ERROR_BADDB when it has not
  // that many (the database is not of the changes' schema).
  LONG table(const char* name, int count, Table** out);
  // Null when it could not be prepared: the error is SQLite's last.
  sqlite3_stmt* prepare(const std::string& sql);
  LONG failure() const;
  // `iterator` receives the changeset's iterator, for apply() to finalize
  // when memory runs short midway.
  LONG applyAll(const void* changeset, int size, sqlite3_changeset_iter** iterator);
  LONG applyOne(sqlite3_changeset_iter* iterator);
  void finalizeAll();

  sqlite3* db_;
  std::map<std::string, Table> tables_;
};

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_CHANGE_APPLIER_H_
