// 32-bit numbers, stored as 4-byte REG_DWORD values, least significant byte
// first.

#include <cstdint>

#include "call_frame.h"
#include "morvix.h"

using namespace morvix;

extern "C" MORVIX_API int cfgGetDword(const char* path, const char* name, int* failed,
                                      FILE* stream) {
  *failed = 0;
  const Log log(stream);
  const KeyHandle key = reachKey(path, Reach::kRead, kKeyNotFoundLine, log);
  if (!key) {
    *failed = 1;
    return -1;
  }
  // The type is not examined: any value of 4 bytes or fewer reads as a
  // number. A shorter one fills the low-order bytes; the rest stay zero.
  BYTE bytes[4] = {0, 0, 0, 0};
  DWORD type = 0;
  DWORD size = sizeof bytes;
  if (const LONG status = RegQueryValueExA(key.get(), name, nullptr, &type, bytes, &size);
      status != ERROR_SUCCESS) {
    log.failed(errnoOfRead(status), "Failed to find registry dword value:%s\n", printable(name));
    *failed = 1;
    return -1;
  }
  const uint32_t value = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 |
                         uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
  return static_cast<int32_t>(value);
}

extern "C" MORVIX_API int cfgSetDword(const char* path, const char* name, int value,
                                      FILE* stream) {
  const Log log(stream);
  const KeyHandle key = reachKey(path, Reach::kWrite, kKeyNotOpenedLine, log);
  if (!key) return -1;
  const auto bits = static_cast<uint32_t>(value);
  const BYTE bytes[4] = {BYTE(bits), BYTE(bits >> 8), BYTE(bits >> 16), BYTE(bits >> 24)};
  if (const LONG status = RegSetValueExA(key.get(), name, 0, REG_DWORD, bytes, sizeof bytes);
      status != ERROR_SUCCESS) {
    log.failed(errnoOf(status), "Failed to set registry dword value:%s,%d\n", printable(name),
               value);
    return -1;
  }
  return 0;
}
