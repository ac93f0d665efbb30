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

// What a rollback does with a value changed since the change set (one that
// holds neither what the change set left nor what it found): refuse, with
// a reason that names the write that changed it and what to do instead;
// leave it as it is and put back the rest; or put back what the change set
// found over it.
enum class LaterChanges { kRefuse, kKeep, kOverwrite };

// The change set undone: each key it changed back to what it held before.
// A value that holds what it found already is left alone; one changed
// since as `later` says, named in `left` when it is kept.
EtcdStatus planRollback(EtcdClient& etcd, std::string_view prefix, const std::string& id,
                        LaterChanges later, int64_t revision, WritePlan& plan,
                        std::vector<std::string>* left);

// The values a change set left in its scope, made the same in `to`; its
// removals removed there too. Unless `keep`, the values it set are removed
// from its own scope in the same change set, so that the machines there
// follow `to` again; one changed there since is kept, and named in `left`.
EtcdStatus planPromotion(EtcdClient& etcd, std::string_view prefix, const std::string& id,
                         const Scope& to, bool keep, int64_t revision, WritePlan& plan,
                         std::vector<std::string>* left);

// A change set as the differences of a registry file: "-" before, "+"
// after each value, under its key; "; in SCOPE" before the values of
// another scope than the change set's own.
std::string changeSetDiff(std::string_view prefix, const ChangeSet& set);

}  // namespace morvix::fleet

#endif  // MORVIX_TOOLS_FLEET_CHANGE_PLANS_H_
