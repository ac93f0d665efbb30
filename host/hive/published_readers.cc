#include "published_readers.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

namespace hive {
namespace {

// How long a connection trusts that its file is still the one named so.
constexpr std::chrono::seconds kLongestTrust{1};
// A read overtaken this many times in a row gives up: a writer rewrites a
// slot only after another commit, so this takes a body far longer than
// any the hive runs, or a state file that keeps changing under it.
constexpr int kMostAttempts = 1000;

}  // namespace

LONG PublishedReaders::read(const HiveFiles& files, const PublishedState& state, uid_t owner,
                            StoreBody body, bool* nothingPublished) {
  *nothingPublished = false;
  for (int attempt = 0; attempt < kMostAttempts; ++attempt) {
    const Published published = state.published();
    if (published.generation == 0) {
      *nothingPublished = true;
      return ERROR_FILE_NOT_FOUND;
    }
    const uint64_t sequence = state.sequence(published.slot);
    // A slot being rewritten is no longer current: look again.
    if ((sequence & 1) != 0) continue;
    std::unique_ptr<Connection> connection;
    LONG status = borrow(files, published, owner, &connection);
    if (status == ERROR_SUCCESS) {
      Store store(connection.get(), published.generation, published.generation);
      status = body(store);
      connection->resetAll();
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    const bool overtaken = state.sequence(published.slot) != sequence;
    if (connection) {
      // Pages read while the file changed are not kept.
      if (overtaken) connection->generation = 0;
      giveBack(std::move(connection));
    }
    if (overtaken) continue;
    // Never older than what another thread of the process already got.
    uint64_t newest = newestReturned_.load(std::memory_order_acquire);
    if (published.generation < newest) continue;
    while (newest < published.generation &&
           !newestReturned_.compare_exchange_weak(newest, published.generation)) {
    }
    return status;
  }
  return ERROR_BUSY;
}

LONG PublishedReaders::borrow(const HiveFiles& files, Published published, uid_t owner,
                              std::unique_ptr<Connection>* out) {
  std::unique_ptr<Connection> connection;
  const size_t own = threadShard();
  for (size_t n = 0; n < kThreadShards && !connection; ++n) {
    IdleShard& shard = idle_[(own + n) % kThreadShards];
    std::lock_guard<std::mutex> lock(shard.mutex);
    connection = std::move(shard.idle[published.slot]);
    if (connection && connection->poolGeneration != poolGeneration_) connection.reset();
  }
  const auto now = std::chrono::steady_clock::now();
  const std::string& file = files.published(published.slot);
  if (connection && now - connection->checked >= kLongestTrust) {
    struct stat st;
    if (lstat(file.c_str(), &st) != 0 || st.st_ino != connection->inode ||
        st.st_dev != connection->device) {
      connection.reset();  // replaced or removed: opened anew
    } else {
      connection->checked = now;
    }
  }
  // A connection whose pages are of another generation is opened anew:
  // SQLite keeps more of a file than its pages (the schema, the size), and
  // an immutable file is never looked at again.
  if (connection && connection->generation != published.generation) connection.reset();
  if (connection) {
    *out = std::move(connection);
    return ERROR_SUCCESS;
  }
  // Only a file of the hive's owner that nobody else may write. Only the
  // owner can put another in its place (the way to it is checked).
  struct stat st;
  if (lstat(file.c_str(), &st) != 0) return errno == ENOENT ? ERROR_BADDB : errorFromErrno(errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return ERROR_ACCESS_DENIED;
  }
  std::unique_ptr<Connection> opened;
  LONG status = Connection::openPublished(file, &opened);
  // A missing file of a published state that says it exists is damage.
  if (status == ERROR_FILE_NOT_FOUND) status = ERROR_BADDB;
  if (status != ERROR_SUCCESS) return status;
  // A file that does not hold the generation it is published as (an older
  // copy put there by hand) is damaged, not an answer.
  if (opened->generation != published.generation) return ERROR_BADDB;
  opened->slot = published.slot;
  opened->checked = now;
  opened->device = st.st_dev;
  opened->inode = st.st_ino;
  opened->poolGeneration = poolGeneration_;
  *out = std::move(opened);
  return ERROR_SUCCESS;
}

void PublishedReaders::giveBack(std::unique_ptr<Connection> connection) {
  if (connection->failed() || connection->poolGeneration != poolGeneration_) return;
  IdleShard& shard = idle_[threadShard()];
  std::lock_guard<std::mutex> lock(shard.mutex);
  std::unique_ptr<Connection>& place = shard.idle[connection->slot & 1];
  if (!place) place = std::move(connection);
}

void PublishedReaders::closeIdle() {
  for (IdleShard& shard : idle_) {
    std::unique_ptr<Connection> closing[2];
    {
      std::lock_guard<std::mutex> lock(shard.mutex);
      closing[0] = std::move(shard.idle[0]);
      closing[1] = std::move(shard.idle[1]);
    }
  }
}

void PublishedReaders::lockAll() {
  for (IdleShard& shard : idle_) shard.mutex.lock();
}

void PublishedReaders::dropIdleLocked() {
  for (IdleShard& shard : idle_) {
    shard.idle[0].reset();
    shard.idle[1].reset();
  }
}

void PublishedReaders::unlockAll() {
  for (IdleShard& shard : idle_) shard.mutex.unlock();
}

}  // namespace hive
