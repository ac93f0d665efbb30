// Key paths this process resolved lately, so that opening a key it opened
// before costs no transaction while the hive has not changed.
//
// An entry holds while the change counter shows the value it was made
// under, and for a second at most (a writer may have died before raising
// the counter). Split in shards by thread, each behind its own lock, so
// that threads reading at once share no lock; bounded in size, and made on
// the heap only when first used (no memory, no cache).
#ifndef MORVIX_HOST_HIVE_PATH_CACHE_H_
#define MORVIX_HOST_HIVE_PATH_CACHE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "store.h"
#include "thread_shard.h"

namespace hive {

struct ResolvedKey {
  KeyId key;
  unsigned depth;
};

class PathCache {
 public:
  // `generation` is the change counter read before the lookup; 0 finds
  // nothing and remembers nothing.
  bool find(uint64_t generation, KeyId base, std::string_view path, ResolvedKey* found);
  void remember(uint64_t generation, KeyId base, std::string_view path, ResolvedKey resolved);
  void clear();
  // Around fork: a shard locked by another thread would stay locked in the
  // child for ever.
  void lockAll();
  void unlockAll();

 private:
  static constexpr size_t kEntriesPerShard = 512;
  static constexpr size_t kLongestPath = 136;  // longer paths are walked every time
  static constexpr std::chrono::seconds kLongestTrust{1};
  struct Entry {
    uint64_t generation = 0;
    std::chrono::steady_clock::time_point made;
    KeyId base = 0;
    ResolvedKey resolved{};
    uint16_t size = 0;
    char path[kLongestPath];
  };
  struct alignas(64) Shard {
    std::mutex mutex;
    std::unique_ptr<Entry[]> entries;
  };
  static size_t slot(KeyId base, std::string_view path);

  Shard shards_[kThreadShards];
};

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_PATH_CACHE_H_
