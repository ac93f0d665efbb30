// Transactions that stay open across calls, each on a live connection of
// its own holding the writer lock until it is committed or rolled back; a
// transaction belongs to the process that began it.
#include <mutex>
#include <vector>

#include "hive.h"
#include "hive_commit.h"

namespace hive {

LONG Hive::beginTransaction(uint64_t* id) {
  auto transaction = std::make_shared<Transaction>();
  transaction->forkEpoch = forkEpoch_;
  bool owner = false;
  const HiveFiles* files = nullptr;
  LONG status = open(Need::kWrite, &files, &owner);
  if (status != ERROR_SUCCESS) return status;
  if (!owner) return ERROR_ACCESS_DENIED;
  transaction->files = *files;
  status = transaction->lock.acquire(transaction->files.writerLock(), lockTimeout_.load(),
                                     [&] { return state_.current(); });
  if (status != ERROR_SUCCESS) return status;
  {
    SharedGate gate(gate_);
    std::unique_ptr<Connection> live;
    status = borrowLive(transaction->files, &live);
    if (status != ERROR_SUCCESS && status != ERROR_BADDB) return status;
    if ((status = beginCommit(transaction->files, &live, &transaction->commit)) != ERROR_SUCCESS) {
      if (live) giveBackLive(std::move(live));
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
  if (!transaction || transaction->forkEpoch != forkEpoch_) return ERROR_INVALID_HANDLE;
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
  if (!transaction || transaction->forkEpoch != forkEpoch_) return ERROR_INVALID_HANDLE;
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
  if (transaction->forkEpoch == forkEpoch_) {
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
