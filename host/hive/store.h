// The keys and values of the hive, as one SQLite transaction sees them.
//
//   keys(id, parent, folded, name)            id never reused (AUTOINCREMENT)
//   vals(key, folded, name, type, data)       keyed by (key, folded)
//   fleet_managed, fleet_state                see managed_values.h
//
// `folded` is the name folded as every registry name is compared, so that
// the unique indexes give case-insensitive uniqueness and the listing order,
// while `name` keeps the case the key or value was made with. The root is
// the row with id 1. Ids are never reused: a handle to a deleted key can
// never come to name another one, in this process or any other.
#ifndef MORVIX_HOST_HIVE_STORE_H_
#define MORVIX_HOST_HIVE_STORE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "registry_names.h"
#include "registry_standin.h"

namespace hive {

class Connection;

using KeyId = int64_t;

inline constexpr KeyId kRootKey = 1;
inline constexpr size_t kMaxKeyNameBytes = 255;
inline constexpr size_t kMaxValueNameBytes = 255;
// As on the platform: a key lies at most this many levels below its root.
inline constexpr unsigned kMaxKeyDepth = 512;

// A name folded as names compare (registry_names.h), without touching the
// heap; a name longer than any the hive keeps folds to nothing.
class FoldedName {
 public:
  explicit FoldedName(std::string_view name)
      : size_(name.size() <= kLongestName ? name.size() : 0) {
    for (size_t i = 0; i < size_; ++i) bytes_[i] = registry_names::foldChar(name[i]);
  }
  std::string_view view() const { return {bytes_, size_}; }

 private:
  static constexpr size_t kLongestName =
      kMaxValueNameBytes > kMaxKeyNameBytes ? kMaxValueNameBytes : kMaxKeyNameBytes;
  char bytes_[kLongestName];
  size_t size_;
};

struct StoredValue {
  DWORD type = REG_NONE;
  std::string_view name;  // as created; valid until the next call on the Store
  std::string_view data;  // likewise
};

// Where an enumeration stopped, so that asking for the next index resumes
// there instead of counting from the start; only while the store is the one
// the mark was made on (`version`), so that an index always counts the
// key's subkeys or values as they are now.
struct EnumerationMark {
  bool valid = false;
  uint64_t version = 0;
  uint64_t upperVersion = 0;  // over two layers: the version of the user's
  DWORD index = 0;
  size_t size = 0;
  char folded[kMaxValueNameBytes];  // the folded name of the entry at `index`
  std::string_view view() const { return {folded, size}; }
};

// What a commit changed, as the platform's notification filters name it:
// REG_NOTIFY_CHANGE_NAME on a key whose subkeys were added or removed,
// REG_NOTIFY_CHANGE_LAST_SET on a key whose values were set or removed.
struct ChangeEvent {
  KeyId key;
  unsigned kinds;
};

// Every method returns ERROR_SUCCESS or the registry's error code; SQLite's
// own failures are mapped by the connection. A null connection is the hive
// that does not exist yet: the root key and nothing else.
class Store {
 public:
  // `version` names the state the store shows: the same version, the same
  // keys and values. `generation` is the published generation it shows, 0
  // when it is not a published snapshot (nothing read from it is
  // remembered).
  Store(Connection* connection, uint64_t version, uint64_t generation)
      : connection_(connection), version_(version), generation_(generation) {}
  uint64_t generation() const { return generation_; }
  uint64_t version() const { return version_; }
  Connection* connection() const { return connection_; }

  // Values that a fleet agent keeps (managed_values.h) are refused to
  // every change but the agent's, which calls this first.
  void allowManagedChanges() { managedChangesAllowed_ = true; }

  // Where the changes made through this store are recorded; `overflow` is
  // set, and nothing more recorded, once there are too many to keep.
  void recordChanges(std::vector<ChangeEvent>* events, bool* overflow) {
    events_ = events;
    overflow_ = overflow;
  }

  // ERROR_SUCCESS when `key` exists, ERROR_KEY_DELETED when it is gone.
  LONG checkKey(KeyId key);
  LONG findSubkey(KeyId parent, std::string_view name, KeyId* found);
  // Finds or creates the subkey; `created` is set when it was made.
  LONG makeSubkey(KeyId parent, std::string_view name, KeyId* made, bool* created);
  // The name of the index-th subkey in case-insensitive order; valid until
  // the next call on the Store.
  LONG subkeyAt(KeyId parent, DWORD index, EnumerationMark* mark, std::string_view* name);
  // Deletes a key that has no subkeys, with its values.
  LONG deleteKey(KeyId key);
  // The key's parent; ERROR_KEY_DELETED when the key is gone.
  LONG parentOf(KeyId key, KeyId* parent);

  LONG findValue(KeyId key, std::string_view name, StoredValue* value);
  // The first subkey, or value, in case-insensitive order whose folded name
  // comes after `after` (from the very first when `first`), with its folded
  // name; valid until the next call on the Store. ERROR_NO_MORE_ITEMS past
  // the last. What an enumeration over two layers merges.
  LONG nextSubkey(KeyId parent, bool first, std::string_view after, std::string_view* name,
                  std::string_view* folded);
  LONG nextValue(KeyId key, bool first, std::string_view after, StoredValue* value,
                 std::string_view* folded);
  // Whether the fleet manages the value `name` of `key` (managed_values.h).
  LONG isManaged(KeyId key, std::string_view name, bool* managed);
  // Every key that holds a value the fleet manages.
  LONG keysWithManaged(std::vector<KeyId>* keys);
  LONG valueAt(KeyId key, DWORD index, EnumerationMark* mark, StoredValue* value);
  // ERROR_ACCESS_DENIED for a value the fleet manages, and (deleteKey) for
  // a key that holds one.
  LONG putValue(KeyId key, std::string_view name, DWORD type, std::string_view data);
  LONG deleteValue(KeyId key, std::string_view name);

 private:
  void changed(KeyId key, unsigned kinds);
  LONG refuseManaged(KeyId key, const FoldedName* folded);

  Connection* connection_;
  uint64_t version_;
  uint64_t generation_;
  std::vector<ChangeEvent>* events_ = nullptr;
  bool* overflow_ = nullptr;
  bool managedChangesAllowed_ = false;
};

// Walks a subkey path from `base`, whose depth below the root is
// `baseDepth`: components are separated by backslashes; doubled and
// trailing separators are skipped, a leading one is refused
// (ERROR_BAD_PATHNAME). `depth` receives the depth of the key found.
LONG resolvePath(Store& store, KeyId base, unsigned baseDepth, std::string_view path,
                 KeyId* found, unsigned* depth);
// Like resolvePath, creating every missing key on the way; a key deeper
// than kMaxKeyDepth is refused with ERROR_INVALID_PARAMETER.
LONG makePath(Store& store, KeyId base, unsigned baseDepth, std::string_view path,
              KeyId* found, unsigned* depth, bool* created);

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_STORE_H_
