/*
 * Builds a full key path in one heap block: the root prefix, then the caller's path copied over
 * the prefix's terminator, with only the caller's slashes turned to backslashes.
 */
#include "key_path.h"

#include <cstring>

#include "heap.h"

namespace morvix {

static_assert(kRootPrefixLength == 18);

char* buildKeyPath(const char* callerPath) noexcept {
  if (callerPath == nullptr) return nullptr;
  const size_t callerLength = std::strlen(callerPath);
  // sizeof kRootPrefix counts the terminator, so a caller path "a/b" takes 3 + 19 = 22 bytes,
  // exactly enough for "Software\Quillmar\a\b" and its null.
  auto* composed = static_cast<char*>(allocateBlock(callerLength + sizeof kRootPrefix));
  if (composed == nullptr) return nullptr;
  std::memcpy(composed, kRootPrefix, sizeof kRootPrefix);
  std::memcpy(composed + kRootPrefixLength, callerPath, callerLength + 1);
  for (char* c = composed + kRootPrefixLength; *c != '\0'; ++c) {
    if (*c == '/') *c = '\\';
  }
  return composed;
}

}  // namespace morvix
