// One registry transaction for a batch of changes, where the registry has
// them: always on our Linux hive; on Windows where the system's transacted
// registry calls work (loaded at run time: Wine, for one, answers them with
// ERROR_CALL_NOT_IMPLEMENTED). Where there is none, every call goes to the
// registry directly, one change at a time.
#ifndef MORVIX_TOOLS_REGISTRY_TRANSACTION_H_
#define MORVIX_TOOLS_REGISTRY_TRANSACTION_H_

#include <string>

#include "registry.h"

namespace morvix::tool {

class RegistryTransaction {
 public:
  RegistryTransaction() = default;
  RegistryTransaction(const RegistryTransaction&) = delete;
  RegistryTransaction& operator=(const RegistryTransaction&) = delete;
  // Rolls back what was not committed.
  ~RegistryTransaction();

  // Begins a transaction. kNotImplemented when this registry has none: the
  // calls below then act at once. Any other failure is the registry's
  // error, and nothing should be changed.
  static constexpr LONG kNotImplemented = 120;  // ERROR_CALL_NOT_IMPLEMENTED
  LONG begin();
  bool active() const { return handle_ != nullptr; }
  // The transaction itself, for the calls that take one; null when none.
  HANDLE handle() const { return handle_; }

  // Keys below HKEY_LOCAL_MACHINE, inside the transaction when one is active.
  LONG create(const std::string& fullPath, HKEY* key) const;
  LONG open(const std::string& fullPath, REGSAM access, HKEY* key) const;
  LONG removeKey(HKEY parent, const char* name) const;

  // Makes every change visible at once; the transaction ends either way.
  LONG commit();

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace morvix::tool

#endif  // MORVIX_TOOLS_REGISTRY_TRANSACTION_H_
