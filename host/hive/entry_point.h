// What every C entry point of the hive shares.
#ifndef MORVIX_HOST_HIVE_ENTRY_POINT_H_
#define MORVIX_HOST_HIVE_ENTRY_POINT_H_

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "registry_standin.h"

namespace hive {

// No exception may leave a C entry point.
template <class Body>
LONG guarded(Body body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_REGISTRY_IO_FAILED;
  }
}

// Copies `text` to a caller's buffer of `size` bytes, cut to fit, always
// terminated; nothing when there is no buffer.
inline void copyCut(std::string_view text, char* to, size_t size) {
  if (to == nullptr || size == 0) return;
  const size_t length = std::min(text.size(), size - 1);
  if (length > 0) std::memcpy(to, text.data(), length);
  to[length] = '\0';
}

// A text argument; a null one is empty.
inline std::string_view text(const char* s) { return s != nullptr ? s : std::string_view(); }

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_ENTRY_POINT_H_
