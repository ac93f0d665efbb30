// Retention: the change sets' records (changes/ID, made/ID and the history
// keys naming them) grow with every write and count against etcd's space
// quota; prune removes old ones, in transactions of a bounded size, never
// the newest of a scope (a write's --expect and a rollback start there).
#ifndef MORVIX_TOOLS_FLEET_FLEET_PRUNE_H_
#define MORVIX_TOOLS_FLEET_FLEET_PRUNE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "etcd_client.h"

namespace morvix::fleet {

struct PruneRequest {
  int64_t before = -1;  // remove change sets made before this time (Unix seconds); -1: any time
  int64_t keep = -1;    // keep this many newest of each scope; -1: no such bound
  size_t operationsPerTransaction = 100;  // below etcd's default --max-txn-ops of 128
};

struct PruneOutcome {
  size_t removed = 0;       // change sets
  size_t keysRemoved = 0;   // etcd keys
  size_t transactions = 0;
  std::vector<std::string> unreadable;  // records left alone: they do not read
};

// Plans at one revision and removes what the request selects: each change
// set's history keys first and its record last, so that a prune cut short
// leaves every record it did not finish, to be pruned again.
EtcdStatus pruneChangeSets(EtcdClient& etcd, const std::string& prefix,
                           const PruneRequest& request, PruneOutcome& outcome);

// "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM:SSZ", UTC, as Unix seconds; -1 when it
// is neither.
int64_t parseUtcDate(const std::string& text);

}  // namespace morvix::fleet

#endif  // MORVIX_TOOLS_FLEET_FLEET_PRUNE_H_
