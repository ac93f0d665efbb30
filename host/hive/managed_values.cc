#include "managed_values.h"

#include <utility>
#include <vector>

#include "connection.h"
#include "statement_step.h"

namespace hive {
namespace {

constexpr const char* kManagedTables =
    "CREATE TABLE IF NOT EXISTS fleet_state("
    "  id INTEGER PRIMARY KEY,"
    "  revision INTEGER NOT NULL,"
    "  sweep INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO fleet_state(id, revision, sweep) VALUES(1, 0, 0);"
    "CREATE TABLE IF NOT EXISTS fleet_source("
    "  id INTEGER PRIMARY KEY,"
    "  source BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS fleet_managed("
    "  key INTEGER NOT NULL,"
    "  folded BLOB NOT NULL,"
    "  scope TEXT NOT NULL,"
    "  sweep INTEGER NOT NULL,"
    "  covered INTEGER NOT NULL,"
    "  name BLOB NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  expected INTEGER NOT NULL,"
    "  PRIMARY KEY(key, folded)) WITHOUT ROWID;";

// What the agent put in place, as a fingerprint (64-bit FNV-1a of the type
// and the data): a value found otherwise was changed behind its back.
int64_t fingerprint(DWORD type, std::string_view data) {
  uint64_t hash = 14695981039346656037ull;
  auto add = [&](unsigned char byte) {
    hash ^= byte;
    hash *= 1099511628211ull;
  };
  for (int i = 0; i < 4; ++i) add(static_cast<unsigned char>(type >> (8 * i)));
  for (const char c : data) add(static_cast<unsigned char>(c));
  return static_cast<int64_t>(hash);
}

// The path below HKEY_LOCAL_MACHINE of the key `key`.
LONG keyPathOf(Connection* connection, KeyId key, std::string* path) {
  path->clear();
  for (unsigned depth = 0; key != kRootKey; ++depth) {
    if (depth > kMaxKeyDepth) return ERROR_BADDB;  // a loop in a damaged file
    Step step(connection, Sql::kKeyRow);
    const int rc = step.bind(1, key).run();
    if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
    if (rc != SQLITE_ROW) return step.status();
    const std::string_view name = step.bytes(1);
    path->insert(0, path->empty() ? std::string(name) : std::string(name) + "\\");
    key = step.integer(0);
  }
  return ERROR_SUCCESS;
}

// Runs a statement that returns no rows.
LONG runAll(Step& step) { return step.run() == SQLITE_DONE ? ERROR_SUCCESS : step.status(); }

}  // namespace

LONG ManagedValues::prepare() {
  Connection* connection = store_.connection();
  if (connection == nullptr) return ERROR_ACCESS_DENIED;
  if (connection->hasTable("fleet_managed") && connection->hasTable("fleet_state") &&
      connection->hasTable("fleet_source")) {
    return ERROR_SUCCESS;
  }
  const int rc = sqlite3_exec(connection->handle(), kManagedTables, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? ERROR_SUCCESS : connection->fail(rc);
}

LONG ManagedValues::set(std::string_view keyPath, std::string_view name, std::string_view scope,
                        DWORD type, std::string_view data) {
  if (name.size() > kMaxValueNameBytes) return ERROR_INVALID_PARAMETER;
  KeyId key = 0;
  unsigned depth = 0;
  bool created = false;
  LONG status = makePath(store_, kRootKey, 0, keyPath, &key, &depth, &created);
  if (status != ERROR_SUCCESS) return status;
  Connection* connection = store_.connection();
  const FoldedName folded(name);
  const int64_t expected = fingerprint(type, data);
  Step managed(connection, Sql::kManagedScope);
  const int rc = managed.bind(1, key).bind(2, folded.view()).run();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return managed.status();
  // The value in place: the local one that a newly managed value covers,
  // and what tells whether the new one must be written. Its views last
  // until the next lookup, so what outlives the statements below is copied.
  StoredValue current;
  status = store_.findValue(key, name, &current);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return status;
  const bool present = status == ERROR_SUCCESS;
  const bool unchanged = present && current.type == type && current.data == data;
  if (rc == SQLITE_ROW) {
    Step update(connection, Sql::kUpdateManaged);
    update.bind(1, key).bind(2, folded.view()).bind(3, scope).bind(4, expected);
    if ((status = runAll(update)) != ERROR_SUCCESS) return status;
  } else {
    // Newly managed: the local value it covers is kept.
    const std::string localName(present ? current.name : name);
    const std::string localData(present ? current.data : std::string_view());
    Step insert(connection, Sql::kInsertManaged);
    insert.bind(1, key).bind(2, folded.view()).bind(3, scope).bind(4, int64_t{present});
    insert.bind(5, localName).bind(6, int64_t{present ? current.type : REG_NONE});
    insert.bind(7, localData).bind(8, expected);
    if ((status = runAll(insert)) != ERROR_SUCCESS) return status;
  }
  return unchanged ? ERROR_SUCCESS : store_.putValue(key, name, type, data);
}

LONG ManagedValues::release(std::string_view keyPath, std::string_view name) {
  if (name.size() > kMaxValueNameBytes) return ERROR_SUCCESS;  // never managed
  KeyId key = 0;
  unsigned depth = 0;
  const LONG status = resolvePath(store_, kRootKey, 0, keyPath, &key, &depth);
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (status != ERROR_SUCCESS) return status;
  return releaseRow(key, FoldedName(name).view());
}

LONG ManagedValues::releaseRow(KeyId key, std::string_view folded) {
  Connection* connection = store_.connection();
  Step row(connection, Sql::kManagedRow);
  const int rc = row.bind(1, key).bind(2, folded).run();
  if (rc == SQLITE_DONE) return ERROR_SUCCESS;
  if (rc != SQLITE_ROW) return row.status();
  const bool covered = row.integer(1) != 0;
  const std::string name(row.bytes(2));
  const auto type = static_cast<DWORD>(row.integer(3));
  const std::string data(row.bytes(4));
  Step forget(connection, Sql::kDeleteManaged);
  LONG status = runAll(forget.bind(1, key).bind(2, folded));
  if (status != ERROR_SUCCESS) return status;
  if (covered) return store_.putValue(key, name, type, data);
  // Folding a folded name changes nothing: it names the same value.
  status = store_.deleteValue(key, folded);
  return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

LONG ManagedValues::startSweep() {
  Step step(store_.connection(), Sql::kStartSweep);
  return runAll(step);
}

LONG ManagedValues::endSweep() {
  // A few at a time: the rows found are gone once released.
  for (;;) {
    std::vector<std::pair<KeyId, std::string>> unseen;
    {
      Step step(store_.connection(), Sql::kUnseenManaged);
      int rc;
      while ((rc = step.run()) == SQLITE_ROW) unseen.emplace_back(step.integer(0), step.bytes(1));
      if (rc != SQLITE_DONE) return step.status();
    }
    if (unseen.empty()) return ERROR_SUCCESS;
    for (const auto& [key, folded] : unseen) {
      if (const LONG status = releaseRow(key, folded); status != ERROR_SUCCESS) return status;
    }
  }
}

LONG ManagedValues::setRevision(uint64_t revision) {
  Step step(store_.connection(), Sql::kSetFleetRevision);
  return runAll(step.bind(1, static_cast<int64_t>(revision)));
}

LONG ManagedValues::setSource(std::string_view source) {
  Step step(store_.connection(), Sql::kSetFleetSource);
  return runAll(step.bind(1, source));
}

LONG managedScope(Store& store, std::string_view keyPath, std::string_view name,
                  std::string* scope) {
  Connection* connection = store.connection();
  if (connection == nullptr || !connection->hasTable("fleet_managed")) {
    return ERROR_FILE_NOT_FOUND;
  }
  if (name.size() > kMaxValueNameBytes) return ERROR_FILE_NOT_FOUND;
  KeyId key = 0;
  unsigned depth = 0;
  const LONG status = resolvePath(store, kRootKey, 0, keyPath, &key, &depth);
  if (status != ERROR_SUCCESS) return status;
  const FoldedName folded(name);
  Step step(connection, Sql::kManagedScope);
  const int rc = step.bind(1, key).bind(2, folded.view()).run();
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return step.status();
  scope->assign(step.bytes(0));
  return ERROR_SUCCESS;
}

LONG managedScopesOfKey(Store& store, std::string_view keyPath,
                        std::vector<std::pair<std::string, std::string>>* scopes) {
  scopes->clear();
  Connection* connection = store.connection();
  if (connection == nullptr || !connection->hasTable("fleet_managed")) return ERROR_SUCCESS;
  KeyId key = 0;
  unsigned depth = 0;
  const LONG status = resolvePath(store, kRootKey, 0, keyPath, &key, &depth);
  if (status != ERROR_SUCCESS) return status;
  // One statement for the key, not one for each of its values: a listing
  // of a key of thousands asks once.
  Step step(connection, Sql::kManagedOfKey);
  step.bind(1, key);
  int rc = SQLITE_DONE;
  while ((rc = step.run()) == SQLITE_ROW) {
    scopes->emplace_back(std::string(step.bytes(0)), std::string(step.bytes(1)));
  }
  return rc == SQLITE_DONE ? ERROR_SUCCESS : step.status();
}

LONG findDrift(Store& store, size_t* count, std::string* first) {
  *count = 0;
  first->clear();
  Connection* connection = store.connection();
  if (connection == nullptr || !connection->hasTable("fleet_managed")) return ERROR_SUCCESS;
  // A page at a time, each after the last row of the one before.
  KeyId afterKey = 0;
  std::string afterFolded;
  KeyId firstKey = 0;
  std::string firstName;
  for (size_t rows = 1; rows > 0;) {
    rows = 0;
    const KeyId fromKey = afterKey;
    const std::string fromFolded = afterFolded;  // bound: stays put while stepping
    Step step(connection, Sql::kManagedAfter);
    step.bind(1, fromKey).bind(2, fromFolded);
    int rc;
    while ((rc = step.run()) == SQLITE_ROW) {
      ++rows;
      afterKey = step.integer(0);
      afterFolded.assign(step.bytes(1));
      const bool drifted = step.isNull(3) || fingerprint(static_cast<DWORD>(step.integer(3)),
                                                         step.bytes(4)) != step.integer(2);
      if (drifted && (*count)++ == 0) {
        firstKey = afterKey;
        firstName.assign(step.isNull(5) ? step.bytes(1) : step.bytes(5));
      }
    }
    if (rc != SQLITE_DONE) return step.status();
  }
  // Every managed value went through the page cache: it is given back, so
  // that a search now and then leaves the process no bigger.
  sqlite3_db_release_memory(connection->handle());
  if (*count == 0) return ERROR_SUCCESS;
  std::string path;
  const LONG status = keyPathOf(connection, firstKey, &path);
  if (status != ERROR_SUCCESS) return status;
  *first = path + ": " + (firstName.empty() ? std::string("(default)") : firstName);
  return ERROR_SUCCESS;
}

LONG fleetRevision(Store& store, uint64_t* revision) {
  *revision = 0;
  Connection* connection = store.connection();
  if (connection == nullptr || !connection->hasTable("fleet_state")) return ERROR_SUCCESS;
  Step step(connection, Sql::kFleetState);
  const int rc = step.run();
  if (rc == SQLITE_DONE) return ERROR_SUCCESS;
  if (rc != SQLITE_ROW) return step.status();
  // A revision written by something else than the agent's calls.
  if (!step.isInteger(0) || step.integer(0) < 0) return ERROR_BADDB;
  *revision = static_cast<uint64_t>(step.integer(0));
  return ERROR_SUCCESS;
}

LONG fleetSource(Store& store, std::string* source) {
  source->clear();
  Connection* connection = store.connection();
  // A hive kept by an agent of an earlier version has no record of it.
  if (connection == nullptr || !connection->hasTable("fleet_source")) return ERROR_SUCCESS;
  Step step(connection, Sql::kFleetSource);
  const int rc = step.run();
  if (rc == SQLITE_DONE) return ERROR_SUCCESS;
  if (rc != SQLITE_ROW) return step.status();
  source->assign(step.bytes(0));
  return ERROR_SUCCESS;
}

}  // namespace hive
