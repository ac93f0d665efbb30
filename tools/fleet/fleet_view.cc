/*
 * Picks, for each value a machine reads, the setting from its highest-ranked scope. The rank of a
 * setting is its scope's index in the list from scopesOf, and settings whose scope is missing from
 * that list are dropped. Values are matched through identityOf, so spellings that fold alike
 * compete.
 */
#include "fleet_view.h"

#include <algorithm>

#include "registry_names.h"

namespace morvix::fleet {

std::string identityOf(const std::string& fullKeyPath, const std::string& name) {
  // A key path holds no NUL: the two parts cannot run into each other.
  return registry_names::folded(fullKeyPath) + std::string(1, '\0') + registry_names::folded(name);
}

FleetView viewOf(const std::vector<FleetSetting>& settings, const std::string& host,
                 const std::vector<std::string>& groups) {
  const std::vector<Scope> order = scopesOf(host, groups);
  auto rank = [&](const Scope& scope) {
    // A scope not in order ranks order.size(), past every listed one.
    return static_cast<size_t>(std::find(order.begin(), order.end(), scope) - order.begin());
  };
  FleetView view;
  for (const FleetSetting& setting : settings) {
    const size_t mine = rank(setting.place.scope);
    if (mine == order.size()) continue;  // a scope this machine does not read
    const std::string identity = identityOf(setting.place.fullKeyPath, setting.place.name);
    auto found = view.find(identity);
    if (found == view.end()) {
      view.emplace(identity, Winner{setting, {}});
      continue;
    }
    Winner& winner = found->second;
    // On equal rank the setting seen first stays. The losing scope goes into covered either way,
    // in input order, until the sort below puts it in rank order.
    if (mine < rank(winner.setting.place.scope)) {
      winner.covered.push_back(winner.setting.place.scope);
      winner.setting = setting;
    } else {
      winner.covered.push_back(setting.place.scope);
    }
  }
  for (auto& [identity, winner] : view) {
    std::sort(winner.covered.begin(), winner.covered.end(),
              [&](const Scope& a, const Scope& b) { return rank(a) < rank(b); });
  }
  return view;
}

}  // namespace morvix::fleet
