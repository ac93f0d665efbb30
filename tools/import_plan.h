// What an import would change: the keys and values a registry file names,
// as the registry holds them and as they would be after the import,
// compared key by key in the order of an export.
//
// A restore (`replace`) makes every key the file names hold exactly what
// the file says: values the file does not give that key, and subkeys the
// file does not name, are removed. Keys the file does not name, such as the
// parents of those it does, keep what they hold.
#ifndef MORVIX_TOOLS_IMPORT_PLAN_H_
#define MORVIX_TOOLS_IMPORT_PLAN_H_

#include <cstdio>
#include <string>
#include <vector>

#include "reg_import.h"
#include "registry_reason.h"
#include "registry_transaction.h"
#include "registry_tree.h"

namespace morvix::tool {

struct PlannedChange {
  enum class Kind { kAddKey, kRemoveKey, kAddValue, kChangeValue, kRemoveValue };
  Kind kind;
  std::string keyPath;   // full, below HKEY_LOCAL_MACHINE
  RegistryValue before;  // what is there: a changed or removed value
  RegistryValue after;   // what will be: an added or changed value
};

struct PlanCounts {
  int keysAdded = 0;
  int keysRemoved = 0;
  int valuesAdded = 0;
  int valuesChanged = 0;
  int valuesRemoved = 0;
};

// The changes that applying `changes` would make, reading the registry
// inside `transaction` when it is active. Not done when a key could not
// be read.
Outcome planImport(const std::vector<RegChange>& changes, bool replace,
                   const RegistryTransaction& transaction, std::vector<PlannedChange>& plan);

// One line for each planned change to `out` (none when null); the counts
// of what it changes.
PlanCounts printPlan(FILE* out, const std::vector<PlannedChange>& plan);

// "2 keys added, 1 removed; 3 values added, 1 changed, 0 removed", or
// "nothing".
std::string summaryOf(const PlanCounts& counts);

// Makes the planned changes, inside `transaction` when it is active.
Outcome applyPlan(const std::vector<PlannedChange>& plan, const RegistryTransaction& transaction);

}  // namespace morvix::tool

#endif  // MORVIX_TOOLS_IMPORT_PLAN_H_
