#include "store.h"

#include <cerrno>
#include <cstring>

namespace hive {
namespace {

constexpr char kSubkeyTag = 'K';
constexpr char kNodeTag = 'N';
constexpr char kValueTag = 'V';
constexpr std::string_view kNextKeyRecord = "Mnext-key";
constexpr KeyId kFirstFreeKey = kRootKey + 1;

// Names compare as lower case, which also fixes their order: "_x" and "["
// sort before "a", as the platform lists them.
char foldCase(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

void putBigEndian(unsigned char* out, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<unsigned char>(v);
}
void putLittleEndian(unsigned char* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i, v >>= 8) out[i] = static_cast<unsigned char>(v);
}
uint64_t getLittleEndian(const unsigned char* in, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

// A record key: tag, id and, for named records, the folded name.
class RecordKey {
 public:
  RecordKey(char tag, KeyId id) {
    bytes_[0] = static_cast<unsigned char>(tag);
    putBigEndian(bytes_ + 1, id);
    size_ = 9;
  }
  RecordKey(char tag, KeyId id, std::string_view name) : RecordKey(tag, id) {
    for (char c : name) bytes_[size_++] = static_cast<unsigned char>(foldCase(c));
  }
  MDB_val val() { return MDB_val{size_, bytes_}; }
  // True when `other` is a record of the same tag and id.
  bool owns(const MDB_val& other) const {
    return other.mv_size >= 9 && std::memcmp(other.mv_data, bytes_, 9) == 0;
  }

 private:
  unsigned char bytes_[9 + kMaxValueNameBytes];
  size_t size_;
};

std::string_view view(const MDB_val& v, size_t from = 0) {
  return {static_cast<const char*>(v.mv_data) + from, v.mv_size - from};
}
const unsigned char* bytes(const MDB_val& v) {
  return static_cast<const unsigned char*>(v.mv_data);
}

// A key's record, in the 'K' and the 'N' family alike: an id and a name.
struct IdAndName {
  KeyId id;
  std::string_view name;
};
bool decodeIdAndName(const MDB_val& v, IdAndName* out) {
  if (v.mv_size < 8) return false;
  *out = {getLittleEndian(bytes(v), 8), view(v, 8)};
  return true;
}

bool decodeValue(const MDB_val& v, StoredValue* out) {
  if (v.mv_size < 6) return false;
  const size_t nameSize = getLittleEndian(bytes(v) + 4, 2);
  if (v.mv_size < 6 + nameSize) return false;
  out->type = static_cast<DWORD>(getLittleEndian(bytes(v), 4));
  out->name = view(v, 6).substr(0, nameSize);
  out->data = view(v, 6 + nameSize);
  return true;
}

// Positions `cursor` on the index-th record owned by `prefix`.
int seekNth(MDB_cursor* cursor, RecordKey& prefix, DWORD index, MDB_val* key,
            MDB_val* data) {
  *key = prefix.val();
  int rc = mdb_cursor_get(cursor, key, data, MDB_SET_RANGE);
  for (DWORD i = 0; rc == 0 && prefix.owns(*key); ++i) {
    if (i == index) return 0;
    rc = mdb_cursor_get(cursor, key, data, MDB_NEXT);
  }
  return rc == 0 ? MDB_NOTFOUND : rc;
}

struct CursorCloser {
  MDB_cursor* cursor;
  ~CursorCloser() { if (cursor != nullptr) mdb_cursor_close(cursor); }
};

}  // namespace

LONG errorFromLmdb(int rc) {
  switch (rc) {
    case 0: return ERROR_SUCCESS;
    case MDB_NOTFOUND: return ERROR_FILE_NOT_FOUND;
    case EACCES: case EPERM: case EROFS: return ERROR_ACCESS_DENIED;
    case ENOSPC: case EFBIG: case EDQUOT: case MDB_MAP_FULL: return ERROR_DISK_FULL;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case MDB_READERS_FULL: case MDB_TXN_FULL: case MDB_TLS_FULL:
      return ERROR_NO_SYSTEM_RESOURCES;
    case MDB_CORRUPTED: case MDB_INVALID: case MDB_VERSION_MISMATCH:
    case MDB_PAGE_NOTFOUND: case MDB_BAD_DBI:
      return ERROR_BADDB;
    default: return ERROR_REGISTRY_IO_FAILED;
  }
}

LONG Store::fail(int rc) {
  lmdbError_ = rc;
  return errorFromLmdb(rc);
}

int Store::get(const MDB_val& key, MDB_val* data) {
  if (txn_ == nullptr) return MDB_NOTFOUND;
  MDB_val k = key;
  return mdb_get(txn_, main_, &k, data);
}

LONG Store::checkKey(KeyId key) {
  if (key == kRootKey) return ERROR_SUCCESS;
  MDB_val data;
  const int rc = get(RecordKey(kNodeTag, key).val(), &data);
  if (rc == MDB_NOTFOUND) return ERROR_KEY_DELETED;
  return rc == 0 ? ERROR_SUCCESS : fail(rc);
}

LONG Store::findSubkey(KeyId parent, std::string_view name, KeyId* found) {
  MDB_val data;
  const int rc = get(RecordKey(kSubkeyTag, parent, name).val(), &data);
  if (rc == MDB_NOTFOUND) return ERROR_FILE_NOT_FOUND;
  if (rc != 0) return fail(rc);
  IdAndName entry;
  if (!decodeIdAndName(data, &entry)) return fail(MDB_CORRUPTED);
  *found = entry.id;
  return ERROR_SUCCESS;
}

LONG Store::makeSubkey(KeyId parent, std::string_view name, KeyId* made,
                       bool* created) {
  LONG status = findSubkey(parent, name, made);
  if (status != ERROR_FILE_NOT_FOUND) return status;

  MDB_val counterKey{kNextKeyRecord.size(), const_cast<char*>(kNextKeyRecord.data())};
  MDB_val counter;
  KeyId id = kFirstFreeKey;
  int rc = get(counterKey, &counter);
  if (rc == 0 && counter.mv_size == 8) id = getLittleEndian(bytes(counter), 8);
  else if (rc != MDB_NOTFOUND) return fail(rc == 0 ? MDB_CORRUPTED : rc);

  unsigned char next[8];
  putLittleEndian(next, id + 1, 8);
  MDB_val nextVal{8, next};
  if ((rc = mdb_put(txn_, main_, &counterKey, &nextVal, 0)) != 0) return fail(rc);

  // The same layout serves the entry in the parent and the key's own record.
  unsigned char record[8 + kMaxKeyNameBytes];
  auto putRecord = [&](RecordKey key, KeyId field) {
    putLittleEndian(record, field, 8);
    std::memcpy(record + 8, name.data(), name.size());
    MDB_val k = key.val(), v{8 + name.size(), record};
    return mdb_put(txn_, main_, &k, &v, 0);
  };
  if ((rc = putRecord(RecordKey(kSubkeyTag, parent, name), id)) != 0) return fail(rc);
  if ((rc = putRecord(RecordKey(kNodeTag, id), parent)) != 0) return fail(rc);
  *made = id;
  *created = true;
  return ERROR_SUCCESS;
}

int Store::nthRecord(char tag, KeyId owner, DWORD index, MDB_val* data) {
  if (txn_ == nullptr) return MDB_NOTFOUND;
  MDB_cursor* cursor = nullptr;
  const int rc = mdb_cursor_open(txn_, main_, &cursor);
  CursorCloser closer{cursor};
  if (rc != 0) return rc;
  RecordKey prefix(tag, owner);
  MDB_val key;
  return seekNth(cursor, prefix, index, &key, data);
}

LONG Store::subkeyAt(KeyId parent, DWORD index, std::string_view* name) {
  MDB_val data;
  const int rc = nthRecord(kSubkeyTag, parent, index, &data);
  if (rc == MDB_NOTFOUND) return ERROR_NO_MORE_ITEMS;
  if (rc != 0) return fail(rc);
  IdAndName entry;
  if (!decodeIdAndName(data, &entry)) return fail(MDB_CORRUPTED);
  *name = entry.name;
  return ERROR_SUCCESS;
}

bool Store::hasSubkeys(KeyId key) {
  std::string_view ignored;
  return subkeyAt(key, 0, &ignored) != ERROR_NO_MORE_ITEMS;
}

LONG Store::deleteKey(KeyId key) {
  if (key == kRootKey || hasSubkeys(key)) return ERROR_ACCESS_DENIED;
  RecordKey nodeKey(kNodeTag, key);
  MDB_val node;
  int rc = get(nodeKey.val(), &node);
  if (rc == MDB_NOTFOUND) return ERROR_KEY_DELETED;
  if (rc != 0) return fail(rc);
  IdAndName parentAndName;
  if (!decodeIdAndName(node, &parentAndName)) return fail(MDB_CORRUPTED);

  RecordKey entry(kSubkeyTag, parentAndName.id, parentAndName.name);
  MDB_val entryKey = entry.val();
  if ((rc = mdb_del(txn_, main_, &entryKey, nullptr)) != 0) return fail(rc);
  MDB_val k = nodeKey.val();
  if ((rc = mdb_del(txn_, main_, &k, nullptr)) != 0) return fail(rc);

  MDB_cursor* cursor = nullptr;
  if ((rc = mdb_cursor_open(txn_, main_, &cursor)) != 0) return fail(rc);
  CursorCloser closer{cursor};
  RecordKey values(kValueTag, key);
  MDB_val vk, vd;
  // Seek afresh after each deletion: a cursor left at the end of a page by a
  // deletion does not step on to the next page by itself.
  for (vk = values.val(); (rc = mdb_cursor_get(cursor, &vk, &vd, MDB_SET_RANGE)) == 0 &&
                          values.owns(vk);
       vk = values.val()) {
    if ((rc = mdb_cursor_del(cursor, 0)) != 0) return fail(rc);
  }
  if (rc != 0 && rc != MDB_NOTFOUND) return fail(rc);
  return ERROR_SUCCESS;
}

LONG Store::findValue(KeyId key, std::string_view name, StoredValue* value) {
  MDB_val data;
  const int rc = get(RecordKey(kValueTag, key, name).val(), &data);
  if (rc == MDB_NOTFOUND) return ERROR_FILE_NOT_FOUND;
  if (rc != 0) return fail(rc);
  return decodeValue(data, value) ? ERROR_SUCCESS : fail(MDB_CORRUPTED);
}

LONG Store::valueAt(KeyId key, DWORD index, StoredValue* value) {
  MDB_val data;
  const int rc = nthRecord(kValueTag, key, index, &data);
  if (rc == MDB_NOTFOUND) return ERROR_NO_MORE_ITEMS;
  if (rc != 0) return fail(rc);
  return decodeValue(data, value) ? ERROR_SUCCESS : fail(MDB_CORRUPTED);
}

LONG Store::putValue(KeyId key, std::string_view name, DWORD type,
                     std::string_view data) {
  // A value keeps the case of the name it was first stored under.
  StoredValue existing;
  const LONG status = findValue(key, name, &existing);
  if (status == ERROR_SUCCESS) name = existing.name;
  else if (status != ERROR_FILE_NOT_FOUND) return status;

  // Copy the name first: it may point into the page that the put replaces.
  char keptName[kMaxValueNameBytes];
  if (!name.empty()) std::memcpy(keptName, name.data(), name.size());
  RecordKey recordKey(kValueTag, key, name);
  MDB_val k = recordKey.val();
  MDB_val v{6 + name.size() + data.size(), nullptr};
  const int rc = mdb_put(txn_, main_, &k, &v, MDB_RESERVE);
  if (rc != 0) return fail(rc);
  auto* out = static_cast<unsigned char*>(v.mv_data);
  putLittleEndian(out, type, 4);
  putLittleEndian(out + 4, name.size(), 2);
  if (!name.empty()) std::memcpy(out + 6, keptName, name.size());
  if (!data.empty()) std::memcpy(out + 6 + name.size(), data.data(), data.size());
  return ERROR_SUCCESS;
}

LONG Store::deleteValue(KeyId key, std::string_view name) {
  RecordKey record(kValueTag, key, name);
  MDB_val k = record.val();
  const int rc = mdb_del(txn_, main_, &k, nullptr);
  if (rc == MDB_NOTFOUND) return ERROR_FILE_NOT_FOUND;
  return rc == 0 ? ERROR_SUCCESS : fail(rc);
}

namespace {

// Calls `step(component)` for each non-empty component of `path`; stops at
// the first result other than ERROR_SUCCESS. A path may not begin with a
// separator; doubled and trailing ones are passed over.
template <class Step>
LONG forEachComponent(std::string_view path, Step step) {
  if (!path.empty() && path.front() == '\\') return ERROR_BAD_PATHNAME;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (component.size() > kMaxKeyNameBytes) return ERROR_INVALID_PARAMETER;
    if (!component.empty()) {
      const LONG status = step(component);
      if (status != ERROR_SUCCESS) return status;
    }
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

}  // namespace

LONG resolvePath(Store& store, KeyId base, std::string_view path, KeyId* found) {
  LONG status = store.checkKey(base);
  if (status != ERROR_SUCCESS) return status;
  KeyId at = base;
  status = forEachComponent(path, [&](std::string_view name) {
    return store.findSubkey(at, name, &at);
  });
  if (status == ERROR_SUCCESS) *found = at;
  return status;
}

LONG makePath(Store& store, KeyId base, std::string_view path, KeyId* found,
              bool* created) {
  LONG status = store.checkKey(base);
  if (status != ERROR_SUCCESS) return status;
  KeyId at = base;
  *created = false;
  status = forEachComponent(path, [&](std::string_view name) {
    return store.makeSubkey(at, name, &at, created);
  });
  if (status == ERROR_SUCCESS) *found = at;
  return status;
}

}  // namespace hive
