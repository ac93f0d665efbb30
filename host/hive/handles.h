// The process's table of open key handles.
//
// A handle is an index into this table, not a pointer, so that a handle that
// was never opened, or was closed already, is answered with
// ERROR_INVALID_HANDLE instead of touching freed memory. A few bits of a
// slot's reuse count go into the handle, so a stale handle rarely names a
// reused slot. The table is split in shards, one per group of threads, so
// that threads opening and closing keys at once contend for no lock; any
// thread may use any handle.
#ifndef MORVIX_HOST_HIVE_HANDLES_H_
#define MORVIX_HOST_HIVE_HANDLES_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "registry_standin.h"
#include "store.h"
#include "thread_shard.h"

namespace hive {

struct OpenKey {
  OpenKey() = default;
  OpenKey(KeyId id, REGSAM rights, unsigned levels, uint64_t inTransaction)
      : key(id), access(rights), depth(levels), transaction(inTransaction) {}

  KeyId key = 0;
  REGSAM access = 0;
  unsigned depth = 0;        // levels below HKEY_LOCAL_MACHINE
  uint64_t transaction = 0;  // every call through the handle belongs to it
  // Opened through the user's layer over the machine's (layers.h): the key
  // is named by its path below HKEY_LOCAL_MACHINE (null for the root) and
  // looked up in each layer again once either has changed; `key` is
  // unused.
  bool layered = false;
  std::shared_ptr<const std::string> path;
  // Where it was in each layer (0: not there), and what was seen of the
  // layers then (layered_keys.cc).
  KeyId machineKey = 0;
  KeyId userKey = 0;
  uint64_t machineSeen = 0;
  uint64_t userSeen = 0;
};

enum class Listing { kSubkeys, kValues };

// A wait on a handle, told when the handle is closed: the platform ends a
// wait on a key whose handle another thread closes. Lives on the waiting
// thread's stack while registered (HandleTable::watchClose).
struct CloseWatch {
  std::atomic<bool> closed{false};
  CloseWatch* next = nullptr;
};

// True for HKEY_LOCAL_MACHINE, however the caller widened it.
bool isLocalMachine(HKEY handle);

// A transaction's handle: its id, shifted clear of the low bits that tell
// it from other handles; 0 for a handle that names no transaction.
inline constexpr uintptr_t kTransactionTag = 0x7;
inline HANDLE transactionHandle(uint64_t id) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(id << 4) | kTransactionTag);
}
inline uint64_t transactionId(HANDLE handle) {
  const auto bits = reinterpret_cast<uintptr_t>(handle);
  return (bits & 0xF) == kTransactionTag ? bits >> 4 : 0;
}

class HandleTable {
 public:
  static HandleTable& instance();

  LONG insert(OpenKey key, HKEY* handle);
  // HKEY_LOCAL_MACHINE is always open, on the root key, with every right.
  LONG lookup(HKEY handle, OpenKey* key);
  // Closes the handle; the waits on it are told, and the process's change
  // waiters woken to see it.
  LONG remove(HKEY handle);
  // Registers `watch` to be told when `handle` is closed; ERROR_INVALID_HANDLE
  // when it is closed already. Every registration is ended by forgetClose
  // before `watch` goes.
  LONG watchClose(HKEY handle, CloseWatch* watch);
  void forgetClose(HKEY handle, CloseWatch* watch);
  // Where the handle's last enumeration of `listing` stopped; a fresh mark
  // for HKEY_LOCAL_MACHINE, which keeps none.
  void mark(HKEY handle, Listing listing, EnumerationMark* mark);
  void setMark(HKEY handle, Listing listing, const EnumerationMark& mark);

 private:
  static constexpr size_t kNoSlot = SIZE_MAX;
  struct Slot {
    OpenKey key{};
    EnumerationMark marks[2];
    uint32_t reuse = 0;
    bool used = false;
    CloseWatch* closeWatches = nullptr;  // the waits on the open handle
    size_t nextFree = 0;  // while unused: the next unused slot
  };
  struct alignas(64) Shard {
    std::mutex mutex;
    std::vector<Slot> slots;
    size_t freeHead = kNoSlot;
  };
  struct Place {
    Shard* shard;
    size_t index;
  };

  HandleTable();
  // Where `handle` points, when it names an open slot; the caller holds the
  // shard's lock once this returns true.
  bool lockSlot(HKEY handle, std::unique_lock<std::mutex>& lock, Place* place);

  Shard shards_[kThreadShards];
};

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_HANDLES_H_
