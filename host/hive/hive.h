// The process's connection to the hive: one LMDB environment, opened on
// first use and shared by every thread.
//
// Reads run on a snapshot of the newest committed state, through a read
// transaction that each thread keeps and renews per call, so a read costs no
// system call and takes no lock in the file. A snapshot is never held past
// the call that took it: an idle thread pins no pages. Writes run in one
// LMDB write transaction per call, committed with a sync, so a change that a
// call reports done survives a crash or a power loss.
//
// The environment is opened read-write when this process may write the
// hive's data file and read-only otherwise; a hive that does not exist yet
// reads as empty and is made, directory and files, by the first write.
//
// Limits: when the map fills, it is doubled and the write retried; another
// process's larger map is adopted when a transaction notices it. After fork
// the child opens its own environment, as LMDB requires; the parent's is
// abandoned in the child, never closed, since closing it would drop locks
// that belong to the parent.
#ifndef MORVIX_HOST_HIVE_HIVE_H_
#define MORVIX_HOST_HIVE_HIVE_H_

#include <lmdb.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "store.h"
#include "thread_shard.h"

namespace hive {

// A non-owning reference to a callable, for bodies run inside a transaction.
template <class Signature> class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  FunctionRef(F& f)  // NOLINT: implicit by design
      : object_(&f), call_([](void* o, Args... a) -> R {
          return (*static_cast<F*>(o))(a...);
        }) {}
  R operator()(Args... a) const { return call_(object_, a...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

using StoreBody = FunctionRef<LONG(Store&)>;

class Hive {
 public:
  static Hive& instance();

  // Runs `body` on the newest committed snapshot. `snapshot` receives an id
  // that changes whenever the hive does (0 for the hive not yet made).
  LONG read(StoreBody body, uint64_t* snapshot = nullptr);

  // Runs `body` in one write transaction and commits it durably when the
  // body succeeds; a failed body changes nothing. ERROR_ACCESS_DENIED when
  // this process may not write the hive.
  LONG write(StoreBody body);

  // ERROR_SUCCESS when this process may write the hive, making it if needed.
  LONG checkWritable();

  // For tests: forget the open environment, so that the next call opens the
  // hive that MORVIX_HIVE names then. No handle may be open.
  void resetForTesting();
  // For tests: the map size of environments opened from now on.
  void setInitialMapSizeForTesting(size_t bytes);

 private:
  struct ThreadReader;
  friend struct ThreadReader;
  enum class Need { kRead, kWrite };

  Hive();
  // With the gate held shared: make sure an environment is open as `need`
  // asks. May drop and retake the gate.
  LONG ensureOpen(std::shared_lock<ShardedSharedMutex>& gate, Need need);
  LONG openLocked(Need need);
  void abandonLocked();
  void adoptMapSize(std::shared_lock<ShardedSharedMutex>& gate);
  LONG growMap(std::shared_lock<ShardedSharedMutex>& gate, size_t seen);
  // After a transaction could not begin: adopts a map that another process
  // grew, or replaces an environment that refuses all work; true when the
  // transaction should be tried again.
  bool recoveredToRetry(int rc, std::shared_lock<ShardedSharedMutex>& gate);
  void recoverFromPanic(std::shared_lock<ShardedSharedMutex>& gate);
  static ThreadReader& threadReader();
  void releaseThreadReader(ThreadReader& reader);

  static void beforeFork();
  static void afterForkInParent();
  static void afterForkInChild();

  ShardedSharedMutex gate_;  // shared by each call, exclusive to (re)map
  MDB_env* env_ = nullptr;
  std::string directory_;  // of env_
  bool writable_ = false;
  uint64_t generation_ = 1;  // changes whenever env_ is replaced
  size_t initialMapSize_;
  // Environments and transactions that may not be closed (see above), kept
  // reachable so that they are not mistaken for leaks.
  std::vector<void*> abandoned_;
  std::mutex abandonedMutex_;  // for abandoned_ while the gate is shared
};

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_HIVE_H_
