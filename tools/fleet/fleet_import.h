// A registry file imported into a scope of the fleet: the whole file as one
// etcd transaction of single keys, so that every machine applies it at once
// or not at all. A file is never split: one too large for a transaction is
// refused whole.
#ifndef MORVIX_TOOLS_FLEET_FLEET_IMPORT_H_
#define MORVIX_TOOLS_FLEET_FLEET_IMPORT_H_

#include <string>
#include <string_view>
#include <vector>

#include "etcd_client.h"
#include "fleet_layout.h"
#include "reg_import.h"

namespace morvix::fleet {

struct FleetImport {
  std::vector<EtcdChange> changes;  // puts and removals of single keys, each key once
  // The ranges that [-KEY] lines emptied, as they were read: the
  // transaction holds only if none of them changed since.
  std::vector<std::string> emptiedPrefixes;
  // Every key the plan depends on: those the file names, and those of
  // `existing` that its [-KEY] lines remove, changed or not.
  std::vector<std::string> named;
  int valuesWritten = 0;
  int valuesRemoved = 0;
};

// The etcd changes that make `scope` hold what the file says, given the
// keys the scope holds now (`existing`, its etcd keys).
FleetImport planFleetImport(std::string_view prefix, const Scope& scope,
                            const std::vector<tool::RegChange>& file,
                            const std::vector<std::string>& existing);

}  // namespace morvix::fleet

#endif  // MORVIX_TOOLS_FLEET_FLEET_IMPORT_H_
