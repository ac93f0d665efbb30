#include "call_frame.h"

#include <cstdarg>

#include "key_path.h"

namespace morvix {

void Log::line(const char* format, ...) const {
  if (stream_ == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stream_, format, arguments);
  va_end(arguments);
}

KeyHandle openRegistryKey(const char* fullPath, Reach reach) {
  HKEY handle = nullptr;
  DWORD disposition = 0;  // created or opened: either will do
  const LONG status =
      reach == Reach::kWrite
          ? RegCreateKeyExA(HKEY_LOCAL_MACHINE, fullPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &handle, &disposition)
          : RegOpenKeyExA(HKEY_LOCAL_MACHINE, fullPath, 0,
                          reach == Reach::kRead ? KEY_READ : KEY_ALL_ACCESS, &handle);
  return status == ERROR_SUCCESS ? KeyHandle(handle) : KeyHandle();
}

namespace {

// The composed path lives exactly as long as the open or create call: it is
// released on return, whether or not the key was reached.
KeyHandle openCallerPath(const char* callerPath, Reach reach, bool* badPath) {
  const ComposedPath path(buildKeyPath(callerPath));
  *badPath = !path;
  return path ? openRegistryKey(path.get(), reach) : KeyHandle();
}

}  // namespace

KeyHandle reachKey(const char* callerPath, Reach reach, const char* keyFailureLine,
                   const Log& log) {
  bool badPath = false;
  KeyHandle key = openCallerPath(callerPath, reach, &badPath);
  if (badPath) {
    log.line("%s", kBadPathLine);
  } else if (!key) {
    log.line("%s", keyFailureLine);
  }
  return key;
}

}  // namespace morvix
