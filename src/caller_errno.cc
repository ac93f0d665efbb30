#include "caller_errno.h"

#include <cerrno>

namespace morvix {

int errnoOf(LONG status) noexcept {
  switch (status) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_KEY_DELETED: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_INVALID_PARAMETER:
    case ERROR_BAD_PATHNAME:
    case ERROR_MORE_DATA:  // a key path longer than the platform's 8-bit calls take
#if defined(_WIN32)
    case ERROR_BADKEY:
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
#endif
      return EINVAL;
    case ERROR_DISK_FULL:
#if defined(_WIN32)
    case ERROR_HANDLE_DISK_FULL:
#endif
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES: return ENOMEM;
    case ERROR_BUSY: return EBUSY;
    default: return EIO;  // ERROR_BADDB, ERROR_REGISTRY_CORRUPT, ERROR_REGISTRY_IO_FAILED, ...
  }
}

int errnoOfRead(LONG status) noexcept {
  return status == ERROR_MORE_DATA ? ENOMSG : errnoOf(status);
}

void setCallerErrno(int error) noexcept {
  errno = error;
#if defined(_WIN32)
  // A program's errno lives in the C runtime DLL it was linked with: the
  // library's own (msvcrt.dll, as mingw-w64 links), or one of these. Only
  // those already loaded are asked; none is loaded for it.
  static constexpr const char* kOtherRuntimes[] = {"ucrtbase.dll", "msvcr120.dll",
                                                   "msvcr110.dll", "msvcr100.dll",
                                                   "msvcr90.dll",  "msvcr80.dll"};
  using ErrnoLocation = int*(__cdecl*)(void);
  for (const char* name : kOtherRuntimes) {
    const HMODULE runtime = GetModuleHandleA(name);
    if (runtime == nullptr) continue;
    const auto location = reinterpret_cast<ErrnoLocation>(
        reinterpret_cast<void*>(GetProcAddress(runtime, "_errno")));
    if (location != nullptr) *location() = error;
  }
#endif
}

}  // namespace morvix
