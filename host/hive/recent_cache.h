// Answers this process found lately, so that asking again costs no
// transaction while the hive has not changed: which key a path names, and
// what a value holds.
//
// An entry holds while the change counter shows the value it was made
// under, and for a second at most (a writer may have died before raising
// the counter). The cache is split in shards by thread, each behind its own
// lock, so that threads reading at once share no lock; it is direct-mapped
// and of fixed size, made on the heap only when first used (no memory, no
// cache). Eight entries to a set, so that names that fall in one set do
// not push each other out. Half as many shards as the connection pool has:
// threads that share one take turns only for a copy, and the cache's
// memory stays within a few MiB however many threads read.
#ifndef MORVIX_HOST_HIVE_RECENT_CACHE_H_
#define MORVIX_HOST_HIVE_RECENT_CACHE_H_

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include "store.h"
#include "thread_shard.h"

namespace hive {

// Answers of up to kAnswerBytes, each found under an owning key and a name
// of up to kNameBytes (longer ones are never remembered).
template <size_t kNameBytes, size_t kAnswerBytes, size_t kEntriesPerShard>
class RecentCache {
 public:
  // `generation` is the change counter read before the hive was asked; 0
  // finds nothing and remembers nothing. Copies the answer to `answer` and
  // its size to `size`.
  bool find(uint64_t generation, KeyId owner, std::string_view name, void* answer,
            size_t* size) {
    if (generation == 0 || name.size() > kNameBytes) return false;
    Shard& shard = shards_[threadShard() % kShards];
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (!shard.entries) return false;
    const size_t first = slot(owner, name);
    for (size_t way = first; way < first + kWays; ++way) {
      const Entry& e = shard.entries[way];
      if (e.generation != generation || e.owner != owner ||
          std::string_view(e.name, e.nameSize) != name) {
        continue;
      }
      if (std::chrono::steady_clock::now() - e.made >= kLongestTrust) return false;
      if (e.answerSize > 0) std::memcpy(answer, e.answer, e.answerSize);
      *size = e.answerSize;
      return true;
    }
    return false;
  }

  void remember(uint64_t generation, KeyId owner, std::string_view name, const void* answer,
                size_t size) {
    if (generation == 0 || name.size() > kNameBytes || size > kAnswerBytes) return;
    Shard& shard = shards_[threadShard() % kShards];
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (!shard.entries) {
      shard.entries.reset(new (std::nothrow) Entry[kEntriesPerShard]);
      if (!shard.entries) return;
    }
    // The entry of the set that holds the same name, or a stale one, or the
    // oldest.
    const size_t first = slot(owner, name);
    Entry* chosen = &shard.entries[first];
    for (size_t way = first; way < first + kWays; ++way) {
      Entry& e = shard.entries[way];
      if ((e.owner == owner && std::string_view(e.name, e.nameSize) == name) ||
          e.generation != generation) {
        chosen = &e;
        break;
      }
      if (e.made < chosen->made) chosen = &e;
    }
    Entry& e = *chosen;
    e.generation = generation;
    e.made = std::chrono::steady_clock::now();
    e.owner = owner;
    e.nameSize = static_cast<uint16_t>(name.size());
    if (!name.empty()) std::memcpy(e.name, name.data(), name.size());
    e.answerSize = static_cast<uint16_t>(size);
    if (size > 0) std::memcpy(e.answer, answer, size);
  }

  void clear() {
    for (Shard& shard : shards_) {
      std::lock_guard<std::mutex> lock(shard.mutex);
      if (shard.entries) {
        for (size_t i = 0; i < kEntriesPerShard; ++i) shard.entries[i].generation = 0;
      }
    }
  }

  // Around fork: a shard locked by another thread would stay locked in the
  // child for ever.
  void lockAll() {
    for (Shard& shard : shards_) shard.mutex.lock();
  }
  void unlockAll() {
    for (size_t i = kShards; i-- > 0;) shards_[i].mutex.unlock();
  }

 private:
  static constexpr std::chrono::seconds kLongestTrust{1};
  struct Entry {
    uint64_t generation = 0;
    std::chrono::steady_clock::time_point made;
    KeyId owner = 0;
    uint16_t nameSize = 0;
    uint16_t answerSize = 0;
    char name[kNameBytes];
    unsigned char answer[kAnswerBytes];
  };
  struct alignas(64) Shard {
    std::mutex mutex;
    std::unique_ptr<Entry[]> entries;
  };
  static constexpr size_t kShards = kThreadShards / 2;
  static_assert(kThreadShards % kShards == 0);
  static constexpr size_t kWays = 8;
  static_assert(kEntriesPerShard % kWays == 0);
  // The first entry of the set that (owner, name) belongs to.
  static size_t slot(KeyId owner, std::string_view name) {
    uint64_t hash = 1469598103934665603ull ^ static_cast<uint64_t>(owner);  // FNV-1a
    for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    hash ^= hash >> 29;
    return (hash % (kEntriesPerShard / kWays)) * kWays;
  }

  Shard shards_[kShards];
};

struct ResolvedKey {
  KeyId key;
  unsigned depth;
};

// Key paths, relative to an open key, and the keys they name: a program's
// thousand keys stay in it (about 300 KiB a shard).
using PathCache = RecentCache<104, sizeof(ResolvedKey), 2048>;

// Values by key and folded name: the type, then the data. Sized so that a
// program's thousand settings stay in it (about 290 KiB a shard; both
// caches 4.7 MiB with every shard in use).
inline constexpr size_t kLongestRememberedData = 64;
using ValueCache = RecentCache<48, sizeof(DWORD) + kLongestRememberedData, 2048>;

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_RECENT_CACHE_H_
