// Removal of one value, or of a key with everything below it.
//
// The registry deletes only keys without subkeys, so a tree is taken apart
// from the leaves up: each level asks for its subkey at index 0 until there
// is none, removing each one it gets, then has its parent delete it.

#include <cstring>
#include <string_view>

#include "call_frame.h"
#include "heap.h"
#include "key_path.h"
#include "morvix.h"

namespace morvix {
namespace {

// A subkey's name always fits: the registry's names are at most 255 bytes.
constexpr DWORD kNameCapacity = 512;

// A key path held on the stack when it is short, as nearly all are, and on
// the heap when it is not: writing keys sets no limit on the length of
// their paths, so removing them may set none either.
class PathBuffer {
 public:
  PathBuffer() = default;
  PathBuffer(const PathBuffer&) = delete;
  // Holds `head`, followed by a backslash and `leaf` when one is given.
  // False when the heap is exhausted.
  bool assign(std::string_view head, const char* leaf = nullptr) {
    const size_t leafLength = leaf != nullptr ? std::strlen(leaf) : 0;
    const size_t size = head.size() + (leaf != nullptr ? 1 + leafLength : 0) + 1;
    char* out = inline_;
    if (size > sizeof inline_) {
      heap_.reset(static_cast<char*>(allocateBlock(size)));
      if (!heap_) return false;
      out = heap_.get();
    }
    if (!head.empty()) std::memcpy(out, head.data(), head.size());
    if (leaf != nullptr) {
      out[head.size()] = '\\';
      std::memcpy(out + head.size() + 1, leaf, leafLength);
    }
    out[size - 1] = '\0';
    text_ = out;
    return true;
  }
  const char* get() const { return text_; }

 private:
  char inline_[512];
  ComposedPath heap_;
  const char* text_ = inline_;
};

int removeKeyTree(const char* path, const Log& log);

// Removes every subkey of the key at `path`, and what lies below each.
int removeSubkeys(const char* path, const Log& log) {
  const KeyHandle key = openRegistryKey(path, Reach::kRemove);
  if (!key) {
    log.line("Failed to open registry key %s\n", path);
    return -1;
  }
  char name[kNameCapacity];
  for (;;) {
    // Index 0 every time: each pass deletes the subkey it found.
    const LONG status = RegEnumKeyA(key.get(), 0, name, kNameCapacity);
    if (status == ERROR_NO_MORE_ITEMS) return 0;
    if (status != ERROR_SUCCESS) {
      log.line("Failed to enumerate registry key %s\n", path);
      return -1;
    }
    PathBuffer subkey;
    if (!subkey.assign(path, name)) {
      log.line("Failed to open registry key %s\\%s\n", path, name);
      return -1;
    }
    // A level that fails has written its own line already.
    if (removeKeyTree(subkey.get(), log) != 0) return -1;
  }
}

// Deletes the emptied key at `path` from its parent.
int deleteFromParent(const char* path, const Log& log) {
  const char* separator = std::strrchr(path, '\\');
  const std::string_view parentPath(path, separator != nullptr ? separator - path : 0);
  const char* leaf = separator != nullptr ? separator + 1 : path;
  PathBuffer parentBuffer;
  KeyHandle parent;
  if (parentBuffer.assign(parentPath)) parent = openRegistryKey(parentBuffer.get(), Reach::kRemove);
  if (!parent) {
    log.line("Failed to open registry key %.*s for deletion of %s\n",
             static_cast<int>(parentPath.size()), parentPath.data(), leaf);
    return -1;
  }
  if (RegDeleteKeyA(parent.get(), leaf) != ERROR_SUCCESS) {
    log.line("Failed to remove registry key %s\n", path);
    return -1;
  }
  return 0;
}

// Removes the key at the full path `path` with everything below it. Not
// transactional: what was deleted before a failure stays deleted.
int removeKeyTree(const char* path, const Log& log) {
  if (removeSubkeys(path, log) != 0) return -1;
  return deleteFromParent(path, log);  // the key itself is closed by now
}

}  // namespace
}  // namespace morvix

using namespace morvix;

extern "C" MORVIX_API int cfgRemoveValue(const char* path, const char* name, FILE* stream) {
  const Log log(stream);
  if (name == nullptr) {
    // The whole tree; its path is needed until the removal is done.
    const ComposedPath fullPath(buildKeyPath(path));
    if (!fullPath) {
      log.line("%s", kBadPathLine);
      return -1;
    }
    return removeKeyTree(fullPath.get(), log);
  }
  const KeyHandle key = reachKey(path, Reach::kRemove, kKeyNotFoundLine, log);
  if (!key) return -1;
  // A value that is not there, or one the registry will not delete, leaves
  // nothing to report: the call succeeds all the same.
  RegDeleteValueA(key.get(), name);
  return 0;
}
