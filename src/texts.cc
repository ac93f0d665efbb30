// Texts, stored as REG_SZ values: the characters and their terminator.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "call_frame.h"
#include "morvix.h"

using namespace morvix;

namespace {
// Reads go straight into a stack buffer of this capacity, plus one byte for
// the terminator that the library adds itself: a stored text of up to 511
// characters reads whole, a longer one not at all.
constexpr DWORD kReadCapacity = 512;
}  // namespace

extern "C" MORVIX_API char* cfgGetString(const char* path, const char* name, FILE* stream) {
  const Log log(stream);
  char buffer[kReadCapacity + 1];
  DWORD size = kReadCapacity;
  {
    const KeyHandle key = reachKey(path, Reach::kRead, kKeyNotFoundLine, log);
    if (!key) return nullptr;
    // The type is not examined: any value that fits reads as text, cut at
    // its first zero byte, or after its last byte when it has none.
    DWORD type = 0;
    if (const LONG status = RegQueryValueExA(key.get(), name, nullptr, &type,
                                             reinterpret_cast<BYTE*>(buffer), &size);
        status != ERROR_SUCCESS) {
      log.failed(errnoOfRead(status), "Failed to find registry string value:%s\n",
                 printable(name));
      return nullptr;
    }
  }  // the key is closed before the copy is made
  buffer[std::min(size, kReadCapacity)] = '\0';
  // Handed on as it comes: a null copy writes no line, but says why.
  char* copy = strdupFixed(buffer);
  if (copy == nullptr) log.failed(ENOMEM);
  return copy;
}

extern "C" MORVIX_API int cfgSetString(const char* path, const char* name, const char* value,
                                       FILE* stream) {
  const Log log(stream);
  const KeyHandle key = reachKey(path, Reach::kWrite, kKeyNotFoundLine, log);
  if (!key) return -1;
  if (value == nullptr) {
    if (const LONG status = RegDeleteValueA(key.get(), name); status != ERROR_SUCCESS) {
      log.failed(errnoOf(status), "Failed to remove registry string value:%s,%s\n",
                 printable(name), printable(value));
      return -1;
    }
    return 0;
  }
  const size_t size = std::strlen(value) + 1;
  const LONG status =
      size > UINT32_MAX
          ? ERROR_INVALID_PARAMETER
          : RegSetValueExA(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                           static_cast<DWORD>(size));
  if (status != ERROR_SUCCESS) {
    log.failed(errnoOf(status), "Failed to set registry string value:%s,%s\n", printable(name),
               value);
    return -1;
  }
  return 0;
}
