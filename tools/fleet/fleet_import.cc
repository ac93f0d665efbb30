/*
 * Turns a parsed registry file into the changes that make one scope hold what the file says. Every
 * line is reduced into a map keyed by etcd key, so a later line overrides an earlier one and each
 * key appears once. A final pass emits, in key order, puts, deletes of keys that exist, and the
 * counts of each.
 */
#include "fleet_import.h"

#include <map>
#include <optional>
#include <set>

namespace morvix::fleet {
namespace {

using tool::RegChange;

bool startsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

}  // namespace

FleetImport planFleetImport(std::string_view prefix, const Scope& scope,
                            const std::vector<RegChange>& file,
                            const std::vector<std::string>& existing) {
  const std::set<std::string> there(existing.begin(), existing.end());
  // Each etcd key once, with what the file leaves in it: a value, or none.
  std::map<std::string, std::optional<std::string>> last;
  FleetImport plan;
  for (const RegChange& change : file) {
    switch (change.kind) {
      case RegChange::Kind::kKey: break;  // keys are implied by their values
      case RegChange::Kind::kValue:
        last[settingKey(prefix, {scope, change.keyPath, change.name})] =
            encodeSetting(change.keyPath, {change.name, change.type, change.data});
        break;
      case RegChange::Kind::kRemoveValue:
        last[settingKey(prefix, {scope, change.keyPath, change.name})] = std::nullopt;
        break;
      case RegChange::Kind::kRemoveKey:
        for (const std::string& range : settingRanges(prefix, scope, change.keyPath)) {
          plan.emptiedPrefixes.push_back(range);
          // Existing keys in a removed range are marked for deletion even though the file never
          // names them, which also puts them in `named`.
          for (const std::string& key : there) {
            if (startsWith(key, range)) last[key] = std::nullopt;
          }
          // Clears values the file set earlier inside the range, so a [-KEY] line after a value
          // line removes it; a value line after [-KEY] assigns again and wins.
          for (auto& [key, value] : last) {
            if (startsWith(key, range)) value = std::nullopt;
          }
        }
        break;
    }
  }
  for (const auto& [key, value] : last) {
    plan.named.push_back(key);
    if (value.has_value()) {
      plan.changes.push_back({EtcdChange::Kind::kPut, key, *value});
      ++plan.valuesWritten;
    } else if (there.count(key) != 0) {  // removing what is not there changes nothing
      plan.changes.push_back({EtcdChange::Kind::kDelete, key, ""});
      ++plan.valuesRemoved;
    }
  }
  return plan;
}

}  // namespace morvix::fleet
