#include "handles.h"

#include <pthread.h>

#include <new>

namespace hive {
namespace {

// Handle layout: bits 0-1 clear, as the platform's handles are; bits 2-25
// the slot index plus one; bits 26-31 the slot's reuse count.
constexpr size_t kMaxSlots = (size_t{1} << 24) - 1;
constexpr uintptr_t kIndexMask = (uintptr_t{1} << 24) - 1;
constexpr uint32_t kReuseMask = 0x3F;

HKEY encode(size_t index, uint32_t reuse) {
  const uintptr_t bits = (uintptr_t(index + 1) << 2) | (uintptr_t(reuse & kReuseMask) << 26);
  return reinterpret_cast<HKEY>(bits);
}

}  // namespace

HandleTable& HandleTable::instance() {
  static HandleTable* const table = new HandleTable();  // never destroyed
  return *table;
}

HandleTable::HandleTable() {
  // A fork taken while another thread holds the table would leave the
  // child's copy locked for ever.
  pthread_atfork([] { instance().mutex_.lock(); },
                 [] { instance().mutex_.unlock(); },
                 [] { instance().mutex_.unlock(); });
}

bool HandleTable::decode(HKEY handle, size_t* index) {
  const auto bits = reinterpret_cast<uintptr_t>(handle);
  if ((bits & 3) != 0 || bits > 0xFFFFFFFFu) return false;
  const size_t position = (bits >> 2) & kIndexMask;
  if (position == 0 || position > slots_.size()) return false;
  const Slot& slot = slots_[position - 1];
  if (!slot.used || ((bits >> 26) & kReuseMask) != (slot.reuse & kReuseMask)) return false;
  *index = position - 1;
  return true;
}

LONG HandleTable::insert(OpenKey key, HKEY* handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t index = freeHead_;
  if (index != kNoSlot) {
    freeHead_ = slots_[index].nextFree;
  } else {
    if (slots_.size() >= kMaxSlots) return ERROR_NOT_ENOUGH_MEMORY;
    try {
      slots_.emplace_back();
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    index = slots_.size() - 1;
  }
  Slot& slot = slots_[index];
  slot.key = key;
  slot.used = true;
  *handle = encode(index, slot.reuse);
  return ERROR_SUCCESS;
}

LONG HandleTable::lookup(HKEY handle, OpenKey* key) {
  if (handle == HKEY_LOCAL_MACHINE) {
    *key = {kRootKey, KEY_ALL_ACCESS};
    return ERROR_SUCCESS;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  size_t index;
  if (!decode(handle, &index)) return ERROR_INVALID_HANDLE;
  *key = slots_[index].key;
  return ERROR_SUCCESS;
}

LONG HandleTable::remove(HKEY handle) {
  if (handle == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> lock(mutex_);
  size_t index;
  if (!decode(handle, &index)) return ERROR_INVALID_HANDLE;
  Slot& slot = slots_[index];
  slot.used = false;
  ++slot.reuse;
  slot.nextFree = freeHead_;
  freeHead_ = index;
  return ERROR_SUCCESS;
}

}  // namespace hive
