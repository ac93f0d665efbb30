// What each administrator's write changes, planned from etcd as it stood at
// one revision (see change_writer.h): the keys, with what they hold then
// and are to hold after.
#ifndef MORVIX_TOOLS_FLEET_CHANGE_PLANS_H_
#define MORVIX_TOOLS_FLEET_CHANGE_PLANS_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "change_set.h"
#include "change_writer.h"
#include "etcd_client.h"
#include "reg_import.h"

namespace morvix::fleet {

// Each key to hold its value, or (none) not to be there. Keys that would
// not change are left out.
EtcdStatus planKeys(EtcdClient& etcd, std::string_view prefix, int64_t revision,
                    const std::map<std::string, std::optional<std::string>>& wanted,
                    WritePlan& plan);

// Every key in `ranges` removed; the ranges must not gain keys meanwhile.
EtcdStatus planRemovedRanges(EtcdClient& etcd, int64_t revision,
                             const std::vector<std::string>& ranges, WritePlan& plan);

// A registry file into a scope.
EtcdStatus planImport(EtcdClient& etcd, std::string_view prefix, const Scope& scope,
                      const std::vector<tool::RegChange>& file, int64_t revision, WritePlan& plan);

// A change set, its record as etcd held it at the revision.
EtcdStatus readChangeSet(EtcdClient& etcd, std::string_view prefix, const std::string& id,
                         int64_t revision, ChangeSet& set, int64_t* madeAt);

// The change set undone: each key it changed back to what it held before.
// Refused, with a reason that names the change set or the write that came
// after, when a key changed since, unless `force`.
EtcdStatus planRollback(EtcdClient& etcd, std::string_view prefix, const std::string& id,
                        bool force, int64_t revision, WritePlan& plan);

// The values a change set left in its scope, made the same in `to`; its
// removals removed there too.
EtcdStatus planPromotion(EtcdClient& etcd, std::string_view prefix, const std::string& id,
                         const Scope& to, int64_t revision, WritePlan& plan);

// A change set as the differences of a registry file: "-" before, "+"
// after each value, under its key.
std::string changeSetDiff(std::string_view prefix, const ChangeSet& set);

}  // namespace morvix::fleet

#endif  // MORVIX_TOOLS_FLEET_CHANGE_PLANS_H_
