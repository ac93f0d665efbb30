// Values that a fleet agent keeps in the hive, on behalf of the fleet's
// administrators.
//
// A managed value lives in the ordinary tree, so every reader reads it as
// any other value; what makes it managed is a row of its own:
//
//   fleet_managed(key, folded, scope, sweep, covered, name, type, data,
//                 expected)
//       keyed by (key, folded) as the value is: the fleet scope whose value
//       is in place, the last full sync that saw it, the local value it
//       covers (covered = 1: name, type, data), restored when it is
//       released, and a fingerprint of the value the agent put in place
//   fleet_state(id = 1, revision, sweep)
//       the fleet's revision that the hive holds, and the number of the
//       latest full sync
//   fleet_source(id = 1, source)
//       which store that revision counts in (the agent's name for its etcd
//       cluster and prefix): a revision of another means nothing here
//
// Every change but the agent's is refused for a managed value (store.h).
// The tables are made by the agent's first transaction: a hive that no
// agent wrote to has none, and no managed values.
#ifndef MORVIX_HOST_HIVE_MANAGED_VALUES_H_
#define MORVIX_HOST_HIVE_MANAGED_VALUES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store.h"

namespace hive {

// The agent's side, on the store of a write transaction.
class ManagedValues {
 public:
  explicit ManagedValues(Store& store) : store_(store) { store.allowManagedChanges(); }

  // Makes the tables when the hive has none yet.
  LONG prepare();
  // Puts the value in place as the one `scope` gives, making its key path
  // (below HKEY_LOCAL_MACHINE) when needed; the local value it covers, if
  // any, is kept to be restored. The value is not written again when it
  // holds the same already.
  LONG set(std::string_view keyPath, std::string_view name, std::string_view scope, DWORD type,
           std::string_view data);
  // The value is no longer managed: the local value it covered comes back,
  // or, when it covered none, it is deleted. Nothing to do when it is not
  // managed.
  LONG release(std::string_view keyPath, std::string_view name);
  // A full sync: after startSweep, every value not set again before
  // endSweep is released by endSweep.
  LONG startSweep();
  LONG endSweep();
  LONG setRevision(uint64_t revision);
  // Which store the revision counts in, as the agent names it.
  LONG setSource(std::string_view source);

 private:
  LONG releaseRow(KeyId key, std::string_view folded);

  Store& store_;
};

// Which scope's value is in place at `keyPath` and `name`;
// ERROR_FILE_NOT_FOUND when the value is not managed.
LONG managedScope(Store& store, std::string_view keyPath, std::string_view name,
                  std::string* scope);
// Every value of the key at `keyPath` that the fleet manages, by its name
// as the key holds it, with its scope, in the key's order of names; none
// for a key without any.
LONG managedScopesOfKey(Store& store, std::string_view keyPath,
                        std::vector<std::pair<std::string, std::string>>* scopes);
// How many managed values are not what the agent put in place (changed or
// deleted behind its back, by a program that wrote the database itself),
// and the first of them as "KEYPATH: NAME".
LONG findDrift(Store& store, size_t* count, std::string* first);
// The fleet's revision the hive holds; 0 when it holds none.
LONG fleetRevision(Store& store, uint64_t* revision);
// The store that revision counts in; empty when the hive does not say.
LONG fleetSource(Store& store, std::string* source);

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_MANAGED_VALUES_H_
