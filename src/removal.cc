// Removal of one value, or of a key with everything below it.
//
// The registry deletes only keys without subkeys, so a tree is taken apart
// from the leaves up: each level asks for its subkey at index 0 until there
// is none, removing each one it gets, then has its parent delete it.
//
// The levels are kept on the heap, not on the call stack: a tree may be as
// deep as the registry allows (512 levels), and a program may call from a
// thread with a small stack.
//
// On the platform's registry every deletion is a call of its own. On our
// hive the whole removal is one transaction: each commit there publishes
// the hive (a sync or two), so a thousand keys cost a thousand of them, and
// a process killed midway would leave part of the tree.
//
// A process that reads its user's layer over the machine's hive removes
// the user's part of the tree: keys that only the machine holds are passed
// over, and a key the machine holds too stays listed once its user's part
// is gone. The removal succeeds when nothing of the user's is left.

#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "call_frame.h"
#include "key_path.h"
#include "morvix.h"
#if !defined(_WIN32)
#include "hive_layers.h"
#endif

namespace morvix {
namespace {

// A subkey's name always fits: the registry's names are at most 255 bytes.
constexpr DWORD kNameCapacity = 512;

// One level of the removal: a key being emptied, open, and its full path;
// `kept` counts its subkeys listed first that stay (another layer's).
struct Level {
  KeyHandle key;
  std::string path;
  DWORD kept = 0;
};

#if defined(_WIN32)

// The platform's registry, one call for each key: each deletion stands on
// its own.
class Deletions {
 public:
  bool begun() const { return true; }

  // Opens the key at `path`, a subkey `name` of the open `parent` (null for
  // the tree's top key); without it, `status` says why.
  KeyHandle open(HKEY /*parent*/, const char* /*name*/, const std::string& path,
                 LONG* status) const {
    return openRegistryKey(path.c_str(), Reach::kRemove, status);
  }

  // Deletes the emptied key at `path` from its parent, which is open as
  // `parent` (null for the tree's top key).
  int remove(HKEY /*parent*/, const std::string& path, const Log& log) const {
    const size_t separator = path.rfind('\\');
    const std::string parentPath = separator != std::string::npos ? path.substr(0, separator) : "";
    const char* leaf = path.c_str() + (separator != std::string::npos ? separator + 1 : 0);
    LONG status = ERROR_SUCCESS;
    const KeyHandle parentKey = openRegistryKey(parentPath.c_str(), Reach::kRemove, &status);
    if (!parentKey) {
      log.failed(errnoOf(status), "Failed to open registry key %s for deletion of %s\n",
                 parentPath.c_str(), leaf);
      return -1;
    }
    if ((status = RegDeleteKeyA(parentKey.get(), leaf)) != ERROR_SUCCESS) {
      log.failed(errnoOf(status), "Failed to remove registry key %s\n", path.c_str());
      return -1;
    }
    return 0;
  }

  // What each call did is done already.
  int finish(int result, const char* /*top*/, const Log& /*log*/) { return result; }

  // Every key is wholly the process's own to remove.
  bool holdsOwn(HKEY /*key*/) const { return true; }
  bool staysAfterRemoval(HKEY /*key*/) const { return false; }
};

#else

// One transaction of our hive for the whole removal. Only the transacted
// calls open and delete subkeys in it; enumerating through a handle they
// opened sees what the transaction has deleted so far.
class Deletions {
 public:
  Deletions() : transaction_(CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr)) {}
  ~Deletions() {
    // Never finished: closing it leaves nothing of it.
    if (transaction_ != INVALID_HANDLE_VALUE) CloseHandle(transaction_);
  }
  Deletions(const Deletions&) = delete;
  Deletions& operator=(const Deletions&) = delete;

  // False when the hive takes no transaction now (no right to change it, a
  // writer that holds it too long, a damaged hive); GetLastError says why.
  bool begun() const { return transaction_ != INVALID_HANDLE_VALUE; }

  // Opens the key at `path`: the subkey `name` of the open `parent`, named
  // relative to it so that the hive need not walk the whole path again, or
  // the tree's top key when `parent` is null.
  KeyHandle open(HKEY parent, const char* name, const std::string& path, LONG* status) const {
    HKEY key = nullptr;
    *status = RegOpenKeyTransactedA(parent != nullptr ? parent : HKEY_LOCAL_MACHINE,
                                    parent != nullptr ? name : path.c_str(), 0, KEY_ALL_ACCESS,
                                    &key, transaction_, nullptr);
    return *status == ERROR_SUCCESS ? KeyHandle(key) : KeyHandle();
  }

  // Deletes the emptied key at `path` through its open parent `parent`, or
  // by its full path when it is the tree's top key (`parent` null).
  int remove(HKEY parent, const std::string& path, const Log& log) const {
    const size_t separator = path.rfind('\\');
    const char* leaf = path.c_str() + (separator != std::string::npos ? separator + 1 : 0);
    if (const LONG status = RegDeleteKeyTransactedA(parent != nullptr ? parent
                                                                      : HKEY_LOCAL_MACHINE,
                                                    parent != nullptr ? leaf : path.c_str(), 0,
                                                    0, transaction_, nullptr);
        status != ERROR_SUCCESS) {
      log.failed(errnoOf(status), "Failed to remove registry key %s\n", path.c_str());
      return -1;
    }
    return 0;
  }

  // Commits what was deleted, also after a failure partway: as on the
  // platform, every key deleted before it stays deleted. A commit the hive
  // refuses leaves the whole tree; after a failure its line is written
  // already, otherwise the top key's deletion is what failed.
  int finish(int result, const char* top, const Log& log) {
    const bool committed = CommitTransaction(transaction_) != FALSE;
    const LONG status = committed ? ERROR_SUCCESS : static_cast<LONG>(GetLastError());
    CloseHandle(transaction_);
    transaction_ = INVALID_HANDLE_VALUE;
    if (!committed && result == 0) {
      log.failed(errnoOf(status), "Failed to remove registry key %s\n", top);
      return -1;
    }
    return result;
  }

  // Whether the layer this process changes holds a part of the key.
  bool holdsOwn(HKEY key) const { return (layersOf(key) & own_) != 0; }
  // Whether a layer below still holds the key once its own part is gone.
  bool staysAfterRemoval(HKEY key) const { return (layersOf(key) & ~own_) != 0; }

 private:
  // A key whose layers cannot be told is taken as the process's own: its
  // deletion then fails, and says why.
  DWORD layersOf(HKEY key) const {
    DWORD layers = 0;
    return hiveKeyLayers(key, &layers) == ERROR_SUCCESS ? layers : own_;
  }

  HANDLE transaction_;
  DWORD own_ = (hiveLayers() & HIVE_LAYER_USER) != 0 ? HIVE_LAYER_USER : HIVE_LAYER_MACHINE;
};

#endif

// Opens the key at `path` as a new innermost level: the subkey `name` of
// the current innermost level, or the tree's top key when there is none.
int enter(const Deletions& deletions, std::vector<Level>& levels, const char* name,
          std::string path, const Log& log) {
  const HKEY parent = levels.empty() ? nullptr : levels.back().key.get();
  LONG status = ERROR_SUCCESS;
  KeyHandle key = deletions.open(parent, name, path, &status);
  if (!key) {
    log.failed(errnoOf(status), "Failed to open registry key %s\n", path.c_str());
    return -1;
  }
  levels.push_back({std::move(key), std::move(path)});
  return 0;
}

// Removes the key at the full path `path` with everything below it. Exactly
// one line is written for a failure, by the level that met it; what was
// deleted before it stays deleted once `deletions` is finished.
int removeTree(const Deletions& deletions, const std::string& path, const Log& log) {
  std::vector<Level> levels;
  if (enter(deletions, levels, nullptr, path, log) != 0) return -1;
  // Nothing of this process's own: nothing to remove.
  if (!deletions.holdsOwn(levels.back().key.get())) return 0;
  char name[kNameCapacity];
  while (!levels.empty()) {
    Level& level = levels.back();
    // The first subkey not kept every time: each pass deletes the one it
    // found.
    const LONG status = RegEnumKeyA(level.key.get(), level.kept, name, kNameCapacity);
    if (status == ERROR_NO_MORE_ITEMS) {
      // Emptied: closed first, then deleted through its parent.
      const bool stays = deletions.staysAfterRemoval(level.key.get());
      const std::string emptied = std::move(level.path);
      levels.pop_back();
      const HKEY parent = levels.empty() ? nullptr : levels.back().key.get();
      if (deletions.remove(parent, emptied, log) != 0) return -1;
      if (stays && !levels.empty()) ++levels.back().kept;
      continue;
    }
    if (status != ERROR_SUCCESS) {
      log.failed(errnoOf(status), "Failed to enumerate registry key %s\n", level.path.c_str());
      return -1;
    }
    std::string below = level.path + "\\" + name;
    if (enter(deletions, levels, name, std::move(below), log) != 0) return -1;
    if (!deletions.holdsOwn(levels.back().key.get())) {
      levels.pop_back();
      ++levels.back().kept;
    }
  }
  return 0;
}

int removeKeyTree(const char* path, const Log& log) {
  Deletions deletions;
  if (!deletions.begun()) {
    log.failed(errnoOf(static_cast<LONG>(GetLastError())), "Failed to open registry key %s\n",
               path);
    return -1;
  }
  int result;
  try {
    result = removeTree(deletions, path, log);
  } catch (const std::bad_alloc&) {
    // Every handle opened so far is closed as the levels go.
    log.failed(ENOMEM, "Failed to open registry key %s\n", path);
    result = -1;
  }
  return deletions.finish(result, path, log);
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
      log.failed(path == nullptr ? EINVAL : ENOMEM, "%s", kBadPathLine);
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
    log.failed(errnoOf(status), "Failed to remove registry value %s\n", name);
    return -1;
  }
  return 0;
}
