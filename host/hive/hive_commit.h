// What a commit of the live store carries on its way to being published,
// and what a transaction that stays open across calls keeps: shared by the
// hive's writes (hive.cc) and its transactions (hive_transactions.cc).
#ifndef MORVIX_HOST_HIVE_HIVE_COMMIT_H_
#define MORVIX_HOST_HIVE_HIVE_COMMIT_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "connection.h"
#include "hive.h"
#include "hive_files.h"
#include "publisher.h"
#include "writer_lock.h"

namespace hive {

// The version of a live store's state, for enumeration marks: never equal
// to a published generation.
inline uint64_t liveVersion(Connection& live) {
  constexpr uint64_t kLiveVersion = uint64_t{1} << 63;
  return kLiveVersion | static_cast<uint64_t>(sqlite3_total_changes64(live.handle()));
}

// One transaction on the live store on its way to being published.
struct Hive::Commit {
  uint64_t generation = 0;  // the live store's before it
  int64_t changesBefore = 0;
  int schemaBefore = 0;  // a new table is not in the changes: all is published
  ChangeRecorder recorder;
  std::vector<ChangeEvent> events;
  bool overflow = false;
  // Set when the commit was handed on (Hive::finishCommit): it is in the
  // live store, as `generation` + 1, and not yet published.
  bool handedOn = false;
  // A commit of nothing, made only to publish what others handed on.
  bool publishingOnly = false;
};

// A transaction's connection and lock, used by one thread at a time. It
// belongs to the process that began it: a child after fork may not touch
// it.
struct Hive::Transaction {
  std::mutex mutex;
  HiveFiles files;
  WriterLock lock;
  std::unique_ptr<Connection> connection;  // null once ended
  Commit commit;
  uint64_t forkEpoch = 0;
};

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_HIVE_COMMIT_H_
