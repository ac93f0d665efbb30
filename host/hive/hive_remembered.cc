// What a process asks of the hive again and again, answered from what it
// remembers (recent_cache.h) while no commit has changed it, and from the
// published state otherwise. The registry calls ask; they never see what
// is remembered, nor when it is forgotten.
#include <cstring>
#include <memory>
#include <new>

#include "hive.h"

namespace hive {

LONG Hive::resolveKey(KeyId base, unsigned baseDepth, std::string_view path, KeyId* found,
                      unsigned* depth) {
  settle();
  ResolvedKey resolved;
  if (paths_.find(base, path, [&](const void* answer, size_t) {
        std::memcpy(&resolved, answer, sizeof resolved);
      })) {
    // A key that was not there is remembered too, as key 0: a user's layer
    // over the machine's hive is asked for every key the machine holds.
    if (resolved.key == 0) return ERROR_FILE_NOT_FOUND;
    *found = resolved.key;
    *depth = resolved.depth;
    return ERROR_SUCCESS;
  }
  uint64_t generation = 0;
  auto resolve = [&](Store& store) {
    generation = store.generation();
    return resolvePath(store, base, baseDepth, path, found, depth);
  };
  const LONG status = read(resolve);
  // Keys coming or going forget every path (settle), so a path remembered
  // as missing is found once its key is made.
  if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) {
    resolved = status == ERROR_SUCCESS ? ResolvedKey{*found, *depth} : ResolvedKey{0, 0};
    paths_.remember(generation, base, path, &resolved, sizeof resolved);
  }
  return status;
}

LONG Hive::queryValue(KeyId key, std::string_view name, ValueReport report) {
  // Remembered by the folded name, as the hive finds values: the type, then
  // the data.
  const bool rememberable = name.size() <= kMaxValueNameBytes;
  const FoldedName folded(rememberable ? name : std::string_view());
  if (rememberable) {
    settle();
    LONG reported = ERROR_SUCCESS;
    if (values_.find(key, folded.view(), [&](const void* answer, size_t size) {
          StoredValue value;
          std::memcpy(&value.type, answer, sizeof(DWORD));
          value.data = std::string_view(static_cast<const char*>(answer) + sizeof(DWORD),
                                        size - sizeof(DWORD));
          reported = report(value);
        })) {
      return reported;
    }
  }
  // What is remembered is taken only from a read that was not overtaken
  // by a writer: a body may run more than once (published_readers.h).
  // Kept on the heap: the longest remembered value is 4 KiB.
  struct Found {
    uint64_t generation = 0;
    size_t size = 0;
    unsigned char bytes[sizeof(DWORD) + kLongestRememberedData];
  };
  std::unique_ptr<Found> found;
  auto query = [&](Store& store) {
    StoredValue value;
    LONG status = store.findValue(key, name, &value);
    if (found) found->size = 0;
    if (status == ERROR_SUCCESS && rememberable && value.data.size() <= kLongestRememberedData &&
        store.generation() != 0) {
      if (!found) found.reset(new (std::nothrow) Found);
      if (found) {
        found->generation = store.generation();
        std::memcpy(found->bytes, &value.type, sizeof(DWORD));
        if (!value.data.empty()) {
          std::memcpy(found->bytes + sizeof(DWORD), value.data.data(), value.data.size());
        }
        found->size = sizeof(DWORD) + value.data.size();
      }
    }
    // A value found proves its key is there: values go with their key.
    if (status == ERROR_FILE_NOT_FOUND && (status = store.checkKey(key)) == ERROR_SUCCESS) {
      return ERROR_FILE_NOT_FOUND;
    }
    return status != ERROR_SUCCESS ? status : report(value);
  };
  const LONG status = read(query);
  if (found && found->size != 0 && status != ERROR_BUSY) {
    values_.remember(found->generation, key, folded.view(), found->bytes, found->size);
  }
  return status;
}

}  // namespace hive
