// Removal of one value, or of a key with everything below it.
//
// The registry deletes only keys without subkeys, so a tree is taken apart
// from the leaves up: each level asks for its subkey at index 0 until there
// is none, removing each one it gets, then has its parent delete it.
//
// The levels are kept on the heap, not on the call stack: a tree may be as
// deep as the registry allows (512 levels), and a program may call from a
// thread with a small stack.

#include <new>
#include <string>
#include <vector>

#include "call_frame.h"
#include "key_path.h"
#include "morvix.h"

namespace morvix {
namespace {

// A subkey's name always fits: the registry's names are at most 255 bytes.
constexpr DWORD kNameCapacity = 512;

// One level of the removal: a key being emptied, open, and its full path.
struct Level {
  KeyHandle key;
  std::string path;
};

// Deletes the emptied key at `path` from its parent.
int deleteFromParent(const std::string& path, const Log& log) {
  const size_t separator = path.rfind('\\');
  const std::string parentPath = separator != std::string::npos ? path.substr(0, separator) : "";
  const char* leaf = path.c_str() + (separator != std::string::npos ? separator + 1 : 0);
  const KeyHandle parent = openRegistryKey(parentPath.c_str(), Reach::kRemove);
  if (!parent) {
    log.line("Failed to open registry key %s for deletion of %s\n", parentPath.c_str(), leaf);
    return -1;
  }
  if (RegDeleteKeyA(parent.get(), leaf) != ERROR_SUCCESS) {
    log.line("Failed to remove registry key %s\n", path.c_str());
    return -1;
  }
  return 0;
}

// Opens the key at `path` as a new innermost level.
int enter(std::vector<Level>& levels, std::string path, const Log& log) {
  KeyHandle key = openRegistryKey(path.c_str(), Reach::kRemove);
  if (!key) {
    log.line("Failed to open registry key %s\n", path.c_str());
    return -1;
  }
  levels.push_back({std::move(key), std::move(path)});
  return 0;
}

// Removes the key at the full path `path` with everything below it. Not
// transactional: what was deleted before a failure stays deleted. Exactly
// one line is written for a failure, by the level that met it.
int removeTree(const std::string& path, const Log& log) {
  std::vector<Level> levels;
  if (enter(levels, path, log) != 0) return -1;
  char name[kNameCapacity];
  while (!levels.empty()) {
    Level& level = levels.back();
    // Index 0 every time: each pass deletes the subkey it found.
    const LONG status = RegEnumKeyA(level.key.get(), 0, name, kNameCapacity);
    if (status == ERROR_NO_MORE_ITEMS) {
      // Emptied: closed first, then deleted through its parent.
      const std::string emptied = std::move(level.path);
      levels.pop_back();
      if (deleteFromParent(emptied, log) != 0) return -1;
      continue;
    }
    if (status != ERROR_SUCCESS) {
      log.line("Failed to enumerate registry key %s\n", level.path.c_str());
      return -1;
    }
    if (enter(levels, level.path + "\\" + name, log) != 0) return -1;
  }
  return 0;
}

int removeKeyTree(const char* path, const Log& log) {
  try {
    return removeTree(path, log);
  } catch (const std::bad_alloc&) {
    // Every handle opened so far is closed as the levels go.
    log.line("Failed to open registry key %s\n", path);
    return -1;
  }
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
  // A value that is not there is removed already; a deletion the registry
  // refuses (a full disk, a damaged hive, no right) is a failure, reported
  // as the other removal failures are.
  const LONG status = RegDeleteValueA(key.get(), name);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    log.line("Failed to remove registry value %s\n", name);
    return -1;
  }
  return 0;
}
