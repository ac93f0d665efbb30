#include "hive.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <thread>

#include "legacy_layout.h"
#include "snapshot_builder.h"
#include "writer_lock.h"

namespace hive {
namespace {

// Connections kept for later calls, a shard; more threads at once open
// more, and the extra ones are closed when they come back.
constexpr size_t kMaxIdlePerShard = 1;
// How long a snapshot connection is trusted to be the published one
// without looking at the file, should the change log say nothing (a writer
// that died between its publish and raising the generation, a log that
// was replaced).
constexpr std::chrono::seconds kLongestTrust{1};
// The versions of a live store, for enumeration marks: never equal to a
// snapshot's generation.
constexpr uint64_t kLiveVersion = uint64_t{1} << 63;

uint64_t liveVersion(Connection& live) {
  return kLiveVersion | static_cast<uint64_t>(sqlite3_total_changes64(live.handle()));
}

}  // namespace

// One transaction on the live store on its way to being published.
struct Hive::Commit {
  uint64_t generation = 0;  // the live store's before it
  int64_t changesBefore = 0;
  int schemaBefore = 0;  // a new table is not in the changes: all is published
  ChangeRecorder recorder;
  std::vector<ChangeEvent> events;
  bool overflow = false;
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
  pid_t owner;
};

Hive& Hive::instance() {
  // Never destroyed: threads may still call in while the process exits.
  static Hive* const hive = new Hive();
  return *hive;
}

Hive::Hive() : lockTimeout_(kDefaultLockTimeout), process_(getpid()) {
  pthread_atfork(&Hive::beforeFork, &Hive::afterForkInParent, &Hive::afterForkInChild);
}

// A connection may not cross fork: SQLite's record of the locks it holds
// would not match the child's, which holds none. So the idle ones are closed
// first, while no thread is inside SQLite, and the child starts afresh.
void Hive::beforeFork() {
  Hive& hive = instance();
  hive.gate_.lock();
  hive.transactionsMutex_.lock();
  hive.openMutex_.lock();
  hive.settleMutex_.lock();
  hive.liveMutex_.lock();
  hive.idleLive_.reset();
  for (IdleShard& shard : hive.idle_) {
    shard.mutex.lock();
    shard.idle.clear();
  }
  hive.paths_.lockAll();
  hive.values_.lockAll();
}
void Hive::afterForkInParent() {
  Hive& hive = instance();
  hive.values_.unlockAll();
  hive.paths_.unlockAll();
  for (IdleShard& shard : hive.idle_) shard.mutex.unlock();
  hive.liveMutex_.unlock();
  hive.settleMutex_.unlock();
  hive.openMutex_.unlock();
  hive.transactionsMutex_.unlock();
  hive.gate_.unlock();
}
void Hive::afterForkInChild() {
  Hive& hive = instance();
  // Connections that other threads had borrowed stay with those threads,
  // which the child does not have; they are never given back.
  ++hive.generation_;
  hive.process_ = getpid();
  // The child may become another user before it calls: it looks again.
  hive.ready_ = false;
  hive.prepared_ = false;
  hive.values_.unlockAll();
  hive.paths_.unlockAll();
  for (IdleShard& shard : hive.idle_) shard.mutex.unlock();
  hive.liveMutex_.unlock();
  hive.settleMutex_.unlock();
  hive.openMutex_.unlock();
  hive.transactionsMutex_.unlock();
  hive.gate_.replaceAfterFork();
}

void Hive::closeIdle() {
  std::vector<std::unique_ptr<Connection>> closing;
  for (IdleShard& shard : idle_) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (auto& connection : shard.idle) closing.push_back(std::move(connection));
    shard.idle.clear();
  }
  std::lock_guard<std::mutex> lock(liveMutex_);
  idleLive_.reset();
}

// The live store is the owner's alone, and its writers hold the writer lock
// first: SQLite's lock is only ever held by a program other than ours, for
// which a writer waits a bounded time.
int Hive::onBusy(void* connection, int) {
  Hive& hive = instance();
  auto* waiting = static_cast<Connection*>(connection);
  const auto waited = std::chrono::steady_clock::now() - waiting->waitStart;
  if (waited >= hive.lockTimeout_.load()) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

bool Hive::followReplacedChangeLog() {
  std::lock_guard<std::mutex> lock(openMutex_);
  if (!ready_) return false;
  struct stat st;
  if (lstat(files_.changes().c_str(), &st) != 0) return false;
  if (st.st_ino == changes_.inode() && st.st_dev == changes_.device()) return false;
  changes_.open(files_.changes(), owner_ && prepared_);
  return true;
}

std::string Hive::directory() {
  std::lock_guard<std::mutex> lock(openMutex_);
  if (directory_.empty()) directory_ = hiveDirectory();
  return directory_;
}

LONG Hive::open(Need need, const HiveFiles** out, bool* owner) {
  if (ready_.load(std::memory_order_acquire) && (need == Need::kRead || prepared_ || !owner_)) {
    *out = &files_;
    *owner = owner_;
    return ERROR_SUCCESS;
  }
  std::lock_guard<std::mutex> lock(openMutex_);
  if (directory_.empty()) directory_ = hiveDirectory();
  if (!ready_) files_.directory = directory_;
  const HiveFiles* files = &files_;
  *out = files;
  HiveState state;
  LONG status = inspectHive(directory_, &state);
  if (status != ERROR_SUCCESS) return status;
  // A directory made ahead (by the package, or by hand) gets its live side
  // at the owner's first write, like a hive that is not there at all.
  if (need == Need::kWrite && (!state.exists || (state.owner && !state.live && !state.legacy))) {
    if ((status = makeHive(*files)) != ERROR_SUCCESS) return status;
    if ((status = inspectHive(directory_, &state)) != ERROR_SUCCESS) return status;
  }
  if (!state.exists) {
    // Looked at again at the next call: it may be made meanwhile.
    *owner = false;
    return ERROR_FILE_NOT_FOUND;
  }
  *owner = state.owner;
  ownerUid_ = state.ownerUid;
  if (state.owner) {
    // A hive whose live store cannot be mended can still be read.
    status = prepareAsOwner(*files, state);
    if (status != ERROR_SUCCESS && need == Need::kWrite) return status;
    prepared_ = status == ERROR_SUCCESS;
  } else {
    changes_.open(files->changes(), false);
  }
  owner_ = state.owner;
  ready_.store(true, std::memory_order_release);
  return ERROR_SUCCESS;
}

// Once a process: moves a hive of the older layout into place, and
// publishes again when the snapshot lags the live store (a writer died
// between its commit and the rename, or a power loss undid the rename). A
// process that finds nothing to mend changes nothing.
LONG Hive::prepareAsOwner(const HiveFiles& files, HiveState state) {
  changes_.open(files.changes(), true);
  LONG status = ERROR_SUCCESS;
  WriterLock lock;
  if (state.legacy && !state.live) {
    // The writer lock lives in the live directory, made here first.
    if (mkdir(files.live().c_str(), 0700) != 0 && errno != EEXIST) return errorFromErrno(errno);
    status = lock.acquire(files.writerLock(), lockTimeout_.load(),
                          [&] { return changes_.current(); });
    if (status == ERROR_SUCCESS) status = inspectHive(files.directory, &state);
    if (status == ERROR_SUCCESS && !state.live) status = migrateLegacyHive(files);
    if (status != ERROR_SUCCESS) return status;
  } else if (state.legacy) {
    removeLegacyFiles(files);
  }
  if (!lock.held()) {
    // Another writer at work publishes what it commits: nothing to mend.
    status = lock.acquire(files.writerLock(), std::chrono::milliseconds(0),
                          [&] { return changes_.current(); });
    if (status == ERROR_BUSY) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return status;
  }
  std::unique_ptr<Connection> live;
  if ((status = Connection::openLive(files.liveDatabase(), &Hive::onBusy, &live)) !=
      ERROR_SUCCESS) {
    return status;
  }
  uint64_t generation = 0;
  if ((status = live->readGeneration(&generation)) != ERROR_SUCCESS) return status;
  // A store made before removals gave space back is rebuilt once so that
  // they do, and published again from it. Another owner process reading
  // it meanwhile only puts this off to a later start.
  bool rebuilt = false;
  makeShrinkable(live->handle(), &rebuilt);
  std::unique_ptr<Connection> published;
  const LONG opened = Connection::openSnapshot(files.snapshot(), &published);
  if (rebuilt || opened != ERROR_SUCCESS || published->generation != generation) {
    published.reset();
    status = republish(files, *live, generation);
  } else if (changes_.current() != generation) {
    changes_.publish(generation, {}, true);
  }
  std::lock_guard<std::mutex> keep(liveMutex_);
  if (!idleLive_ && status == ERROR_SUCCESS) idleLive_ = std::move(live);
  return status;
}

LONG Hive::republish(const HiveFiles& files, Connection& live, uint64_t generation) {
  SnapshotBuilder builder(files);
  LONG status = builder.startFromLive(live);
  if (status == ERROR_SUCCESS) status = builder.seal();
  if (status == ERROR_SUCCESS) status = builder.install();
  if (status == ERROR_SUCCESS) changes_.publish(generation, {}, true);
  return status;
}

void Hive::settle() {
  const uint64_t now = changes_.current();
  if (now == settled_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(settleMutex_);
  const uint64_t from = settled_.load();
  if (now == from) return;
  bool keyNames = false;
  const bool known = from != 0 && now > from &&
                     changes_.changesSince(from, now, [&](uint64_t generation,
                                                          const ChangeEvent& event) {
                       if ((event.kinds & REG_NOTIFY_CHANGE_LAST_SET) != 0) {
                         values_.forget(event.key, generation);
                       }
                       if ((event.kinds & REG_NOTIFY_CHANGE_NAME) != 0) keyNames = true;
                     });
  if (!known) values_.forgetAll(now);
  // Which key a path names changes only when keys come or go.
  if (!known || keyNames) paths_.forgetAll(now);
  settled_.store(now, std::memory_order_release);
}

LONG Hive::borrowSnapshot(const HiveFiles& files, std::unique_ptr<Connection>* out) {
  const uint64_t published = changes_.current();
  std::unique_ptr<Connection> connection;
  const size_t own = threadShard();
  for (size_t n = 0; n < kThreadShards && !connection; ++n) {
    IdleShard& shard = idle_[(own + n) % kThreadShards];
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (!shard.idle.empty()) {
      connection = std::move(shard.idle.back());
      shard.idle.pop_back();
      if (connection->poolGeneration != generation_) connection.reset();  // forgotten
    }
  }
  // The generation a snapshot holds says whether it is the published one.
  // Once a second a connection is opened afresh all the same, should the
  // change log have missed a publish (a writer killed between its rename
  // and raising the generation, a log that cannot be mapped).
  const auto now = std::chrono::steady_clock::now();
  if (connection && published != 0 && connection->generation >= published &&
      now - connection->checked < kLongestTrust) {
    *out = std::move(connection);
    return ERROR_SUCCESS;
  }
  connection.reset();
  // The change log may have been made or replaced meanwhile.
  followReplacedChangeLog();
  struct stat snapshot;
  if (lstat(files.snapshot().c_str(), &snapshot) != 0) {
    if (errno != ENOENT) return errorFromErrno(errno);
    // Not published yet; or of the older layout, which its owner has not
    // moved yet: not an empty hive.
    struct stat legacy;
    return lstat(files.legacyDatabase().c_str(), &legacy) == 0 ? ERROR_BADDB
                                                                : ERROR_FILE_NOT_FOUND;
  }
  // Only a file of the hive's owner that nobody else may write. Only the
  // owner can put another in its place (the way to it is checked).
  if (!S_ISREG(snapshot.st_mode) || snapshot.st_uid != ownerUid_ ||
      (snapshot.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return ERROR_ACCESS_DENIED;
  }
  std::unique_ptr<Connection> opened;
  const LONG status = Connection::openSnapshot(files.snapshot(), &opened);
  if (status != ERROR_SUCCESS) return status;
  opened->checked = now;
  opened->poolGeneration = generation_;
  *out = std::move(opened);
  return ERROR_SUCCESS;
}

void Hive::giveBack(std::unique_ptr<Connection> connection) {
  if (connection->failed()) return;  // closed: a fresh one replaces it
  if (connection->poolGeneration != generation_) return;
  IdleShard& shard = idle_[threadShard()];
  std::lock_guard<std::mutex> lock(shard.mutex);
  if (shard.idle.size() >= kMaxIdlePerShard) return;
  try {
    shard.idle.push_back(std::move(connection));
  } catch (const std::bad_alloc&) {
    // Closed instead of kept.
  }
}

LONG Hive::borrowLive(const HiveFiles& files, std::unique_ptr<Connection>* out) {
  {
    std::lock_guard<std::mutex> lock(liveMutex_);
    if (idleLive_) {
      *out = std::move(idleLive_);
      return ERROR_SUCCESS;
    }
  }
  const LONG status = Connection::openLive(files.liveDatabase(), &Hive::onBusy, out);
  if (status == ERROR_SUCCESS) (*out)->poolGeneration = generation_;
  return status;
}

void Hive::giveBackLive(std::unique_ptr<Connection> connection) {
  if (connection->failed() || connection->poolGeneration != generation_) return;
  std::lock_guard<std::mutex> lock(liveMutex_);
  if (!idleLive_) idleLive_ = std::move(connection);
}

LONG Hive::read(StoreBody body) {
  const HiveFiles* files = nullptr;
  bool owner = false;
  LONG status = open(Need::kRead, &files, &owner);
  if (status == ERROR_FILE_NOT_FOUND) {
    Store empty(nullptr, 0, 0);
    return body(empty);
  }
  if (status == ERROR_SUCCESS) status = readSnapshot(*files, body);
  // A damaged snapshot is no loss to the owner, whose live store holds the
  // same: published again, once, and read again.
  if (status == ERROR_BADDB && owner && mendSnapshot(*files) == ERROR_SUCCESS) {
    status = readSnapshot(*files, body);
  }
  return status;
}

LONG Hive::readSnapshot(const HiveFiles& files, StoreBody body) {
  SharedGate gate(gate_);
  std::unique_ptr<Connection> connection;
  LONG status = borrowSnapshot(files, &connection);
  if (status == ERROR_FILE_NOT_FOUND) {  // nothing published yet
    Store empty(nullptr, 0, 0);
    return body(empty);
  }
  if (status != ERROR_SUCCESS) return status;
  Store store(connection.get(), connection->generation, connection->generation);
  status = body(store);
  connection->resetAll();
  giveBack(std::move(connection));
  return status;
}

LONG Hive::mendSnapshot(const HiveFiles& files) {
  // Once for each generation: a live store damaged too would be copied
  // damaged, and copied again at every read.
  const uint64_t published = changes_.current();
  if (published == 0 || mended_.exchange(published) == published) return ERROR_BADDB;
  WriterLock lock;
  LONG status =
      lock.acquire(files.writerLock(), lockTimeout_.load(), [&] { return changes_.current(); });
  if (status != ERROR_SUCCESS) return status;
  SharedGate gate(gate_);
  std::unique_ptr<Connection> live;
  if ((status = borrowLive(files, &live)) != ERROR_SUCCESS) return status;
  uint64_t generation = 0;
  if ((status = live->readGeneration(&generation)) == ERROR_SUCCESS) {
    status = republish(files, *live, generation);
  }
  giveBackLive(std::move(live));
  // Idle connections still map the damaged file, at the same generation.
  if (status == ERROR_SUCCESS) ++generation_;
  return status;
}

LONG Hive::beginCommit(const HiveFiles& files, Connection& live, Commit* commit) {
  LONG status = live.readGeneration(&commit->generation);
  // A snapshot left behind by a writer that died is mended first.
  if (status == ERROR_SUCCESS && changes_.current() != commit->generation) {
    status = republish(files, live, commit->generation);
  }
  live.waitStart = std::chrono::steady_clock::now();
  if (status == ERROR_SUCCESS) status = live.run(Sql::kBeginWrite);
  if (status != ERROR_SUCCESS) return status;
  if ((status = commit->recorder.start(live)) != ERROR_SUCCESS) {
    live.run(Sql::kRollback);
    return status;
  }
  commit->changesBefore = sqlite3_total_changes64(live.handle());
  if ((status = live.schemaVersion(&commit->schemaBefore)) != ERROR_SUCCESS) {
    commit->recorder.stop();
    live.run(Sql::kRollback);
  }
  return status;
}

LONG Hive::finishCommit(const HiveFiles& files, Connection& live, Commit* commit, LONG status) {
  live.resetAll();
  if (status == ERROR_SUCCESS && sqlite3_total_changes64(live.handle()) == commit->changesBefore) {
    // Nothing changed: nothing to publish.
    commit->recorder.stop();
    return live.run(Sql::kCommit) == ERROR_SUCCESS ? ERROR_SUCCESS : live.run(Sql::kRollback);
  }
  const uint64_t next = commit->generation + 1;
  SnapshotBuilder builder(files);
  bool rebuild = false;
  if (status == ERROR_SUCCESS) {
    sqlite3_stmt* set = live.statement(Sql::kSetGeneration);
    if (set == nullptr) {
      status = ERROR_BADDB;
    } else {
      sqlite3_bind_int64(set, 1, static_cast<int64_t>(next));
      const int rc = sqlite3_step(set);
      sqlite3_reset(set);
      if (rc != SQLITE_DONE) status = live.fail(rc);
    }
  }
  int schema = 0;
  if (status == ERROR_SUCCESS && (status = live.schemaVersion(&schema)) == ERROR_SUCCESS &&
      schema != commit->schemaBefore) {
    // Changes carry no new tables: the snapshot is made whole instead.
    rebuild = true;
  }
  if (status == ERROR_SUCCESS && !rebuild) {
    const void* changeset = nullptr;
    int size = 0;
    status = commit->recorder.changeset(&changeset, &size);
    if (status == ERROR_SUCCESS) status = builder.startFromPublished(commit->generation);
    if (status == ERROR_SUCCESS) status = builder.apply(changeset, size);
    if (status == ERROR_BADDB) {
      // The published snapshot is not the one the changes apply to: it is
      // made whole from the live store once the commit is done.
      rebuild = true;
      status = ERROR_SUCCESS;
    } else if (status == ERROR_SUCCESS) {
      status = builder.seal();
    }
  }
  commit->recorder.stop();
  if (status == ERROR_SUCCESS) {
    const int rc = reclaimFreePages(live.handle());
    if (rc != SQLITE_OK) status = live.fail(rc);
  }
  if (status == ERROR_SUCCESS) status = live.run(Sql::kCommit);
  // A failed commit leaves the transaction open; nothing of it stays.
  if (status != ERROR_SUCCESS) {
    live.run(Sql::kRollback);
    return status;
  }
  if (rebuild) return republish(files, live, next);
  if ((status = builder.install()) != ERROR_SUCCESS) return status;
  changes_.publish(next, commit->events, commit->overflow);
  return ERROR_SUCCESS;
}

LONG Hive::write(StoreBody body) {
  const HiveFiles* found = nullptr;
  bool owner = false;
  LONG status = open(Need::kWrite, &found, &owner);
  if (status != ERROR_SUCCESS) return status;
  if (!owner) return ERROR_ACCESS_DENIED;
  const HiveFiles& files = *found;
  // Waited for outside the gate: a fork need not wait for another process.
  WriterLock lock;
  status = lock.acquire(files.writerLock(), lockTimeout_.load(), [&] { return changes_.current(); });
  if (status != ERROR_SUCCESS) return status;
  SharedGate gate(gate_);
  std::unique_ptr<Connection> live;
  if ((status = borrowLive(files, &live)) != ERROR_SUCCESS) return status;
  Commit commit;
  if ((status = beginCommit(files, *live, &commit)) == ERROR_SUCCESS) {
    Store store(live.get(), liveVersion(*live), 0);
    store.recordChanges(&commit.events, &commit.overflow);
    status = finishCommit(files, *live, &commit, body(store));
  }
  giveBackLive(std::move(live));
  return status;
}

LONG Hive::checkWritable() {
  const HiveFiles* files = nullptr;
  bool owner = false;
  const LONG status = open(Need::kWrite, &files, &owner);
  if (status != ERROR_SUCCESS) return status;
  return owner ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LONG Hive::beginTransaction(uint64_t* id) {
  auto transaction = std::make_shared<Transaction>();
  transaction->owner = process_;
  bool owner = false;
  const HiveFiles* files = nullptr;
  LONG status = open(Need::kWrite, &files, &owner);
  if (status != ERROR_SUCCESS) return status;
  if (!owner) return ERROR_ACCESS_DENIED;
  transaction->files = *files;
  status = transaction->lock.acquire(transaction->files.writerLock(), lockTimeout_.load(),
                                     [&] { return changes_.current(); });
  if (status != ERROR_SUCCESS) return status;
  {
    SharedGate gate(gate_);
    std::unique_ptr<Connection> live;
    if ((status = borrowLive(transaction->files, &live)) != ERROR_SUCCESS) return status;
    if ((status = beginCommit(transaction->files, *live, &transaction->commit)) != ERROR_SUCCESS) {
      giveBackLive(std::move(live));
      return status;
    }
    transaction->connection = std::move(live);
  }
  std::lock_guard<std::mutex> lock(transactionsMutex_);
  *id = nextTransaction_++;
  transactions_.emplace(*id, std::move(transaction));
  return ERROR_SUCCESS;
}

std::shared_ptr<Hive::Transaction> Hive::findTransaction(uint64_t id) {
  std::lock_guard<std::mutex> lock(transactionsMutex_);
  const auto found = transactions_.find(id);
  return found != transactions_.end() ? found->second : nullptr;
}

LONG Hive::inTransaction(uint64_t id, StoreBody body) {
  const std::shared_ptr<Transaction> transaction = findTransaction(id);
  if (!transaction || transaction->owner != process_) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(transaction->mutex);
  Connection* connection = transaction->connection.get();
  if (connection == nullptr) return ERROR_TRANSACTION_NOT_ACTIVE;
  SharedGate gate(gate_);
  Store store(connection, liveVersion(*connection), 0);
  store.recordChanges(&transaction->commit.events, &transaction->commit.overflow);
  const LONG status = body(store);
  connection->resetAll();
  // Some failures (a full disk, no memory) make SQLite give up the whole
  // transaction: then nothing of it can be committed any more.
  if (sqlite3_get_autocommit(connection->handle()) != 0) {
    transaction->commit.recorder.stop();
    transaction->connection.reset();
    transaction->lock.release();
    return status != ERROR_SUCCESS ? status : ERROR_TRANSACTION_NOT_ACTIVE;
  }
  return status;
}

LONG Hive::endTransaction(uint64_t id, bool commit) {
  const std::shared_ptr<Transaction> transaction = findTransaction(id);
  if (!transaction || transaction->owner != process_) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(transaction->mutex);
  std::unique_ptr<Connection> connection = std::move(transaction->connection);
  if (!connection) return ERROR_TRANSACTION_NOT_ACTIVE;
  LONG status;
  {
    SharedGate gate(gate_);
    if (commit) {
      status = finishCommit(transaction->files, *connection, &transaction->commit, ERROR_SUCCESS);
    } else {
      transaction->commit.recorder.stop();
      connection->resetAll();
      status = connection->run(Sql::kRollback);
    }
    giveBackLive(std::move(connection));
  }
  transaction->lock.release();
  return status;
}

LONG Hive::commitTransaction(uint64_t id) { return endTransaction(id, true); }
LONG Hive::rollbackTransaction(uint64_t id) { return endTransaction(id, false); }

LONG Hive::closeTransaction(uint64_t id) {
  const std::shared_ptr<Transaction> transaction = findTransaction(id);
  if (!transaction) return ERROR_INVALID_HANDLE;
  if (transaction->owner == process_) {
    endTransaction(id, false);
  } else {
    // The parent's: closing its connection here would touch the parent's
    // transaction. Its lock is the parent's too, and stays held by the
    // parent's descriptor whatever the child closes.
    static std::vector<Connection*>* const kept = new std::vector<Connection*>();
    std::lock_guard<std::mutex> lock(transaction->mutex);
    kept->push_back(transaction->connection.release());
  }
  std::lock_guard<std::mutex> lock(transactionsMutex_);
  transactions_.erase(id);
  return ERROR_SUCCESS;
}

}  // namespace hive
