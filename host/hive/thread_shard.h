// Per-thread shards, so that threads working at once write to no cache line
// in common. Threads are dealt shards in turn when they first ask, and keep
// theirs in a thread-specific slot: the first threads of a process never
// share one. No thread-local storage: in a library loaded at run time that
// would be allocated on a thread's first call, and a failed allocation there
// aborts the process; a thread-specific slot among the first 32 keys needs
// no allocation, and should one be refused, the shard follows from the
// thread's id instead.
#ifndef MORVIX_HOST_HIVE_THREAD_SHARD_H_
#define MORVIX_HOST_HIVE_THREAD_SHARD_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <mutex>
#include <new>
#include <shared_mutex>

namespace hive {

inline constexpr size_t kThreadShards = 16;

inline size_t hashedThreadShard() {
  // Thread ids are addresses a stack apart: mix the bits before taking few.
  uint64_t id = static_cast<uint64_t>(pthread_self());
  id ^= id >> 33;
  id *= 0xff51afd7ed558ccdull;
  id ^= id >> 33;
  return static_cast<size_t>(id % kThreadShards);
}

inline size_t threadShard() {
  struct Slot {
    pthread_key_t key;
    bool made;
    std::atomic<size_t> dealt{0};
    Slot() : made(pthread_key_create(&key, nullptr) == 0) {}
  };
  static Slot slot;  // never destroyed before the threads that use it
  if (!slot.made) return hashedThreadShard();
  if (void* mine = pthread_getspecific(slot.key); mine != nullptr) {
    return reinterpret_cast<uintptr_t>(mine) - 1;
  }
  const size_t shard = slot.dealt.fetch_add(1, std::memory_order_relaxed) % kThreadShards;
  if (pthread_setspecific(slot.key, reinterpret_cast<void*>(shard + 1)) != 0) {
    return hashedThreadShard();
  }
  return shard;
}

// A reader-writer lock whose readers take only their own thread's shard:
// reading scales with threads, and the rare writer takes every shard.
// Readers must not nest.
class ShardedSharedMutex {
 public:
  // Takes the calling thread's shard and says which, for the unlock.
  size_t lockShared() {
    const size_t shard = threadShard();
    shards_[shard].mutex.lock_shared();
    return shard;
  }
  void unlockShared(size_t shard) { shards_[shard].mutex.unlock_shared(); }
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

// Holds a ShardedSharedMutex shared for a scope.
class SharedGate {
 public:
  explicit SharedGate(ShardedSharedMutex& mutex) : mutex_(mutex), shard_(mutex.lockShared()) {}
  ~SharedGate() { mutex_.unlockShared(shard_); }
  SharedGate(const SharedGate&) = delete;
  SharedGate& operator=(const SharedGate&) = delete;

 private:
  ShardedSharedMutex& mutex_;
  size_t shard_;
};

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_THREAD_SHARD_H_
