// The records of the hive and the operations on them inside one LMDB
// transaction.
//
// Everything lives in LMDB's main database, one record family per tag byte,
// so that a lookup never first has to open a named database:
//
//   'K' parent-id name'   -> child-id, Name       a key's entry in its parent
//   'N' id                -> parent-id, Name      a key itself
//   'V' id name'          -> type, |Name|, Name, data
//   'M' "next-key"        -> the next unused key id
//
// Ids are 8 bytes big-endian in record keys, so a key's subkeys and values
// sort together; name' is the name folded to upper case, which gives the
// case-insensitive order and uniqueness, while Name keeps the case it was
// created with. Ids are never reused: a handle to a deleted key can never
// come to name another one. The root key has id 1 and no 'N' record.
#ifndef MORVIX_HOST_HIVE_STORE_H_
#define MORVIX_HOST_HIVE_STORE_H_

#include <lmdb.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "registry_standin.h"

namespace hive {

using KeyId = uint64_t;

inline constexpr KeyId kRootKey = 1;
inline constexpr size_t kMaxKeyNameBytes = 255;
inline constexpr size_t kMaxValueNameBytes = 255;

struct StoredValue {
  DWORD type = REG_NONE;
  std::string_view name;  // as created; points into the snapshot
  std::string_view data;  // points into the snapshot
};

// Maps an LMDB or system error to the registry's error code.
LONG errorFromLmdb(int rc);

// The hive as one transaction sees it. A null transaction is the hive that
// does not exist yet: it holds the root key and nothing else.
class Store {
 public:
  explicit Store(MDB_txn* txn) : txn_(txn) {
    // Opening the unnamed main database only names it: no lookup, no I/O.
    if (txn_ != nullptr) mdb_dbi_open(txn_, nullptr, 0, &main_);
  }

  // ERROR_SUCCESS when `key` exists, ERROR_KEY_DELETED when it is gone.
  LONG checkKey(KeyId key);
  LONG findSubkey(KeyId parent, std::string_view name, KeyId* found);
  // Finds or creates the subkey; `created` tells which.
  LONG makeSubkey(KeyId parent, std::string_view name, KeyId* made,
                  bool* created);
  // The name of the index-th subkey in case-insensitive order; the view is
  // valid for the transaction's life.
  LONG subkeyAt(KeyId parent, DWORD index, std::string_view* name);
  // Deletes a key that has no subkeys, with its values.
  LONG deleteKey(KeyId key);

  LONG findValue(KeyId key, std::string_view name, StoredValue* value);
  LONG valueAt(KeyId key, DWORD index, StoredValue* value);
  LONG putValue(KeyId key, std::string_view name, DWORD type,
                std::string_view data);
  LONG deleteValue(KeyId key, std::string_view name);

  // The LMDB error behind the last failure, 0 when it was the registry's own
  // answer (a missing value, say); the transaction owner acts on MAP_FULL.
  int lmdbError() const { return lmdbError_; }

 private:
  LONG fail(int rc);
  int get(const MDB_val& key, MDB_val* data);
  // The index-th record of the family `tag` that belongs to `owner`.
  int nthRecord(char tag, KeyId owner, DWORD index, MDB_val* data);
  bool hasSubkeys(KeyId key);

  MDB_txn* txn_;
  MDB_dbi main_ = 0;
  int lmdbError_ = 0;
};

// Walks a subkey path from `base`: components are separated by backslashes;
// doubled and trailing separators are skipped, a leading one is refused
// (ERROR_BAD_PATHNAME).
LONG resolvePath(Store& store, KeyId base, std::string_view path,
                 KeyId* found);
// Like resolvePath, creating every missing key on the way.
LONG makePath(Store& store, KeyId base, std::string_view path, KeyId* found,
              bool* created);

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_STORE_H_
