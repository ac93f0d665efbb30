// Key paths: the caller's path below the library's root, made into the full
// path of a registry key below HKEY_LOCAL_MACHINE.
#ifndef MORVIX_SRC_KEY_PATH_H_
#define MORVIX_SRC_KEY_PATH_H_

#include <cstddef>

#include "registry_names.h"

namespace morvix {

// Every key of the library lies below this one.
inline constexpr const char (&kRootPrefix)[sizeof registry_names::kLibraryRootPrefix] =
    registry_names::kLibraryRootPrefix;
inline constexpr size_t kRootPrefixLength = sizeof kRootPrefix - 1;

// "Software\Quillmar\" followed by `callerPath` with each slash turned into a
// backslash, in a new heap block of exactly strlen(callerPath) + 19 bytes.
// Nothing else is normalised: leading, trailing and doubled separators stay.
// Null when `callerPath` is null or the heap is exhausted. Release the block
// with allocmFreeFixed.
char* buildKeyPath(const char* callerPath) noexcept;

}  // namespace morvix

#endif  // MORVIX_SRC_KEY_PATH_H_
