#include "call_frame.h"

#include <cerrno>
#include <cstdarg>

#include "key_path.h"

namespace morvix {

Log::Log(FILE* stream) : stream_(stream), found_(errno) {}

Log::~Log() {
  if (failure_ != 0) {
    setCallerErrno(failure_);
  } else {
    errno = found_;  // only the library's own C runtime can have changed it
  }
}

void Log::failed(int error, const char* format, ...) const {
  failed(error);
  if (stream_ == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stream_, format, arguments);
  va_end(arguments);
}

KeyHandle openRegistryKey(const char* fullPath, Reach reach, LONG* status) {
  HKEY handle = nullptr;
  DWORD disposition = 0;  // created or opened: either will do
  *status = reach == Reach::kWrite
                ? RegCreateKeyExA(HKEY_LOCAL_MACHINE, fullPath, 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &handle,
                                  &disposition)
                : RegOpenKeyExA(HKEY_LOCAL_MACHINE, fullPath, 0,
                                reach == Reach::kRead ? KEY_READ : KEY_ALL_ACCESS, &handle);
  return *status == ERROR_SUCCESS ? KeyHandle(handle) : KeyHandle();
}

namespace {

// The composed path lives exactly as long as the open or create call: it is
// released on return, whether or not the key was reached. Without a key,
// `error` says why: no path (EINVAL) or no memory for it (ENOMEM), with
// `badPath`; otherwise the registry's answer.
KeyHandle openCallerPath(const char* callerPath, Reach reach, bool* badPath, int* error) {
  const ComposedPath path(buildKeyPath(callerPath));
  *badPath = !path;
  if (!path) {
    *error = callerPath == nullptr ? EINVAL : ENOMEM;
    return KeyHandle();
  }
  LONG status = ERROR_SUCCESS;
  KeyHandle key = openRegistryKey(path.get(), reach, &status);
  if (!key) *error = errnoOf(status);
  return key;
}

}  // namespace

KeyHandle reachKey(const char* callerPath, Reach reach, const char* keyFailureLine,
                   const Log& log) {
  bool badPath = false;
  int error = 0;
  KeyHandle key = openCallerPath(callerPath, reach, &badPath, &error);
  if (!key) log.failed(error, "%s", badPath ? kBadPathLine : keyFailureLine);
  return key;
}

}  // namespace morvix
