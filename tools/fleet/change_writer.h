// Writes a change set: the changes an administrator's command plans, its
// record, its history keys and the newest id of each scope it changes, as
// one etcd transaction. The plan is made from etcd as it stood at one
// revision, and the transaction holds only if nothing it read changed
// since, as etcd's own software transactional memory (clientv3's
// concurrency/stm.go) does it: each key it read was last changed at the
// revision it was read with, or is still not there, and no key of a range
// it read whole was put since. So each record's "before" is exactly what
// the change replaced, even when another write removed the key meanwhile; a
// plan overtaken by another write is made again.
//
// A write is made at most once under its id: the transaction also holds
// only while no change set has that id. A write whose answer was lost (a
// time-out) is asked again under the same id, and so is a command given
// --id: either finds the first attempt, if it landed, and makes nothing
// more.
#ifndef MORVIX_TOOLS_FLEET_CHANGE_WRITER_H_
#define MORVIX_TOOLS_FLEET_CHANGE_WRITER_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "change_set.h"
#include "etcd_client.h"
#include "fleet_identity.h"

namespace morvix::fleet {

struct WriteRequest {
  Scope scope;          // the scope the change set belongs to
  std::string command;  // as given: a retry under the same id must give the same
  std::string comment;
  std::string origin;
  std::string id;      // a retry's id; a new one when empty
  std::string expect;  // the scope's newest change set must be this one ("none": no change set)
};

// What a write changes, planned from etcd as it stood at one revision: each
// key with what it held then and what it is to hold; every key the plan
// read, with the revision that last changed it then (0: it was not there);
// and the ranges it read whole, which must gain no key. Every key changed
// is among those read.
struct WritePlan {
  std::vector<KeyChange> changes;
  std::map<std::string, int64_t> read;
  std::vector<std::string> unchangedRanges;
};
using Planner = std::function<EtcdStatus(EtcdClient& etcd, int64_t revision, WritePlan& plan)>;

struct WriteOutcome {
  std::string id;  // empty when the plan changed nothing and nothing was written
  int64_t revision = 0;
  bool madeBefore = false;  // a retry found the change set made already
  size_t changed = 0;       // the keys it changed
};

EtcdStatus writeChangeSet(EtcdClient& etcd, std::string_view prefix, const WriteRequest& request,
                          const Identity& who, const Planner& plan, WriteOutcome& outcome);

}  // namespace morvix::fleet

#endif  // MORVIX_TOOLS_FLEET_CHANGE_WRITER_H_
