// The agent: keeps a machine's hive holding what the fleet says for it.
//
// The hive stores the fleet revision it holds, in the same commit as the
// values that revision brought. So:
//   - a hive at revision 0 (first start), or one whose revision etcd has
//     compacted away, is synced whole: every scope the machine reads, read
//     in pages at one revision, applied as one local transaction that also
//     releases every managed value the fleet no longer sets;
//   - otherwise one watch runs from the stored revision + 1, and each of
//     its answers (whole revisions) is one local transaction, so a program
//     never sees half of an administrator's change and a restart goes on
//     where it stopped;
//   - a change to this machine's member record (its groups) is a full sync;
//   - etcd that cannot be reached, or a hive that refuses a commit, is
//     tried again after a growing, jittered pause; an answer that did not
//     come is never taken for "no values";
//   - a setting that cannot be applied (not a setting, a key outside the
//     library's root, a name the hive does not take) is skipped, reported,
//     and not tried again until it changes; the rest is applied.
//
// Every read of etcd comes before the local transaction it feeds (a whole
// sync's pages, the values a removal falls back to): the hive's writer
// lock is held only while the hive changes, never while etcd is asked, so
// a slow or silent etcd never holds up a program that writes the hive.
//
// Precedence: host over the machine's groups in their order over all. The
// hive records which scope gave each managed value; a removal in that scope
// falls back to the next scope's value as etcd held it at that revision.
#ifndef MORVIX_TOOLS_FLEET_FLEET_AGENT_H_
#define MORVIX_TOOLS_FLEET_FLEET_AGENT_H_

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "etcd_client.h"

namespace morvix::fleet {

struct AgentOptions {
  EtcdOptions etcd;
  std::string prefix;
  std::string host;  // this machine's id
  // Stop once the hive holds this revision or a later one (0: never), for
  // tests and for a one-off sync.
  int64_t until = 0;
  FILE* log = stderr;
  bool verbose = false;  // a line for every local commit
  bool report = true;    // the agent's status, in etcd
  // The lease that says the agent is alive: its key goes this long after
  // the agent stopped keeping it.
  std::chrono::seconds leaseTtl{30};
  // For programs that run agents of their own: called once the hive holds
  // a revision (a full sync, or what the watch brought); and a flag that stops the agent at its
  // next answer.
  std::function<void(int64_t revision)> applied;
  const std::atomic<bool>* stop = nullptr;
  // For a service manager: `ready` is called once, when the hive is first
  // in step with etcd (a whole sync made, or the revision it holds found
  // good); `alive` each time the agent's loop comes round, which it does at
  // least every `aliveEvery` while it works (etcd is asked how far the
  // watch has come when nothing else arrives). Not called while the loop is
  // stuck.
  std::function<void()> ready;
  std::function<void()> alive;
  std::chrono::milliseconds aliveEvery{0};
  // Where to write the agent's metrics, in Prometheus's text format (for
  // node exporter's textfile collector), whole, by renaming a file written
  // beside it; empty: none.
  std::string metricsFile;
};

// Runs until `until` is reached, or the hive cannot be written at all;
// returns the program's exit status.
int runAgent(const AgentOptions& options);

}  // namespace morvix::fleet

#endif  // MORVIX_TOOLS_FLEET_FLEET_AGENT_H_
