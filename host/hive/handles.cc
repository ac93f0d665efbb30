#include "handles.h"

#include <pthread.h>

#include <new>

#include "change_watch.h"
#include "layers.h"

namespace hive {
namespace {

// Handle layout: bits 0-1 clear, as the platform's handles are; bits 2-5 the
// shard; bits 6-25 the slot index plus one; bits 26-31 the slot's reuse
// count.
static_assert(kThreadShards == 16);
constexpr size_t kMaxSlotsPerShard = (size_t{1} << 20) - 1;
constexpr uint32_t kReuseMask = 0x3F;

HKEY encode(size_t shard, size_t index, uint32_t reuse) {
  const uintptr_t bits = (uintptr_t(shard) << 2) | (uintptr_t(index + 1) << 6) |
                         (uintptr_t(reuse & kReuseMask) << 26);
  return reinterpret_cast<HKEY>(bits);
}

}  // namespace

bool isLocalMachine(HKEY handle) {
  // A 64-bit caller may widen the predefined handle's 32 bits with or
  // without its sign.
  const auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
  return (bits & 0xFFFFFFFFu) == 0x80000002u &&
         ((bits >> 32) == 0 || (bits >> 32) == 0xFFFFFFFFu);
}

HandleTable& HandleTable::instance() {
  static HandleTable* const table = new HandleTable();  // never destroyed
  return *table;
}

HandleTable::HandleTable() {
  // A fork taken while another thread holds a shard would leave the child's
  // copy locked for ever.
  pthread_atfork(
      [] {
        for (Shard& shard : instance().shards_) shard.mutex.lock();
      },
      [] {
        for (Shard& shard : instance().shards_) shard.mutex.unlock();
      },
      [] {
        // The child has none of the parent's waiting threads: their
        // registrations name stacks that are not its own.
        for (Shard& shard : instance().shards_) {
          for (Slot& slot : shard.slots) slot.closeWatches = nullptr;
          shard.mutex.unlock();
        }
      });
}

bool HandleTable::lockSlot(HKEY handle, std::unique_lock<std::mutex>& lock, Place* place) {
  const auto bits = reinterpret_cast<uintptr_t>(handle);
  if ((bits & 3) != 0 || bits > 0xFFFFFFFFu) return false;
  Shard& shard = shards_[(bits >> 2) & (kThreadShards - 1)];
  const size_t position = (bits >> 6) & kMaxSlotsPerShard;
  lock = std::unique_lock<std::mutex>(shard.mutex);
  if (position == 0 || position > shard.slots.size()) return false;
  const Slot& slot = shard.slots[position - 1];
  if (!slot.used || ((bits >> 26) & kReuseMask) != (slot.reuse & kReuseMask)) return false;
  *place = {&shard, position - 1};
  return true;
}

LONG HandleTable::insert(OpenKey key, HKEY* handle) {
  const size_t shardIndex = threadShard();
  Shard& shard = shards_[shardIndex];
  std::lock_guard<std::mutex> lock(shard.mutex);
  size_t index = shard.freeHead;
  if (index != kNoSlot) {
    shard.freeHead = shard.slots[index].nextFree;
  } else {
    if (shard.slots.size() >= kMaxSlotsPerShard) return ERROR_NOT_ENOUGH_MEMORY;
    try {
      shard.slots.emplace_back();
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    index = shard.slots.size() - 1;
  }
  Slot& slot = shard.slots[index];
  slot.key = key;
  slot.marks[0].valid = slot.marks[1].valid = false;
  slot.used = true;
  *handle = encode(shardIndex, index, slot.reuse);
  return ERROR_SUCCESS;
}

LONG HandleTable::lookup(HKEY handle, OpenKey* key) {
  if (isLocalMachine(handle)) {
    *key = OpenKey{kRootKey, KEY_ALL_ACCESS, 0, 0};
    key->layered = Layers::layered();
    return ERROR_SUCCESS;
  }
  std::unique_lock<std::mutex> lock;
  Place place;
  if (!lockSlot(handle, lock, &place)) return ERROR_INVALID_HANDLE;
  *key = place.shard->slots[place.index].key;
  return ERROR_SUCCESS;
}

LONG HandleTable::remove(HKEY handle) {
  if (isLocalMachine(handle)) return ERROR_SUCCESS;
  std::unique_lock<std::mutex> lock;
  Place place;
  if (!lockSlot(handle, lock, &place)) return ERROR_INVALID_HANDLE;
  Slot& slot = place.shard->slots[place.index];
  slot.used = false;
  slot.key.path.reset();
  ++slot.reuse;
  slot.nextFree = place.shard->freeHead;
  place.shard->freeHead = place.index;
  const bool waited = slot.closeWatches != nullptr;
  for (CloseWatch* watch = slot.closeWatches; watch != nullptr;) {
    // Read before the flag is set: once it is, the waiter may return and
    // its registration go.
    CloseWatch* const next = watch->next;
    watch->closed.store(true, std::memory_order_release);
    watch = next;
  }
  slot.closeWatches = nullptr;
  lock.unlock();
  // Woken outside the shard's lock: a waiter looks at its flag under the
  // watch's own lock, and the two are never held together.
  if (waited) ChangeWatch::instance().wakeAll();
  return ERROR_SUCCESS;
}

LONG HandleTable::watchClose(HKEY handle, CloseWatch* watch) {
  // HKEY_LOCAL_MACHINE is never closed.
  if (isLocalMachine(handle)) return ERROR_SUCCESS;
  std::unique_lock<std::mutex> lock;
  Place place;
  if (!lockSlot(handle, lock, &place)) return ERROR_INVALID_HANDLE;
  Slot& slot = place.shard->slots[place.index];
  watch->next = slot.closeWatches;
  slot.closeWatches = watch;
  return ERROR_SUCCESS;
}

void HandleTable::forgetClose(HKEY handle, CloseWatch* watch) {
  if (isLocalMachine(handle)) return;
  std::unique_lock<std::mutex> lock;
  Place place;
  // A closed handle's registrations were dropped when it was closed (or in
  // a forked child); a slot open again under the same handle bits holds
  // none of them, and is searched for nothing.
  if (!lockSlot(handle, lock, &place) || watch->closed.load(std::memory_order_relaxed)) return;
  for (CloseWatch** at = &place.shard->slots[place.index].closeWatches; *at != nullptr;
       at = &(*at)->next) {
    if (*at == watch) {
      *at = watch->next;
      return;
    }
  }
}

}  // namespace hive

namespace hive {

void HandleTable::mark(HKEY handle, Listing listing, EnumerationMark* mark) {
  mark->valid = false;
  std::unique_lock<std::mutex> lock;
  Place place;
  if (lockSlot(handle, lock, &place)) {
    *mark = place.shard->slots[place.index].marks[static_cast<int>(listing)];
  }
}

void HandleTable::setMark(HKEY handle, Listing listing, const EnumerationMark& mark) {
  std::unique_lock<std::mutex> lock;
  Place place;
  if (lockSlot(handle, lock, &place)) {
    place.shard->slots[place.index].marks[static_cast<int>(listing)] = mark;
  }
}

}  // namespace hive
