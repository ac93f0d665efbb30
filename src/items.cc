// Blocks of bytes, stored as REG_BINARY values and handed over as Item
// records of the support library.

#include <cerrno>
#include <memory>

#include "call_frame.h"
#include "heap.h"
#include "morvix.h"

using namespace morvix;

namespace {

struct KillItem {
  void operator()(Item* item) const noexcept { itemKill(item); }
};
using OwnedItem = std::unique_ptr<Item, KillItem>;

}  // namespace

extern "C" MORVIX_API Item* cfgGetItem(const char* path, const char* name, FILE* stream) {
  const Log log(stream);
  const KeyHandle key = reachKey(path, Reach::kRead, kKeyNotFoundLine, log);
  if (!key) return nullptr;

  // First the type and the size, then the bytes.
  DWORD type = 0;
  DWORD size = 0;
  const LONG found = RegQueryValueExA(key.get(), name, nullptr, &type, nullptr, &size);
  if (found != ERROR_SUCCESS || type != REG_BINARY) {
    log.failed(found != ERROR_SUCCESS ? errnoOf(found) : ENOMSG,
               "Failed to find registry binary value:%s\n", printable(name));
    return nullptr;
  }
  OwnedItem item(itemNew(0, 0));
  if (!item) {
    log.failed(ENOMEM, "Failed to allocate space for registry binary value:%s\n",
               printable(name));
    return nullptr;
  }
  // At least one byte, so that an empty value too has a block of its own.
  item->data = static_cast<unsigned char*>(allocateBlock(size > 0 ? size : 1));
  if (item->data == nullptr) {
    allocmFreeFixed(item.release());
    log.failed(ENOMEM, "Failed to allocate space for registry binary value:%s\n",
               printable(name));
    return nullptr;
  }
  item->length = size;

  // The value may have changed since the first query. Grown, it no longer
  // fits and the read fails (EAGAIN: reading it again will do); shrunk, it
  // reads short, and `length` tells how many of the bytes are the value's.
  DWORD read = size;
  if (const LONG status = RegQueryValueExA(key.get(), name, nullptr, &type, item->data, &read);
      status != ERROR_SUCCESS) {
    log.failed(status == ERROR_MORE_DATA ? EAGAIN : errnoOf(status),
               "Failed to read registry binary value:%s\n", printable(name));
    return nullptr;
  }
  item->length = read;
  return item.release();
}

extern "C" MORVIX_API int cfgSetItem(const char* path, const char* name, const Item* item,
                                     FILE* stream) {
  const Log log(stream);
  const KeyHandle key = reachKey(path, Reach::kWrite, kKeyNotFoundLine, log);
  if (!key) return -1;
  if (item == nullptr) {
    if (const LONG status = RegDeleteValueA(key.get(), name); status != ERROR_SUCCESS) {
      log.failed(errnoOf(status), "Failed to remove registry binary value:%s\n",
                 printable(name));
      return -1;
    }
    return 0;
  }
  if (const LONG status = RegSetValueExA(key.get(), name, 0, REG_BINARY, item->data,
                                         item->length);
      status != ERROR_SUCCESS) {
    log.failed(errnoOf(status), "Failed to set registry binary value:%s\n", printable(name));
    return -1;
  }
  return 0;
}
