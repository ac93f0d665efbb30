// The process's way into the hive: where it is, whether this process owns
// it, reads of the published state, and the owner's writes.
//
// Two sides of one hive (hive_files.h). The owner's live store is reachable
// by the owner alone; its writers queue for one lock (writer_lock.h), and
// each commit is published before the call returns (publisher.h). Everyone,
// the owner included, reads the published state outside a transaction,
// without any lock (published_readers.h); reads through a transacted
// handle see the live store.
//
// The live store and the published state each mend the other: the owner's
// writer publishes the live store when the published state is behind it,
// damaged or missing, and restores the live store from the published state
// when the live store lost commits (a power loss), is damaged or missing.
// Only when both are gone is the hive damaged for good.
//
// A hive that does not exist yet reads as empty and is made by the first
// write.
#ifndef MORVIX_HOST_HIVE_HIVE_H_
#define MORVIX_HOST_HIVE_HIVE_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "connection.h"
#include "hive_files.h"
#include "published_readers.h"
#include "published_state.h"
#include "publisher.h"
#include "recent_cache.h"
#include "store.h"
#include "thread_shard.h"

namespace hive {
class WriterLock;
}

namespace hive {

using ValueReport = FunctionRef<LONG(const StoredValue&)>;

// Which hive of the machine a Hive object stands for: the machine's, or the
// layer of this process's user over it (hive_layers.h). Each is a whole
// hive of its own, with its own files, lock and caches.
enum class Layer { kMachine, kUser };

class Hive {
 public:
  static Hive& machine();
  static Hive& user();
  Layer layer() const { return layer_; }

  // Runs `body` on the published state; again, from the start, when a
  // writer overtook it.
  LONG read(StoreBody body);
  // Runs `body` on the owner's live store, in a read transaction on a
  // connection of its own and without the writer lock: it sees every
  // commit, and what another program wrote to the database itself, yet
  // never waits for a writer nor makes one wait (the store keeps a log, so
  // a reader and a writer each see their own snapshot). Where the live
  // store is not there yet, the published state, which then holds the
  // same. ERROR_ACCESS_DENIED when this process does not own the hive.
  LONG readLive(StoreBody body);

  // What the process asks again and again, answered from what it remembers
  // while no commit has changed it, else from the published snapshot. The
  // key that `path` names below `base` (at `baseDepth` below the root).
  LONG resolveKey(KeyId base, unsigned baseDepth, std::string_view path, KeyId* found,
                  unsigned* depth);
  // The value `name` of `key`, handed to `report`, whose answer is the
  // call's; ERROR_FILE_NOT_FOUND when the key has no such value.
  LONG queryValue(KeyId key, std::string_view name, ValueReport report);
  // Runs `body` in one write transaction, then commits and publishes it
  // when the body succeeds; a failed body, commit or publish changes
  // nothing anyone sees. ERROR_ACCESS_DENIED when this process may not
  // change the hive.
  LONG write(StoreBody body);
  // ERROR_SUCCESS when this process may change the hive, making it if needed.
  LONG checkWritable();

  // Transactions: a write transaction that stays open across calls, on a
  // connection of its own, until it is committed or rolled back. It holds
  // the writer lock all that time. Ids are never 0.
  LONG beginTransaction(uint64_t* id);
  // Runs `body` inside the transaction; what it changes stays invisible to
  // others until the commit. A body that fails leaves the transaction as it
  // was, unless SQLite had to give up the whole transaction.
  LONG inTransaction(uint64_t id, StoreBody body);
  // Commits durably and publishes, or rolls back; either ends the
  // transaction.
  LONG commitTransaction(uint64_t id);
  LONG rollbackTransaction(uint64_t id);
  // Forgets the transaction, rolling it back when it is still open.
  LONG closeTransaction(uint64_t id);

  // The published generation, 0 when it is not known.
  uint64_t changeCount() const { return state_.current(); }
  // Calls visit(event) for each change published after `seen` up to
  // `upTo`; false when they are not all known (anything may have changed).
  template <class Visit>
  bool changesSince(uint64_t seen, uint64_t upTo, Visit visit) const {
    return state_.changesSince(seen, upTo,
                                 [&](uint64_t, const ChangeEvent& event) { visit(event); });
  }
  // Maps the state file when it is not mapped yet or was replaced; true
  // when it was mapped anew (then anything may have changed).
  bool followReplacedChangeLog();
  // The hive's directory, once it has been used.
  std::string directory();
  // Whether the hive was found, and is read from now on.
  bool found() const { return ready_.load(std::memory_order_acquire); }

  // For tests: forget the open hive, so that the next call opens the one
  // that the environment names then.
  void resetForTesting();
  // For tests: how long a writer waits for another that makes no progress;
  // zero restores the default.
  void setLockTimeoutForTesting(std::chrono::milliseconds timeout);

 private:
  enum class Need { kRead, kWrite };
  struct Transaction;
  struct Commit;
  std::shared_ptr<Transaction> findTransaction(uint64_t id);
  LONG endTransaction(uint64_t id, bool commit);

  explicit Hive(Layer layer);
  // Where this hive's files are: the machine's, or the user's layer (empty
  // for a process without a home).
  std::string findDirectory() const {
    return layer_ == Layer::kMachine ? hiveDirectory() : userLayerDirectory();
  }
  // Calls `each` for every Hive made so far, the machine's first (the order
  // in which a thread that uses both takes their locks).
  template <class Each>
  static void forEachMade(Each each) {
    for (std::atomic<Hive*>& hive : made_) {
      if (Hive* const h = hive.load(std::memory_order_acquire); h != nullptr) each(*h);
    }
  }
  static inline std::atomic<Hive*> made_[2] = {};
  // Finds the hive and, in the owner's process, moves one of the oldest
  // layout. ERROR_FILE_NOT_FOUND when it does not exist and `need` is a
  // read.
  LONG open(Need need, const HiveFiles** files, bool* owner);
  LONG migrateOldestLayout(const HiveFiles& files);
  // Maps the state file for writing, for the owner's first write.
  LONG makeStateWritable(const HiveFiles& files);
  LONG borrowLive(const HiveFiles& files, std::unique_ptr<Connection>* out);
  void giveBackLive(std::unique_ptr<Connection> connection);
  // Brings the live store and the published state together, under the
  // writer lock: publishes the live store when it is ahead, or when the
  // published state is damaged or missing (`published` is known to be
  // damaged); restores the live store when it is behind or damaged.
  // `live` may be replaced. ERROR_BADDB when neither can be trusted.
  LONG reconcile(const HiveFiles& files, std::unique_ptr<Connection>* live, bool publishedDamaged);
  // Publishes the live store again over a damaged published state, under
  // the writer lock; ERROR_BADDB when that was tried at this generation
  // already.
  LONG mendPublished(const HiveFiles& files);
  // Opens a transaction on `live` and starts recording it.
  LONG beginCommit(const HiveFiles& files, std::unique_ptr<Connection>* live, Commit* commit);
  // Ends it: commits and publishes, or rolls back. With `lock` (the
  // writer's, held), a commit that others queue behind may be handed on
  // instead: committed to the live store and left for the last of them to
  // publish with its own (Commit::handedOn); the writer then waits for it
  // (awaitPublished).
  LONG finishCommit(const HiveFiles& files, Connection& live, Commit* commit, LONG status,
                    const WriterLock* lock = nullptr);
  // Publishes the commits handed on that are not published yet, in a
  // transaction of its own on `live`, under the writer lock.
  LONG publishHandedOn(const HiveFiles& files, Connection& live);
  // Waits until `generation`, handed on, is published and synced; takes
  // the writer lock and publishes it when no other writer does.
  LONG awaitPublished(const HiveFiles& files, uint64_t generation);
  // Brings what this process remembers up to the published generation:
  // forgets what the commits since touched. Cheap when nothing changed.
  void settle();

  static int onBusy(void* connection, int attempts);
  static void beforeFork();
  static void afterForkInParent();
  static void afterForkInChild();
  void lockForFork();
  void unlockAfterForkInParent();
  void startAfterForkInChild();

  // Shared by every thread inside SQLite, exclusive to fork, so that a
  // child never inherits a connection that SQLite was using mid-call.
  const Layer layer_;
  ShardedSharedMutex gate_;
  std::mutex openMutex_;
  std::string directory_;  // empty until first use
  // Once the hive is found, calls read these without the mutex; they change
  // only when the hive is forgotten (fork, tests).
  std::atomic<bool> ready_{false};
  HiveFiles files_;
  std::atomic<bool> owner_{false};
  std::atomic<uid_t> ownerUid_{0};  // who owns the hive's directory
  std::atomic<bool> reconciled_{false};  // the owner's first write checked both sides
  std::atomic<uint64_t> mended_{0};      // the published generation last mended
  std::mutex mendMutex_;  // held while one thread mends; made anew in a forked child
  PublishedReaders readers_;
  std::mutex liveMutex_;
  std::unique_ptr<Connection> idleLive_;
  std::atomic<uint64_t> livePool_{1};  // changes when the idle live connection is forgotten
  // How long a writer waits for another that publishes nothing.
  static constexpr std::chrono::milliseconds kDefaultLockTimeout{5000};
  static std::atomic<std::chrono::milliseconds> lockTimeout_;
  PublishedState state_;
  // The writer's connections to the published databases; used under the
  // writer lock only.
  PublishedWriters writers_;
  std::mutex settleMutex_;
  std::atomic<uint64_t> settled_{0};
  std::mutex transactionsMutex_;
  std::unordered_map<uint64_t, std::shared_ptr<Transaction>> transactions_;
  uint64_t nextTransaction_ = 1;
  // Which process this is, as forks count it: a transaction belongs to the
  // process that began it, and a child's count never equals its parent's.
  // (A process id can be that of a process long gone.)
  std::atomic<uint64_t> forkEpoch_{0};
  PathCache paths_;
  ValueCache values_;
};

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_HIVE_H_
