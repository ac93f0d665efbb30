// Per-thread shards, so that threads working at once write to no cache line
// in common: a thread's shard follows from its id. No thread-local storage:
// in a library loaded at run time that would be allocated on a thread's
// first call, and a failed allocation there aborts the process.
#ifndef MORVIX_HOST_HIVE_THREAD_SHARD_H_
#define MORVIX_HOST_HIVE_THREAD_SHARD_H_

#include <pthread.h>

#include <cstdint>
#include <cstddef>
#include <mutex>
#include <new>
#include <shared_mutex>

namespace hive {

inline constexpr size_t kThreadShards = 16;

inline size_t threadShard() {
  // Thread ids are addresses a stack apart: mix the bits before taking few.
  uint64_t id = static_cast<uint64_t>(pthread_self());
  id ^= id >> 33;
  id *= 0xff51afd7ed558ccdull;
  id ^= id >> 33;
  return static_cast<size_t>(id % kThreadShards);
}

// A reader-writer lock whose readers take only their own thread's shard:
// reading scales with threads, and the rare writer takes every shard.
// Readers must not nest.
class ShardedSharedMutex {
 public:
  void lock_shared() { shards_[threadShard()].mutex.lock_shared(); }
  void unlock_shared() { shards_[threadShard()].mutex.unlock_shared(); }
  void lock() {
    for (Shard& shard : shards_) shard.mutex.lock();
  }
  void unlock() {
    for (size_t i = kThreadShards; i-- > 0;) shards_[i].mutex.unlock();
  }
  // In a child after fork, with the lock held exclusively by the forking
  // thread: the child's only thread has a new id, which the locks do not
  // know as their owner, so unlocking would not release them.
  void replaceAfterFork() {
    for (Shard& shard : shards_) new (&shard.mutex) std::shared_mutex();
  }

 private:
  struct alignas(64) Shard {
    std::shared_mutex mutex;
  };
  Shard shards_[kThreadShards];
};

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_THREAD_SHARD_H_
