// The registry as the program walks it: keys below the library's root,
// their subkeys and their values, through the registry calls themselves
// (the library's entry points read and write single values only).
#ifndef MORVIX_TOOLS_REGISTRY_TREE_H_
#define MORVIX_TOOLS_REGISTRY_TREE_H_

#include <string>
#include <vector>

#include "registry.h"

namespace morvix::tool {

// Every key the program names lies below this key of HKEY_LOCAL_MACHINE.
inline constexpr char kRootKey[] = "Software\\Quillmar";

// The full key path below HKEY_LOCAL_MACHINE of a caller path: parts split at
// slashes and backslashes, empty parts dropped.
std::string fullKeyPath(const std::string& callerPath);

// Case-insensitive order of names, the order in which keys and values are
// listed and exported.
bool lessIgnoringCase(const std::string& a, const std::string& b);

struct RegistryValue {
  std::string name;
  DWORD type = 0;
  std::string data;  // the bytes as stored
};

// An open registry key, closed when dropped.
class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey();

  LONG open(const std::string& fullPath, REGSAM access);
  LONG create(const std::string& fullPath);
  HKEY get() const { return handle_; }

  // Subkey names and values, each in case-insensitive order.
  LONG subkeys(std::vector<std::string>& names) const;
  LONG values(std::vector<RegistryValue>& values) const;

 private:
  void close();
  HKEY handle_ = nullptr;
};

// The registry's name for a value type ("REG_SZ", ...), or its number.
std::string typeName(DWORD type);

}  // namespace morvix::tool

#endif  // MORVIX_TOOLS_REGISTRY_TREE_H_
