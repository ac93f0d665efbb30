/*
 * Reads and changes a tree of keys and their values through the connection's prepared statements,
 * each run through a Step. Names are matched by their folded form, while the name as given is
 * stored alongside it. When there is no connection, the hive reads as empty: the root key is the
 * only key, and lookups find nothing. Every change that succeeds reports its key to `changed`,
 * which merges the reports into a bounded event list. Path walks at the end resolve or create one
 * name at a time, starting from a key that was checked first.
 */
#include "store.h"

#include <cstring>
#include <new>

#include "connection.h"
#include "registry_names.h"
#include "statement_step.h"

namespace hive {
namespace {

// The queries of one enumeration: the index-th row, the row after a mark,
// and the row at a mark.
struct Enumeration {
  // `at` takes an integer offset, while `after` and `from` take a folded name and return the row
  // past it or the row at it.
  Sql at, after, from;
  // The column that holds the folded name in each query's row: 1 for subkeys and 3 for values.
  int foldedColumn;
};
constexpr Enumeration kSubkeys{Sql::kSubkeyAt, Sql::kSubkeyAfter, Sql::kSubkeyFrom, 1};
constexpr Enumeration kValues{Sql::kValueAt, Sql::kValueAfter, Sql::kValueFrom, 3};

// The index-th row of an enumeration in folded order: found from the mark
// when it asks for the marked index again or for the next one, so that a
// loop over all rows costs one index lookup a row; counted from the start
// otherwise.
template <class Read>
LONG enumerate(Connection* connection, uint64_t version, const Enumeration& e, KeyId owner,
               DWORD index, EnumerationMark* mark, Read read) {
  // A mark is used only if it was taken at the current `version_`. Otherwise the row is counted
  // from the start.
  const bool marked = mark != nullptr && mark->valid && mark->version == version;
  const bool next = marked && index == mark->index + 1;
  const bool again = marked && index == mark->index;
  const bool resume = next || again;
  const int foldedColumn = e.foldedColumn;
  // Example: the mark holds index 4. Asking for 5 runs `after` with the mark's folded name, asking
  // for 4 runs `from`, and asking for 9 runs `at` with offset 9.
  Step step(connection, next ? e.after : again ? e.from : e.at);
  step.bind(1, owner);
  if (resume) {
    step.bind(2, mark->view());
  } else {
    step.bind(2, static_cast<int64_t>(index));
  }
  const int rc = step.run();
  if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW) return step.status();
  // The mark is refreshed after every row found, whether it was used or not, so the next index
  // continues from here.
  if (mark != nullptr) {
    const std::string_view folded = step.bytes(foldedColumn);
    // A folded name longer than the mark's buffer leaves the mark invalid. The next call then
    // counts from the start instead of resuming.
    mark->valid = folded.size() <= sizeof mark->folded;
    mark->version = version;
    mark->index = index;
    mark->size = mark->valid ? folded.size() : 0;
    // The name is copied because the statement's column views stop being valid the next time the
    // statement is used.
    if (mark->size > 0) std::memcpy(mark->folded, folded.data(), mark->size);
  }
  return read(step);
}

// The first row of an enumeration whose folded name comes after `after`
// (the very first when `first`), handed to `read`, with its folded name.
template <class Read>
LONG nextRow(Connection* connection, const Enumeration& e, KeyId owner, bool first,
             std::string_view after, std::string_view* folded, Read read) {
  // A null connection is an empty hive: there is no first row.
  if (connection == nullptr) return ERROR_NO_MORE_ITEMS;
  Step step(connection, first ? e.at : e.after);
  step.bind(1, owner);
  if (first) {
    // Offset 0 of the `at` query is the first row in folded order.
    step.bind(2, int64_t{0});
  } else {
    step.bind(2, after);
  }
  const int rc = step.run();
  if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW) return step.status();
  *folded = step.bytes(e.foldedColumn);
  // `name`, `value` and `folded` point into the statement's current row, so they share its
  // lifetime.
  read(step);
  return ERROR_SUCCESS;
}

}  // namespace

LONG Store::checkKey(KeyId key) {
  // The root key is taken to exist without a query, even when there is no connection.
  if (key == kRootKey) return ERROR_SUCCESS;
  if (connection_ == nullptr) return ERROR_KEY_DELETED;
  Step step(connection_, Sql::kKeyExists);
  const int rc = step.bind(1, key).run();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : step.status();
}

LONG Store::findSubkey(KeyId parent, std::string_view name, KeyId* found) {
  // An over-long name is refused before it is folded or looked up.
  if (name.size() > kMaxKeyNameBytes) return ERROR_INVALID_PARAMETER;
  if (connection_ == nullptr) return ERROR_FILE_NOT_FOUND;
  const FoldedName folded(name);
  Step step(connection_, Sql::kFindSubkey);
  const int rc = step.bind(1, parent).bind(2, folded.view()).run();
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return step.status();
  *found = step.integer(0);
  return ERROR_SUCCESS;
}

LONG Store::makeSubkey(KeyId parent, std::string_view name, KeyId* made, bool* created) {
  LONG status = findSubkey(parent, name, made);
  // Only a name that is not found goes on to an insert. An existing key is returned with
  // `*created` left unchanged, so across `makePath` the flag ends true if any level was made.
  if (status != ERROR_FILE_NOT_FOUND) return status;
  const FoldedName folded(name);
  Step step(connection_, Sql::kInsertKey);
  if (step.bind(1, parent).bind(2, folded.view()).bind(3, name).run() != SQLITE_DONE) {
    return step.status();
  }
  *made = sqlite3_last_insert_rowid(connection_->handle());
  *created = true;
  // The parent's list of subkeys changed.
  changed(parent, REG_NOTIFY_CHANGE_NAME);
  return ERROR_SUCCESS;
}

LONG Store::subkeyAt(KeyId parent, DWORD index, EnumerationMark* mark, std::string_view* name) {
  if (connection_ == nullptr) return ERROR_NO_MORE_ITEMS;
  return enumerate(connection_, version_, kSubkeys, parent, index, mark,
                   [&](const Step& step) {
                     *name = step.bytes(0);
                     return ERROR_SUCCESS;
                   });
}

LONG Store::nextSubkey(KeyId parent, bool first, std::string_view after, std::string_view* name,
                       std::string_view* folded) {
  return nextRow(connection_, kSubkeys, parent, first, after, folded, [&](const Step& step) {
    *name = step.bytes(0);
  });
}

LONG Store::nextValue(KeyId key, bool first, std::string_view after, StoredValue* value,
                      std::string_view* folded) {
  return nextRow(connection_, kValues, key, first, after, folded, [&](const Step& step) {
    *value = {static_cast<DWORD>(step.integer(0)), step.bytes(1), step.bytes(2)};
  });
}

LONG Store::isManaged(KeyId key, std::string_view name, bool* managed) {
  *managed = false;
  if (name.size() > kMaxValueNameBytes) return ERROR_SUCCESS;
  const FoldedName folded(name);
  // The allowance is cleared for the check and then restored, so the check always consults the
  // managed table, even for a caller that may change managed values.
  const bool allowed = managedChangesAllowed_;
  managedChangesAllowed_ = false;
  const LONG status = refuseManaged(key, &folded);
  managedChangesAllowed_ = allowed;
  *managed = status == ERROR_ACCESS_DENIED;
  return *managed ? ERROR_SUCCESS : status;
}

LONG Store::keysWithManaged(std::vector<KeyId>* keys) {
  keys->clear();
  // No table means that no key holds managed values.
  if (connection_ == nullptr || !connection_->hasTable("fleet_managed")) return ERROR_SUCCESS;
  Step step(connection_, Sql::kKeysWithManaged);
  int rc;
  while ((rc = step.run()) == SQLITE_ROW) keys->push_back(step.integer(0));
  return rc == SQLITE_DONE ? ERROR_SUCCESS : step.status();
}

LONG Store::refuseManaged(KeyId key, const FoldedName* folded) {
  // A hive that no agent ever wrote to has no table of managed values.
  if (managedChangesAllowed_ || connection_ == nullptr || !connection_->hasTable("fleet_managed")) {
    return ERROR_SUCCESS;
  }
  // With a folded name, the check covers that one value's scope. Without one, it asks whether the
  // key holds any managed value, which is the form `deleteKey` uses.
  Step step(connection_, folded != nullptr ? Sql::kManagedScope : Sql::kKeyHasManaged);
  step.bind(1, key);
  if (folded != nullptr) step.bind(2, folded->view());
  const int rc = step.run();
  if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
  return rc == SQLITE_DONE ? ERROR_SUCCESS : step.status();
}

LONG Store::deleteKey(KeyId key) {
  if (key == kRootKey) return ERROR_ACCESS_DENIED;
  if (const LONG status = refuseManaged(key, nullptr); status != ERROR_SUCCESS) return status;
  Step children(connection_, Sql::kHasSubkey);
  int rc = children.bind(1, key).run();
  // A key that still has subkeys is refused, so a delete never leaves children without their
  // parent.
  if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
  if (rc != SQLITE_DONE) return children.status();

  KeyId parent = 0;
  // The parent is read before the row goes, so that the change can still be reported against it.
  LONG status = parentOf(key, &parent);
  if (status != ERROR_SUCCESS) return status;
  Step row(connection_, Sql::kDeleteKeyRow);
  if (row.bind(1, key).run() != SQLITE_DONE) return row.status();
  if (row.changes() == 0) return ERROR_KEY_DELETED;
  Step values(connection_, Sql::kDeleteKeyValues);
  // The key's values are removed after its row, within the same call.
  if (values.bind(1, key).run() != SQLITE_DONE) return values.status();
  changed(parent, REG_NOTIFY_CHANGE_NAME);
  // What was remembered of the key itself is stale too.
  changed(key, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET);
  return ERROR_SUCCESS;
}

LONG Store::parentOf(KeyId key, KeyId* parent) {
  if (connection_ == nullptr) return ERROR_KEY_DELETED;
  Step step(connection_, Sql::kParentOf);
  const int rc = step.bind(1, key).run();
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return step.status();
  *parent = step.integer(0);
  return ERROR_SUCCESS;
}

void Store::changed(KeyId key, unsigned kinds) {
  if (events_ == nullptr || *overflow_) return;
  constexpr size_t kMostRecorded = 256;
  // Once 256 entries are held, any further call sets overflow, even for a key already in the list.
  // After that, nothing more is recorded.
  if (events_->size() >= kMostRecorded) {
    *overflow_ = true;
    return;
  }
  for (ChangeEvent& event : *events_) {
    if (event.key == key) {
      // Repeated reports for one key merge their kinds. For example, a put and then a delete on
      // the same key leave one entry with LAST_SET.
      event.kinds |= kinds;
      return;
    }
  }
  try {
    events_->push_back({key, kinds});
  } catch (const std::bad_alloc&) {
    *overflow_ = true;
  }
}

LONG Store::findValue(KeyId key, std::string_view name, StoredValue* value) {
  // An over-long name cannot have been stored, so it reads as not found.
  if (name.size() > kMaxValueNameBytes || connection_ == nullptr) return ERROR_FILE_NOT_FOUND;
  const FoldedName folded(name);
  Step step(connection_, Sql::kFindValue);
  const int rc = step.bind(1, key).bind(2, folded.view()).run();
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return step.status();
  *value = {static_cast<DWORD>(step.integer(0)), step.bytes(1), step.bytes(2)};
  return ERROR_SUCCESS;
}

LONG Store::valueAt(KeyId key, DWORD index, EnumerationMark* mark, StoredValue* value) {
  if (connection_ == nullptr) return ERROR_NO_MORE_ITEMS;
  return enumerate(connection_, version_, kValues, key, index, mark,
                   [&](const Step& step) {
                     *value = {static_cast<DWORD>(step.integer(0)), step.bytes(1), step.bytes(2)};
                     return ERROR_SUCCESS;
                   });
}

LONG Store::putValue(KeyId key, std::string_view name, DWORD type, std::string_view data) {
  if (name.size() > kMaxValueNameBytes) return ERROR_INVALID_PARAMETER;
  // An existing value keeps the case of the name it was first stored under.
  const FoldedName folded(name);
  if (const LONG status = refuseManaged(key, &folded); status != ERROR_SUCCESS) return status;
  // A set that would store what is there already changes nothing: no row
  // written, no change recorded, so that its commit publishes nothing and
  // wakes no waiter, as the platform's registry does.
  StoredValue stored;
  // The lookup folds `name` again and compares the type and the exact bytes.
  const LONG found = findValue(key, name, &stored);
  if (found == ERROR_SUCCESS && stored.type == type && stored.data == data) return ERROR_SUCCESS;
  // Only "not found" goes on to a write. Any other lookup failure is returned.
  if (found != ERROR_SUCCESS && found != ERROR_FILE_NOT_FOUND) return found;
  Step step(connection_, Sql::kPutValue);
  step.bind(1, key).bind(2, folded.view()).bind(3, name).bind(4, int64_t{type}).bind(5, data);
  if (step.run() != SQLITE_DONE) return step.status();
  changed(key, REG_NOTIFY_CHANGE_LAST_SET);
  return ERROR_SUCCESS;
}

LONG Store::deleteValue(KeyId key, std::string_view name) {
  // Unlike `putValue`, an over-long name here is simply not found rather than an invalid
  // parameter.
  if (name.size() > kMaxValueNameBytes) return ERROR_FILE_NOT_FOUND;
  const FoldedName folded(name);
  if (const LONG status = refuseManaged(key, &folded); status != ERROR_SUCCESS) return status;
  Step step(connection_, Sql::kDeleteValue);
  if (step.bind(1, key).bind(2, folded.view()).run() != SQLITE_DONE) return step.status();
  if (step.changes() == 0) return ERROR_FILE_NOT_FOUND;
  changed(key, REG_NOTIFY_CHANGE_LAST_SET);
  return ERROR_SUCCESS;
}

namespace {

// Calls `step(name)` for each name of a key path relative to an open key.
// The path may not begin with a separator; doubled and trailing ones are
// passed over.
template <class Visit>
LONG forEachKeyName(std::string_view path, Visit visit) {
  // A leading separator is refused here, so every path is relative to `base`.
  if (!path.empty() && path.front() == '\\') return ERROR_BAD_PATHNAME;
  return registry_names::forEachName(path, "\\", ERROR_SUCCESS, visit);
}

}  // namespace

LONG resolvePath(Store& store, KeyId base, unsigned baseDepth, std::string_view path,
                 KeyId* found, unsigned* depth) {
  // The base is checked first, so a deleted base fails even for an empty path. An empty path
  // resolves to `base` at `baseDepth`.
  LONG status = store.checkKey(base);
  if (status != ERROR_SUCCESS) return status;
  KeyId at = base;
  unsigned level = baseDepth;
  status = forEachKeyName(path, [&](std::string_view name) {
    // One level per name. Example: base depth 2 with the path "a\\b" gives depth 4.
    ++level;
    // `at` serves as both the parent to search and the output, so each name is looked up under the
    // one found before it.
    return store.findSubkey(at, name, &at);
  });
  if (status != ERROR_SUCCESS) return status;
  *found = at;
  *depth = level;
  return ERROR_SUCCESS;
}

LONG makePath(Store& store, KeyId base, unsigned baseDepth, std::string_view path, KeyId* found,
              unsigned* depth, bool* created) {
  LONG status = store.checkKey(base);
  if (status != ERROR_SUCCESS) return status;
  KeyId at = base;
  unsigned level = baseDepth;
  *created = false;
  status = forEachKeyName(path, [&](std::string_view name) {
    // The depth limit is checked before each insert, so the names before the one that is too deep
    // have already been made.
    if (++level > kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
    return store.makeSubkey(at, name, &at, created);
  });
  if (status != ERROR_SUCCESS) return status;
  *found = at;
  *depth = level;
  return ERROR_SUCCESS;
}

}  // namespace hive
