// The process's way into the hive: where it is, whether this process may
// change it, and a pool of SQLite connections that calls borrow one at a
// time.
//
// Trust follows the files, as for files in /etc: the user who owns the
// hive's directory and files, and may write them, changes settings; every
// other process opens the database read-only and needs write access to
// nothing. A hive whose directory or files are symbolic links, are writable
// by group or others, or (for a writer) belong to another user, is refused.
//
// Every call is one SQLite transaction. A change is committed with a sync
// of the write-ahead log before the call returns; a read sees the newest
// committed state and holds it only for the call. A writer waits a bounded
// time for another writer, then fails with ERROR_BUSY.
//
// A hive that does not exist yet reads as empty and is made, directory and
// files, by the first write.
#ifndef MORVIX_HOST_HIVE_HIVE_H_
#define MORVIX_HOST_HIVE_HIVE_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "change_counter.h"
#include "connection.h"
#include "recent_cache.h"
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

  // How a read's statements see the hive: all on one snapshot, or each on
  // the newest committed state (cheaper, for a body whose answer is right
  // at the time of any one of its statements).
  enum class Snapshot { kOne, kEach };

  // Runs `body` on the newest committed state.
  LONG read(StoreBody body, Snapshot snapshot = Snapshot::kOne);
  // Runs `body` in one write transaction and commits it durably when the
  // body succeeds; a failed body changes nothing. ERROR_ACCESS_DENIED when
  // this process may not change the hive.
  LONG write(StoreBody body);
  // ERROR_SUCCESS when this process may change the hive, making it if needed.
  LONG checkWritable();

  // Transactions: a write transaction that stays open across calls, on a
  // connection of its own, until it is committed or rolled back. It holds
  // the hive's write lock all that time. Ids are never 0.
  LONG beginTransaction(uint64_t* id);
  // Runs `body` inside the transaction; what it changes stays invisible to
  // others until the commit. A body that fails leaves the transaction as it
  // was, unless SQLite had to give up the whole transaction.
  LONG inTransaction(uint64_t id, StoreBody body);
  // Commits durably (one sync), or rolls back; either ends the transaction.
  LONG commitTransaction(uint64_t id);
  LONG rollbackTransaction(uint64_t id);
  // Forgets the transaction, rolling it back when it is still open.
  LONG closeTransaction(uint64_t id);

  // The hive's change counter, 0 when it is not known; and the key paths
  // and values found under it.
  uint64_t changeCount() const { return changes_.current(); }
  // Waits until the change counter is past `seen` (changeCount), without
  // polling.
  LONG waitForChange(uint64_t seen) const { return changes_.waitPast(seen); }
  PathCache& paths() { return paths_; }
  ValueCache& values() { return values_; }

  // For tests: forget the open hive, so that the next call opens the one
  // that MORVIX_HIVE names then.
  void resetForTesting();
  // For tests: how long a writer waits for another; zero restores the
  // default.
  void setLockTimeoutForTesting(std::chrono::milliseconds timeout);

 private:
  enum class Need { kRead, kWrite };
  struct Transaction;
  std::shared_ptr<Transaction> findTransaction(uint64_t id);
  LONG endTransaction(uint64_t id, bool commit);

  Hive();
  // A connection for `need`, from the pool or newly opened; ERROR_FILE_NOT_FOUND
  // when the hive does not exist and `need` is a read.
  LONG borrow(Need need, std::unique_ptr<Connection>* out);
  template <class Attempt>
  LONG retryWhileBusy(Attempt attempt);
  LONG readOnce(StoreBody body, Snapshot snapshot);
  LONG writeOnce(StoreBody body);
  LONG checkWritableOnce();
  void giveBack(std::unique_ptr<Connection> connection);
  LONG openConnection(Need need, std::unique_ptr<Connection>* out);
  void closeIdle(bool emptyTheLog);

  static int onBusy(void* connection, int attempts);
  static void beforeFork();
  static void afterForkInParent();
  static void afterForkInChild();
  static void atExit();

  // Shared by every thread inside SQLite, exclusive to fork, so that a
  // child never inherits a lock that SQLite held mid-call. A thread waiting
  // for another process's lock lets go of it, so fork never waits for
  // another process.
  ShardedSharedMutex gate_;
  std::mutex poolMutex_;      // for directory_
  std::string directory_;    // empty until first use
  std::atomic<uint64_t> generation_{1};  // changes when the pool is emptied
  // Idle connections, one set a thread shard, so that a thread finds its
  // own connection again without a lock that other threads take.
  struct alignas(64) IdleShard {
    std::mutex mutex;
    std::vector<std::unique_ptr<Connection>> idle;
  };
  IdleShard idle_[kThreadShards];
  // How long a writer waits for another writer before it gives up.
  static constexpr std::chrono::milliseconds kDefaultLockTimeout{5000};
  std::atomic<std::chrono::milliseconds> lockTimeout_;
  ChangeCounter changes_;
  std::atomic<bool> startedWriting_{false};
  std::mutex transactionsMutex_;
  std::unordered_map<uint64_t, std::shared_ptr<Transaction>> transactions_;
  uint64_t nextTransaction_ = 1;
  // This process's id, kept: asking the system costs a call each time.
  std::atomic<pid_t> process_;
  PathCache paths_;
  ValueCache values_;
};

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_HIVE_H_
