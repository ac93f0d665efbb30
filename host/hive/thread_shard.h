// Per-thread shards, so that threads working at once write to no cache line
// in common: each thread is given one shard of a fixed set, round robin, the
// first time it asks.
#ifndef MORVIX_HOST_HIVE_THREAD_SHARD_H_
#define MORVIX_HOST_HIVE_THREAD_SHARD_H_

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <shared_mutex>

namespace hive {

inline constexpr size_t kThreadShards = 16;

inline size_t threadShard() {
  static std::atomic<size_t> next{0};
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kThreadShards;
  return shard;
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
