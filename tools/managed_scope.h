// Whether the fleet manages a value, and from which scope: ls and tree mark
// such a value, get-* --json and the JSON of ls and tree name its scope (as
// value_origin.h shows it), and a refused change says why.
//
// The agent's records are published with the values, so any user who may
// read the hive may ask; the answer is as of the last published commit.
#ifndef MORVIX_TOOLS_MANAGED_SCOPE_H_
#define MORVIX_TOOLS_MANAGED_SCOPE_H_

#include <map>
#include <optional>
#include <string>

namespace morvix::tool {

// The scope ("all", "group/NAME" or "host/ID") whose value the fleet's
// agent keeps as the value `name` of the key at `fullPath`, as the hive
// holds it (not made printable); nothing when the fleet does not manage
// it, or when the hive cannot tell (a damaged record, or on Windows, where
// there is no fleet).
std::optional<std::string> managedScope(const std::string& fullPath, const std::string& name);

// The scopes of every managed value of one key, by the value's name as the
// key holds it (as its values are listed): one question for a whole key,
// however many values it holds. Empty when it holds none, or when the hive
// cannot tell.
using ManagedScopes = std::map<std::string, std::string>;
ManagedScopes managedScopesOfKey(const std::string& fullPath);

// The scope of the value `name` among `scopes`; nothing when it is not there.
std::optional<std::string> scopeIn(const ManagedScopes& scopes, const std::string& name);

}  // namespace morvix::tool

#endif  // MORVIX_TOOLS_MANAGED_SCOPE_H_
