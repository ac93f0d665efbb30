// Runs a changeset's inserts, updates and deletes through statements kept
// prepared per table.
#include "change_applier.h"

#include <new>

#include "connection.h"

namespace hive {
namespace {

// Doubles each double quote in the name and wraps the result in double quotes, e.g. a"b becomes
// "a""b", so any table or column name can stand in the SQL text as an identifier.
std::string quoted(const char* name) {
  std::string text = "\"";
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c == '"') text += '"';
    text += *c;
  }
  return text + '"';
}

// A changeset's value (old or new; null when the change has none), bound
// to `parameter`.
int bind(sqlite3_stmt* statement, int parameter, sqlite3_value* value) {
  return value != nullptr ? sqlite3_bind_value(statement, parameter, value)
                          : sqlite3_bind_null(statement, parameter);
}

}  // namespace

// Finalizing a null statement does nothing, so a table whose update entry was never prepared needs
// no check; clearing the map keeps finalized statements from being reused.
void ChangeApplier::finalizeAll() {
  for (auto& [name, table] : tables_) {
    sqlite3_finalize(table.insert);
    sqlite3_finalize(table.remove);
    for (auto& [columns, update] : table.updates) sqlite3_finalize(update);
  }
  tables_.clear();
}

sqlite3_stmt* ChangeApplier::prepare(const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  // Statements are kept for the applier's lifetime, hence the persistent hint; a failed prepare is
  // finalized and gives null.
  if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  return statement;
}

LONG ChangeApplier::failure() const {
  // When SQLite has recorded no error, SQLITE_ERROR is reported instead, so a failure never maps
  // to success.
  const int rc = sqlite3_errcode(db_);
  return errorFromSqlite(rc != SQLITE_OK ? rc : SQLITE_ERROR, sqlite3_system_errno(db_));
}

LONG ChangeApplier::table(const char* name, int count, Table** out) {
  auto found = tables_.find(name);
  if (found != tables_.end()) {
    *out = &found->second;
    // A cached table is still checked against the change's column count, as each changeset may
    // carry its own count.
    return static_cast<int>(found->second.columns.size()) == count ? ERROR_SUCCESS : ERROR_BADDB;
  }
  Table made;
  sqlite3_stmt* info = prepare("SELECT name FROM pragma_table_info(?1)");
  if (info == nullptr) return failure();
  sqlite3_bind_text(info, 1, name, -1, SQLITE_TRANSIENT);
  int rc;
  while ((rc = sqlite3_step(info)) == SQLITE_ROW) {
    made.columns.push_back(quoted(reinterpret_cast<const char*>(sqlite3_column_text(info, 0))));
  }
  sqlite3_finalize(info);
  if (rc != SQLITE_DONE) return errorFromSqlite(rc, sqlite3_system_errno(db_));
  // A missing table yields no columns and so fails the count too; the limit keeps each column's
  // bit within the 64-bit update mask.
  if (static_cast<int>(made.columns.size()) != count || count > 63) return ERROR_BADDB;
  std::string names;
  std::string values;
  std::string row;  // every column as the change saw it
  for (int i = 0; i < count; ++i) {
    const std::string parameter = "?" + std::to_string(i + 1);
    names += (i > 0 ? ", " : "") + made.columns[i];
    values += (i > 0 ? ", " : "") + parameter;
    // IS rather than = makes NULL values match, so a delete finds a row whose old values include
    // NULLs; for table t(a, b) this gives DELETE FROM "t" WHERE "a" IS ?1 AND "b" IS ?2.
    row += (i > 0 ? " AND " : "") + made.columns[i] + " IS " + parameter;
  }
  const std::string table = quoted(name);
  made.insert = prepare("INSERT INTO " + table + "(" + names + ") VALUES(" + values + ")");
  // The delete is prepared only after the insert succeeded, so failure() reports the first error.
  if (made.insert != nullptr) made.remove = prepare("DELETE FROM " + table + " WHERE " + row);
  if (made.insert == nullptr || made.remove == nullptr) {
    const LONG status = failure();
    sqlite3_finalize(made.insert);
    sqlite3_finalize(made.remove);
    return status;
  }
  *out = &tables_.emplace(name, std::move(made)).first->second;
  return ERROR_SUCCESS;
}

LONG ChangeApplier::applyOne(sqlite3_changeset_iter* iterator) {
  const char* name = nullptr;
  int count = 0;
  int op = 0;
  int indirect = 0;
  int rc = sqlite3changeset_op(iterator, &name, &count, &op, &indirect);
  if (rc != SQLITE_OK) return errorFromSqlite(rc, 0);
  Table* table = nullptr;
  if (const LONG status = this->table(name, count, &table); status != ERROR_SUCCESS) return status;
  sqlite3_stmt* statement = nullptr;
  if (op == SQLITE_INSERT || op == SQLITE_DELETE) {
    statement = op == SQLITE_INSERT ? table->insert : table->remove;
    // Binding stops at the first error; a delete binds every old value, so only an exactly
    // matching row goes.
    for (int i = 0; i < count && rc == SQLITE_OK; ++i) {
      sqlite3_value* value = nullptr;
      rc = op == SQLITE_INSERT ? sqlite3changeset_new(iterator, i, &value)
                               : sqlite3changeset_old(iterator, i, &value);
      if (rc == SQLITE_OK) rc = bind(statement, i + 1, value);
    }
  } else if (op == SQLITE_UPDATE) {
    unsigned char* primaryKey = nullptr;
    if ((rc = sqlite3changeset_pk(iterator, &primaryKey, nullptr)) != SQLITE_OK) {
      return errorFromSqlite(rc, 0);
    }
    // The row is found by its key and by the old values of what changed
    // (which must still be what the change saw): ?1..?n the old values,
    // ?n+1..?2n the new ones.
    uint64_t changed = 0;
    // With three columns, key column 0 and only column 1 changed, the mask is 0b010 and the
    // statement becomes SET "c1" = ?5 WHERE "c0" IS ?1 AND "c1" IS ?2.
    for (int i = 0; i < count; ++i) {
      sqlite3_value* value = nullptr;
      if (sqlite3changeset_new(iterator, i, &value) == SQLITE_OK && value != nullptr) {
        changed |= uint64_t{1} << i;
      }
    }
    // A new mask adds a null entry, filled below; if preparing fails it stays null and is prepared
    // again next time.
    sqlite3_stmt*& update = table->updates[changed];
    if (update == nullptr) {
      std::string set;
      std::string where;
      for (int i = 0; i < count; ++i) {
        const bool isChanged = (changed >> i & 1) != 0;
        if (isChanged) {
          set += (set.empty() ? "" : ", ") + table->columns[i] + " = ?" + std::to_string(count + i + 1);
        }
        if (isChanged || primaryKey[i] != 0) {
          where += (where.empty() ? "" : " AND ") + table->columns[i] + " IS ?" + std::to_string(i + 1);
        }
      }
      // An update with no new value has nothing to set and is taken as a conflict.
      if (set.empty() || where.empty()) return ERROR_BADDB;
      update = prepare("UPDATE " + quoted(name) + " SET " + set + " WHERE " + where);
      if (update == nullptr) return failure();
    }
    statement = update;
    // Binds exactly the parameters the cached text uses: old values of key and changed columns,
    // new values of changed ones.
    for (int i = 0; i < count && rc == SQLITE_OK; ++i) {
      if ((changed >> i & 1) == 0 && primaryKey[i] == 0) continue;
      sqlite3_value* value = nullptr;
      rc = sqlite3changeset_old(iterator, i, &value);
      if (rc == SQLITE_OK) rc = bind(statement, i + 1, value);
      if (rc == SQLITE_OK && (changed >> i & 1) != 0) {
        rc = sqlite3changeset_new(iterator, i, &value);
        if (rc == SQLITE_OK) rc = bind(statement, count + i + 1, value);
      }
    }
  } else {
    return ERROR_BADDB;
  }
  if (rc == SQLITE_OK) rc = sqlite3_step(statement);
  // Reset and cleared bindings leave the cached statement ready for the next change with nothing
  // of this one bound.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  // A statement that ran but touched no row, or more than one, means the database did not hold the
  // row as the change saw it.
  if (rc == SQLITE_DONE) return sqlite3_changes(db_) == 1 ? ERROR_SUCCESS : ERROR_BADDB;
  // An insert over a row that is there already.
  if ((rc & 0xFF) == SQLITE_CONSTRAINT) return ERROR_BADDB;
  return errorFromSqlite(rc, sqlite3_system_errno(db_));
}

LONG ChangeApplier::apply(const void* changeset, int size) noexcept {
  // An empty changeset succeeds without touching the database.
  if (size == 0) return ERROR_SUCCESS;
  sqlite3_changeset_iter* iterator = nullptr;
  try {
    return applyAll(changeset, size, &iterator);
  } catch (const std::bad_alloc&) {
    if (iterator != nullptr) sqlite3changeset_finalize(iterator);
    return ERROR_OUTOFMEMORY;
  }
}

LONG ChangeApplier::applyAll(const void* changeset, int size, sqlite3_changeset_iter** out) {
  sqlite3_changeset_iter*& iterator = *out;
  int rc = sqlite3changeset_start(&iterator, size, const_cast<void*>(changeset));
  if (rc != SQLITE_OK) return errorFromSqlite(rc, 0);
  LONG status = ERROR_SUCCESS;
  // The loop stops at the first failed change, so rc is only the iterator's last result when every
  // change applied.
  while (status == ERROR_SUCCESS && (rc = sqlite3changeset_next(iterator)) == SQLITE_ROW) {
    status = applyOne(iterator);
  }
  const int finished = sqlite3changeset_finalize(iterator);
  // Cleared so that apply() does not finalize the iterator a second time.
  iterator = nullptr;
  // A change's own error takes precedence over the iterator's.
  if (status != ERROR_SUCCESS) return status;
  if (rc != SQLITE_DONE) return errorFromSqlite(rc, 0);
  return finished == SQLITE_OK ? ERROR_SUCCESS : errorFromSqlite(finished, 0);
}

}  // namespace hive
