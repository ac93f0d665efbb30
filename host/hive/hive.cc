#include "hive.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <thread>

#include "hive_files.h"

namespace hive {
namespace {

// Connections kept for later calls, a shard; more threads at once open
// more, and the extra ones are closed when they come back.
constexpr size_t kMaxIdlePerShard = 1;

}  // namespace

Hive& Hive::instance() {
  // Never destroyed: threads may still call in while the process exits.
  static Hive* const hive = new Hive();
  return *hive;
}

Hive::Hive() : lockTimeout_(kDefaultLockTimeout), process_(getpid()) {
  pthread_atfork(&Hive::beforeFork, &Hive::afterForkInParent, &Hive::afterForkInChild);
  std::atexit(&Hive::atExit);
}

// A connection may not cross fork: SQLite's record of the locks it holds
// would not match the child's, which holds none. So the idle ones are closed
// first, while no thread is inside SQLite, and the child starts afresh.
void Hive::beforeFork() {
  Hive& hive = instance();
  hive.gate_.lock();
  hive.transactionsMutex_.lock();
  hive.poolMutex_.lock();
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
  hive.poolMutex_.unlock();
  hive.transactionsMutex_.unlock();
  hive.gate_.unlock();
}
void Hive::afterForkInChild() {
  Hive& hive = instance();
  // Connections that other threads had borrowed stay with those threads,
  // which the child does not have; they are never given back.
  ++hive.generation_;
  hive.process_ = getpid();
  hive.values_.unlockAll();
  hive.paths_.unlockAll();
  for (IdleShard& shard : hive.idle_) shard.mutex.unlock();
  hive.poolMutex_.unlock();
  hive.transactionsMutex_.unlock();
  hive.gate_.replaceAfterFork();
}

// The last writer to leave empties the log, so that a reader with no
// writer running does not reread it for every transaction.
void Hive::atExit() { instance().closeIdle(true); }

void Hive::closeIdle(bool emptyTheLog) {
  std::vector<std::unique_ptr<Connection>> closing;
  for (IdleShard& shard : idle_) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (auto& connection : shard.idle) closing.push_back(std::move(connection));
    shard.idle.clear();
  }
  if (emptyTheLog) {
    for (auto& connection : closing) {
      if (connection->writable()) {
        connection->truncateLog();
        break;
      }
    }
  }
}

int Hive::onBusy(void* connection, int) {
  Hive& hive = instance();
  auto* waiting = static_cast<Connection*>(connection);
  const auto waited = std::chrono::steady_clock::now() - waiting->waitStart;
  if (waited >= hive.lockTimeout_.load()) return 0;
  // Sleeping outside the gate: a fork in another thread need not wait for
  // the process that holds the lock.
  const auto pause = std::min<std::chrono::steady_clock::duration>(
      std::chrono::milliseconds(1) + waited / 8, std::chrono::milliseconds(20));
  hive.gate_.unlock_shared();
  std::this_thread::sleep_for(pause);
  hive.gate_.lock_shared();
  return 1;
}

LONG Hive::openConnection(Need need, std::unique_ptr<Connection>* out) {
  std::string directory;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(poolMutex_);
    if (directory_.empty()) directory_ = hiveDirectory();
    directory = directory_;
    generation = generation_;
  }
  HiveState state;
  LONG status = inspectHive(directory, &state);
  if (status != ERROR_SUCCESS) return status;
  if (need == Need::kWrite && !state.exists) {
    if ((status = makeHive(directory)) != ERROR_SUCCESS) return status;
    if ((status = inspectHive(directory, &state)) != ERROR_SUCCESS) return status;
  }
  if (need == Need::kWrite && !state.writable) return ERROR_ACCESS_DENIED;
  if (!state.exists) return ERROR_FILE_NOT_FOUND;
  // The owner reads through a connection that may also write, so that one
  // pool serves both.
  status = Connection::open(databaseFile(directory), state.writable, &Hive::onBusy, out);
  if (status != ERROR_SUCCESS) return status;
  (*out)->poolGeneration = generation;
  if (changes_.current() == 0) changes_.open(directory, state.writable);
  // Once, when a process starts to write (not for every connection it
  // opens): a writer killed earlier may have left its commits in the log,
  // which a reader with no writer running rereads for every transaction
  // until they are copied into the database, and may have died between its
  // commit and raising the counter.
  if (state.writable && !startedWriting_.exchange(true)) {
    (*out)->truncateLog();
    changes_.raise();
  }
  return ERROR_SUCCESS;
}

LONG Hive::borrow(Need need, std::unique_ptr<Connection>* out) {
  // This thread's shard first, then any other before opening a new one.
  const size_t own = threadShard();
  for (size_t n = 0; n < kThreadShards; ++n) {
    IdleShard& shard = idle_[(own + n) % kThreadShards];
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (size_t i = shard.idle.size(); i-- > 0;) {
      if (need == Need::kRead || shard.idle[i]->writable()) {
        *out = std::move(shard.idle[i]);
        shard.idle.erase(shard.idle.begin() + static_cast<std::ptrdiff_t>(i));
        return ERROR_SUCCESS;
      }
    }
  }
  return openConnection(need, out);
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

// SQLite answers SQLITE_BUSY now and then without waiting for the lock
// (while another connection of this process opens, or writes the log's
// index): such a call is tried again, within the bound on waiting.
template <class Attempt>
LONG Hive::retryWhileBusy(Attempt attempt) {
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0;; ++round) {
    const LONG status = attempt();
    const auto waited = std::chrono::steady_clock::now() - start;
    if (status != ERROR_BUSY || waited >= lockTimeout_.load()) return status;
    std::this_thread::sleep_for(std::chrono::microseconds(100) * (1 << std::min(round, 7)));
  }
}

LONG Hive::read(StoreBody body, Snapshot snapshot) {
  return retryWhileBusy([&] { return readOnce(body, snapshot); });
}

LONG Hive::write(StoreBody body) {
  return retryWhileBusy([&] { return writeOnce(body); });
}

LONG Hive::checkWritable() {
  return retryWhileBusy([&] { return checkWritableOnce(); });
}

LONG Hive::readOnce(StoreBody body, Snapshot snapshot) {
  std::shared_lock<ShardedSharedMutex> gate(gate_);
  std::unique_ptr<Connection> connection;
  LONG status = borrow(Need::kRead, &connection);
  if (status == ERROR_FILE_NOT_FOUND) {
    Store empty(nullptr);
    return body(empty);
  }
  if (status != ERROR_SUCCESS) return status;
  connection->waitStart = std::chrono::steady_clock::now();
  if (snapshot == Snapshot::kEach) {
    // Each statement is a transaction of its own, ended by its reset.
    Store store(connection.get());
    status = body(store);
    connection->resetAll();
  } else if ((status = connection->run(Sql::kBeginRead)) == ERROR_SUCCESS) {
    Store store(connection.get());
    status = body(store);
    connection->resetAll();
    if (connection->run(Sql::kCommit) != ERROR_SUCCESS) connection->run(Sql::kRollback);
  }
  giveBack(std::move(connection));
  return status;
}

LONG Hive::writeOnce(StoreBody body) {
  std::shared_lock<ShardedSharedMutex> gate(gate_);
  std::unique_ptr<Connection> connection;
  LONG status = borrow(Need::kWrite, &connection);
  if (status != ERROR_SUCCESS) return status;
  connection->waitStart = std::chrono::steady_clock::now();
  if ((status = connection->run(Sql::kBeginWrite)) == ERROR_SUCCESS) {
    Store store(connection.get());
    status = body(store);
    connection->resetAll();
    if (status == ERROR_SUCCESS) status = connection->run(Sql::kCommit);
    // A failed commit leaves the transaction open; nothing of it stays.
    if (status != ERROR_SUCCESS) connection->run(Sql::kRollback);
    // Durable now: every process must stop trusting what it remembers
    // before this call returns.
    if (status == ERROR_SUCCESS) changes_.raise();
  }
  giveBack(std::move(connection));
  return status;
}

LONG Hive::checkWritableOnce() {
  std::shared_lock<ShardedSharedMutex> gate(gate_);
  std::unique_ptr<Connection> connection;
  const LONG status = borrow(Need::kWrite, &connection);
  if (status == ERROR_SUCCESS) giveBack(std::move(connection));
  return status;
}

// A transaction's connection, used by one thread at a time. It belongs to
// the process that began it: a child after fork may not touch it, as its
// locks are the parent's.
struct Hive::Transaction {
  std::mutex mutex;
  std::unique_ptr<Connection> connection;  // null once ended
  pid_t owner;
};

LONG Hive::beginTransaction(uint64_t* id) {
  auto transaction = std::make_shared<Transaction>();
  transaction->owner = process_;
  {
    std::shared_lock<ShardedSharedMutex> gate(gate_);
    std::unique_ptr<Connection> connection;
    LONG status = borrow(Need::kWrite, &connection);
    if (status != ERROR_SUCCESS) return status;
    connection->waitStart = std::chrono::steady_clock::now();
    if ((status = connection->run(Sql::kBeginWrite)) != ERROR_SUCCESS) {
      giveBack(std::move(connection));
      return status;
    }
    transaction->connection = std::move(connection);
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
  std::shared_lock<ShardedSharedMutex> gate(gate_);
  Store store(connection);
  const LONG status = body(store);
  connection->resetAll();
  // Some failures (a full disk, no memory) make SQLite give up the whole
  // transaction: then nothing of it can be committed any more.
  if (sqlite3_get_autocommit(connection->handle()) != 0) {
    transaction->connection.reset();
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
  std::shared_lock<ShardedSharedMutex> gate(gate_);
  LONG status = commit ? connection->run(Sql::kCommit) : ERROR_SUCCESS;
  if (!commit || status != ERROR_SUCCESS) {
    const LONG rolledBack = connection->run(Sql::kRollback);
    if (!commit) status = rolledBack;
  }
  if (commit && status == ERROR_SUCCESS) changes_.raise();
  giveBack(std::move(connection));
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
    // The parent's: closing its connection here would let go of the
    // parent's write lock, which this child shares.
    static std::vector<Connection*>* const kept = new std::vector<Connection*>();
    kept->push_back(transaction->connection.release());
  }
  std::lock_guard<std::mutex> lock(transactionsMutex_);
  transactions_.erase(id);
  return ERROR_SUCCESS;
}

}  // namespace hive
