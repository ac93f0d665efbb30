// The frame that every value operation shares: compose the key path, reach
// the key, give the path back at once, do one thing with the key, close it.
//
// Handles and blocks are owned by the types below, so that "closed on every
// path" and "released on every path" hold by construction.
#ifndef MORVIX_SRC_CALL_FRAME_H_
#define MORVIX_SRC_CALL_FRAME_H_

#include <cstdio>
#include <memory>
#include <utility>

#include "caller_errno.h"
#include "registry.h"
#include "support.h"

namespace morvix {

inline constexpr char kBadPathLine[] = "Bad path specified\n";
inline constexpr char kKeyNotFoundLine[] = "Failed to find registry key\n";
inline constexpr char kKeyNotOpenedLine[] = "Failed to open registry key\n";

// What a call tells its caller of a failure: one line on the caller's
// diagnostic stream (nothing when the caller gave none; the stream is never
// flushed or closed), and errno. Made first in each entry point, so that it
// is dropped last: then errno is the first failure's, or, when nothing
// failed, as the call found it, whatever the registry did to it meanwhile.
class Log {
 public:
  explicit Log(FILE* stream);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // A failure, `error` saying why (an errno value): its line, and errno.
  void failed(int error, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  // A failure that writes no line.
  void failed(int error) const {
    if (failure_ == 0) failure_ = error;
  }

 private:
  FILE* stream_;
  int found_;                 // errno as the call found it
  mutable int failure_ = 0;   // errno for the first failure; 0 while none
};

// A text for a "%s" placeholder: an absent text prints as "(null)".
inline const char* printable(const char* text) { return text != nullptr ? text : "(null)"; }

// A composed key path, given back to the support library when dropped.
struct ReleaseWithSupportLibrary {
  void operator()(void* block) const noexcept { allocmFreeFixed(block); }
};
using ComposedPath = std::unique_ptr<char, ReleaseWithSupportLibrary>;

// An open registry key, closed when dropped.
class KeyHandle {
 public:
  KeyHandle() = default;
  explicit KeyHandle(HKEY handle) : handle_(handle) {}
  KeyHandle(KeyHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  KeyHandle& operator=(KeyHandle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  KeyHandle(const KeyHandle&) = delete;
  ~KeyHandle() {
    if (handle_ != nullptr) RegCloseKey(handle_);
  }
  HKEY get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HKEY handle_ = nullptr;
};

enum class Reach {
  kRead,    // open the existing key with KEY_READ; never create it
  kWrite,   // create the key and every missing key above it, KEY_ALL_ACCESS
  kRemove,  // open the existing key with KEY_ALL_ACCESS
};

// Opens `fullPath` below HKEY_LOCAL_MACHINE as `reach` says; an empty handle
// when the registry refuses, with its answer in `status`.
KeyHandle openRegistryKey(const char* fullPath, Reach reach, LONG* status);

// The frame's first half: composes the caller's path, reaches the key and
// releases the path. On failure reports "Bad path specified\n" (no path:
// EINVAL; no memory for it: ENOMEM) or `keyFailureLine` (errno as the
// registry's answer says) to `log` and returns an empty handle.
KeyHandle reachKey(const char* callerPath, Reach reach, const char* keyFailureLine,
                   const Log& log);

}  // namespace morvix

#endif  // MORVIX_SRC_CALL_FRAME_H_
