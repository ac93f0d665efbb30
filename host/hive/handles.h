// The process's table of open key handles.
//
// A handle is an index into this table, not a pointer, so that a handle that
// was never opened, or was closed already, is answered with
// ERROR_INVALID_HANDLE instead of touching freed memory. A few bits of a
// slot's reuse count go into the handle, so a stale handle rarely names a
// reused slot.
#ifndef MORVIX_HOST_HIVE_HANDLES_H_
#define MORVIX_HOST_HIVE_HANDLES_H_

#include <cstdint>
#include <mutex>
#include <vector>

#include "registry_standin.h"
#include "store.h"

namespace hive {

struct OpenKey {
  KeyId key;
  REGSAM access;
};

class HandleTable {
 public:
  static HandleTable& instance();

  LONG insert(OpenKey key, HKEY* handle);
  // HKEY_LOCAL_MACHINE is always open, on the root key, with every right.
  LONG lookup(HKEY handle, OpenKey* key);
  LONG remove(HKEY handle);

 private:
  struct Slot {
    OpenKey key{};
    uint32_t reuse = 0;
    bool used = false;
    size_t nextFree = 0;  // while unused: the next unused slot
  };
  static constexpr size_t kNoSlot = SIZE_MAX;
  HandleTable();
  bool decode(HKEY handle, size_t* index);

  std::mutex mutex_;
  std::vector<Slot> slots_;
  size_t freeHead_ = kNoSlot;
};

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_HANDLES_H_
