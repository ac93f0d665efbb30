#include "managed_scope.h"

#if !defined(_WIN32)
#include "hive_fleet.h"
#endif

namespace morvix::tool {

#if defined(_WIN32)
std::optional<std::string> managedScope(const std::string&, const std::string&) { return {}; }
ManagedScopes managedScopesOfKey(const std::string&) { return {}; }
#else
std::optional<std::string> managedScope(const std::string& fullPath, const std::string& name) {
  // A scope's name is at most 64 characters (fleet_layout.h); a longer
  // record, which only damage makes, is shown cut.
  char scope[256];
  // Outside a transaction: the published records, readable by every reader
  // of the hive and read without the writer lock.
  const LONG status = hiveFleetScope(nullptr, fullPath.c_str(), name.c_str(), scope, sizeof scope);
  if (status != ERROR_SUCCESS) return {};
  return std::string(scope);
}

ManagedScopes managedScopesOfKey(const std::string& fullPath) {
  ManagedScopes scopes;
  auto each = [](void* context, LPCSTR name, LPCSTR scope) {
    static_cast<ManagedScopes*>(context)->emplace(name, scope);
  };
  if (hiveFleetScopesOfKey(nullptr, fullPath.c_str(), each, &scopes) != ERROR_SUCCESS) return {};
  return scopes;
}
#endif

std::optional<std::string> scopeIn(const ManagedScopes& scopes, const std::string& name) {
  const auto found = scopes.find(name);
  if (found == scopes.end()) return {};
  return found->second;
}

}  // namespace morvix::tool
