// What a machine takes from the fleet: of every setting it can see, the one
// that wins for each value. Its host's scope wins over its groups, in the
// order of its member record, which win over all.
#ifndef MORVIX_TOOLS_FLEET_FLEET_VIEW_H_
#define MORVIX_TOOLS_FLEET_FLEET_VIEW_H_

#include <map>
#include <string>
#include <vector>

#include "fleet_layout.h"

namespace morvix::fleet {

struct FleetSetting {
  SettingPlace place;
  RegistryValue value;
};

struct Winner {
  FleetSetting setting;
  std::vector<Scope> covered;  // the scopes that also set it, and lose
};

// By folded key path and value name (identityOf).
using FleetView = std::map<std::string, Winner>;

// One value's identity, whatever its spelling: the folded key path and
// value name.
std::string identityOf(const std::string& fullKeyPath, const std::string& name);

// The winner for each value among `settings`, for the machine `host` in
// `groups`; settings of scopes it does not read are passed over.
FleetView viewOf(const std::vector<FleetSetting>& settings, const std::string& host,
                 const std::vector<std::string>& groups);

}  // namespace morvix::fleet

#endif  // MORVIX_TOOLS_FLEET_FLEET_VIEW_H_
