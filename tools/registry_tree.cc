/*
 * Wraps an open registry key that reads its subkeys and values as lists sorted by
 * lessIgnoringCase. On top of it sit a depth-first walk that hands each key to a visitor and a
 * removal that deletes a tree from its leaves up. Every key either one touches goes through
 * RegistryKey, so it is opened inside the given transaction when there is one. Both keep their
 * pending keys in heap vectors instead of recursing.
 */
#include "registry_tree.h"

#include <algorithm>
#include <utility>

namespace morvix::tool {

RegistryKey::~RegistryKey() { close(); }

// Resetting to null lets open, create and the destructor call this again without closing one
// handle twice.
void RegistryKey::close() {
  if (handle_ != nullptr) RegCloseKey(handle_);
  handle_ = nullptr;
}

// Any key held before is closed first, so one RegistryKey can serve path after path; with a
// transaction the open is left to it, else the path is taken below HKEY_LOCAL_MACHINE.
LONG RegistryKey::open(const std::string& fullPath, REGSAM access,
                       const RegistryTransaction* transaction) {
  close();
  if (transaction != nullptr) return transaction->open(fullPath, access, &handle_);
  return RegOpenKeyExA(HKEY_LOCAL_MACHINE, fullPath.c_str(), 0, access, &handle_);
}

LONG RegistryKey::create(const std::string& fullPath, const RegistryTransaction* transaction) {
  close();
  if (transaction != nullptr) return transaction->create(fullPath, &handle_);
  return RegCreateKeyExA(HKEY_LOCAL_MACHINE, fullPath.c_str(), 0, nullptr,
                         REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &handle_, nullptr);
}

LONG RegistryKey::subkeys(std::vector<std::string>& names) const {
  names.clear();
  char name[1024];
  for (DWORD index = 0;; ++index) {
    DWORD length = sizeof name;
    const LONG status =
        RegEnumKeyExA(handle_, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) return status;
    names.emplace_back(name, length);
  }
  std::sort(names.begin(), names.end(), lessIgnoringCase);
  return ERROR_SUCCESS;
}

LONG RegistryKey::values(std::vector<RegistryValue>& values) const {
  values.clear();
  std::vector<char> name(16384 + 1);
  std::string data(4096, '\0');
  for (DWORD index = 0;;) {
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size());
    const LONG status = RegEnumValueA(handle_, index, name.data(), &nameLength, nullptr, &type,
                                      reinterpret_cast<BYTE*>(data.data()), &size);
    if (status == ERROR_NO_MORE_ITEMS) break;
    // A value larger than the buffer comes back as ERROR_MORE_DATA with its size, so the same
    // index is asked again: a 6000-byte value grows data from 4096 to 6000. The buffer never
    // shrinks, and substr keeps only this value's bytes.
    if (status == ERROR_MORE_DATA && size > data.size()) {
      data.resize(size);  // and ask for the same value again
      continue;
    }
    if (status != ERROR_SUCCESS) return status;
    values.push_back({std::string(name.data(), nameLength), type, data.substr(0, size)});
    ++index;
  }
  std::sort(values.begin(), values.end(), [](const RegistryValue& a, const RegistryValue& b) {
    return lessIgnoringCase(a.name, b.name);
  });
  return ERROR_SUCCESS;
}

bool walkTree(const std::string& fullPath, const std::function<Walk(const KeyVisit&)>& visit,
              const RegistryTransaction* transaction) {
  struct Level {
    std::string path;
    std::vector<std::string> subkeys;
    size_t next = 0;
  };
  std::vector<Level> levels;
  auto enter = [&](std::string path, const std::string& name) {
    RegistryKey key;
    std::vector<RegistryValue> values;
    std::vector<std::string> subkeys;
    LONG status = key.open(path, KEY_READ, transaction);
    if (status == ERROR_SUCCESS) status = key.values(values);
    if (status == ERROR_SUCCESS) status = key.subkeys(subkeys);
    if (status != ERROR_SUCCESS) {
      values.clear();
      subkeys.clear();
    }
    // KeyVisit holds references to path and the vectors, so path is moved into a level only after
    // the visit; depth is the count of open levels, 0 for the starting key, and a key that failed
    // to read is still visited with its status and empty lists.
    const Walk next =
        visit(KeyVisit{path, name, static_cast<int>(levels.size()), status, values, subkeys});
    // Only kOn pushes a level, so after kSkipSubkeys none of the key's subkeys is reached.
    if (next == Walk::kOn) levels.push_back({std::move(path), std::move(subkeys)});
    return next != Walk::kStop;
  };
  bool going = enter(fullPath, std::string());
  while (going && !levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.subkeys.size()) {
      levels.pop_back();
      continue;
    }
    // The name is copied and the child path built before enter runs, because enter may push a
    // level and reallocate levels, after which `level` would no longer refer to a live element.
    const std::string name = level.subkeys[level.next++];
    going = enter(level.path + "\\" + name, name);
  }
  return going;
}

LONG removeTree(const std::string& fullPath, const RegistryTransaction& transaction, int* removed) {
  // The registry deletes only keys without subkeys: go down to a leaf,
  // delete it, and look again from its parent. Kept on the heap, not the
  // stack, for the deepest trees.
  std::vector<std::string> path{fullPath};
  while (!path.empty()) {
    std::vector<std::string> subkeys;
    LONG status;
    {
      RegistryKey key;  // closed before its deletion
      status = key.open(path.back(), KEY_READ, &transaction);
      if (status == ERROR_SUCCESS) status = key.subkeys(subkeys);
    }
    if (status != ERROR_SUCCESS) return status;
    // Only the first subkey is followed; once it is deleted the parent is reopened and its next
    // subkey comes up. For A holding B holding C, path grows A, A\B, A\B\C, then C, B and A are
    // deleted in turn.
    if (!subkeys.empty()) {
      path.push_back(path.back() + "\\" + subkeys.front());
      continue;
    }
    const size_t separator = path.back().rfind('\\');
    const std::string parentPath =
        separator != std::string::npos ? path.back().substr(0, separator) : std::string();
    const std::string leaf =
        separator != std::string::npos ? path.back().substr(separator + 1) : path.back();
    RegistryKey parent;
    if ((status = parent.open(parentPath, KEY_ALL_ACCESS, &transaction)) != ERROR_SUCCESS ||
        (status = transaction.removeKey(parent.get(), leaf.c_str())) != ERROR_SUCCESS) {
      return status;
    }
    // removed is added to, not reset, and after an error it already counts the keys deleted before
    // it.
    ++*removed;
    path.pop_back();
  }
  return ERROR_SUCCESS;
}

std::string typeName(DWORD type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK: return "REG_LINK";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return "type " + std::to_string(type);
  }
}

}  // namespace morvix::tool
