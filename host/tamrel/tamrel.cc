// The common support library. Everything it hands out or takes back lives on
// the C runtime heap, so blocks cross module boundaries freely.

#include "tamrel.h"

#include <cstdlib>
#include <cstring>

extern "C" {

TAMREL_API char *strdupFixed(const char *text) {
  if (text == nullptr) return nullptr;
  const size_t size = std::strlen(text) + 1;
  auto *copy = static_cast<char *>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

TAMREL_API void allocmFreeFixed(void *block) { std::free(block); }

TAMREL_API Item *itemNew(uint32_t length, const void *data) {
  auto *item = static_cast<Item *>(std::malloc(sizeof(Item)));
  if (item == nullptr) return nullptr;
  item->length = length;
  item->data = nullptr;
  if (length > 0) {
    item->data = static_cast<unsigned char *>(
        data != nullptr ? std::malloc(length) : std::calloc(length, 1));
    if (item->data == nullptr) {
      std::free(item);
      return nullptr;
    }
    if (data != nullptr) std::memcpy(item->data, data, length);
  }
  return item;
}

TAMREL_API void itemKill(Item *item) {
  if (item == nullptr) return;
  std::free(item->data);
  std::free(item);
}

}  // extern "C"
