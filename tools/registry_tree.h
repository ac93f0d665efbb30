// The registry as the program walks it: keys below the library's root,
// their subkeys and their values, through the registry calls themselves
// (the library's entry points read and write single values only).
#ifndef MORVIX_TOOLS_REGISTRY_TREE_H_
#define MORVIX_TOOLS_REGISTRY_TREE_H_

#include <functional>
#include <string>
#include <vector>

#include "key_paths.h"
#include "registry.h"
#include "registry_names.h"
#include "registry_transaction.h"

namespace morvix::tool {

// Case-insensitive order of names, the order in which keys and values are
// listed and exported.
using registry_names::lessIgnoringCase;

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

  // Inside `transaction` when one is given and active.
  LONG open(const std::string& fullPath, REGSAM access,
            const RegistryTransaction* transaction = nullptr);
  LONG create(const std::string& fullPath, const RegistryTransaction* transaction = nullptr);
  HKEY get() const { return handle_; }
  void close();

  // Subkey names and values, each in case-insensitive order.
  LONG subkeys(std::vector<std::string>& names) const;
  LONG values(std::vector<RegistryValue>& values) const;

 private:
  HKEY handle_ = nullptr;
};

// One key as a walk of the tree meets it: its full path, its own name (empty
// for the key the walk starts at), how far below that key it lies, and its
// values and subkeys in case-insensitive order, or the registry's error
// when it could not be read.
struct KeyVisit {
  const std::string& path;
  const std::string& name;
  int depth;
  LONG status;
  const std::vector<RegistryValue>& values;
  const std::vector<std::string>& subkeys;
};

// What a visit tells the walk to do next.
enum class Walk {
  kOn,            // go on, below the key just seen too
  kSkipSubkeys,   // go on, but not below the key just seen
  kStop,          // end the walk
};

// Visits the key at `fullPath` and every key below it, each before its
// subkeys, in case-insensitive order. The walk keeps its levels on the heap,
// so a tree as deep as the registry allows needs little stack. False when a
// visit stopped it.
bool walkTree(const std::string& fullPath, const std::function<Walk(const KeyVisit&)>& visit,
              const RegistryTransaction* transaction = nullptr);

// Removes the key at `fullPath` and every key below it, leaves first, inside
// `transaction` when it is active; `removed` counts the keys removed.
LONG removeTree(const std::string& fullPath, const RegistryTransaction& transaction, int* removed);

// The registry's name for a value type ("REG_SZ", ...), or its number.
std::string typeName(DWORD type);

}  // namespace morvix::tool

#endif  // MORVIX_TOOLS_REGISTRY_TREE_H_
