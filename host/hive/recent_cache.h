// Answers this process found lately, so that asking again costs no
// transaction while the hive has not changed where they came from: which key
// a path names, and what a value holds.
//
// Each entry carries the published generation it was read at. A commit
// that changed a key makes the entries of that key older than it stale
// (forget); a change the process cannot tell apart makes every entry older
// than it stale (forgetAll). Entries of keys that no commit touched survive
// other programs' commits. No entry is trusted for longer than a second,
// should a writer have died before telling what it changed.
//
// The cache is split in shards by thread, each behind its own lock, so that
// threads reading at once share no lock; it is set-associative and of fixed
// size, made on the heap only when first used (no memory, no cache).
// Answers longer than an entry holds are kept on the heap, within a budget
// a shard.
#ifndef MORVIX_HOST_HIVE_RECENT_CACHE_H_
#define MORVIX_HOST_HIVE_RECENT_CACHE_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include "coarse_clock.h"
#include "store.h"
#include "thread_shard.h"

namespace hive {

template <size_t kNameBytes, size_t kInlineBytes, size_t kLongestAnswer, size_t kEntriesPerShard>
class RecentCache {
 public:
  // Calls use(answer, size) with the answer remembered for (owner, name),
  // under the shard's lock; false when there is none that holds.
  template <class Use>
  bool find(KeyId owner, std::string_view name, Use use) {
    if (name.size() > kNameBytes) return false;
    Shard& shard = shards_[threadShard() % kShards];
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (!shard.entries) return false;
    const size_t first = slot(owner, name);
    for (size_t way = first; way < first + kWays; ++way) {
      const Entry& e = shard.entries[way];
      if (e.generation == 0 || e.owner != owner || std::string_view(e.name, e.nameSize) != name) {
        continue;
      }
      if (e.generation < shard.floor || e.generation < shard.changedAt(owner) ||
          coarseMilliseconds() - e.made >= kLongestTrustMs) {
        return false;
      }
      use(e.large ? e.large.get() : e.inline_, e.answerSize);
      return true;
    }
    return false;
  }

  // Remembers what was read at published generation `generation` (0:
  // nothing is remembered).
  void remember(uint64_t generation, KeyId owner, std::string_view name, const void* answer,
                size_t size) {
    if (generation == 0 || name.size() > kNameBytes || size > kLongestAnswer) return;
    Shard& shard = shards_[threadShard() % kShards];
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (generation < shard.floor || generation < shard.changedAt(owner)) return;
    if (!shard.entries) {
      shard.entries.reset(new (std::nothrow) Entry[kEntriesPerShard]);
      if (!shard.entries) return;
    }
    // The entry of the set that holds the same name, or an empty one, or
    // the oldest.
    const size_t first = slot(owner, name);
    Entry* chosen = &shard.entries[first];
    for (size_t way = first; way < first + kWays; ++way) {
      Entry& e = shard.entries[way];
      if ((e.owner == owner && std::string_view(e.name, e.nameSize) == name) || e.generation == 0) {
        chosen = &e;
        break;
      }
      if (e.made < chosen->made) chosen = &e;
    }
    Entry& e = *chosen;
    shard.largeBytes -= e.large ? e.answerSize : 0;
    e.large.reset();
    e.generation = 0;
    if (size > kInlineBytes) {
      if (shard.largeBytes + size > kLargeBudget) return;
      e.large.reset(new (std::nothrow) unsigned char[size]);
      if (!e.large) return;
      shard.largeBytes += size;
    }
    e.generation = generation;
    e.made = coarseMilliseconds();
    e.owner = owner;
    e.nameSize = static_cast<uint16_t>(name.size());
    if (!name.empty()) std::memcpy(e.name, name.data(), name.size());
    e.answerSize = static_cast<uint32_t>(size);
    if (size > 0) std::memcpy(e.large ? e.large.get() : e.inline_, answer, size);
  }

  // What was remembered of `owner` before `generation` is stale.
  void forget(KeyId owner, uint64_t generation) {
    for (Shard& shard : shards_) {
      std::lock_guard<std::mutex> lock(shard.mutex);
      shard.changed(owner, generation);
    }
  }
  // Everything remembered before `generation` is stale.
  void forgetAll(uint64_t generation) {
    for (Shard& shard : shards_) {
      std::lock_guard<std::mutex> lock(shard.mutex);
      shard.raiseFloor(generation);
    }
  }

  void clear() {
    for (Shard& shard : shards_) {
      std::lock_guard<std::mutex> lock(shard.mutex);
      if (shard.entries) {
        for (size_t i = 0; i < kEntriesPerShard; ++i) {
          shard.entries[i].generation = 0;
          shard.entries[i].large.reset();
        }
      }
      shard.largeBytes = 0;
      shard.floor = 0;
      shard.clearChanged();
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
  static constexpr int64_t kLongestTrustMs = 1000;
  static constexpr size_t kLargeBudget = 1280 * 1024;
  // Keys changed lately, with the generation of their last change; when
  // more change than it holds, the floor rises instead.
  static constexpr size_t kChangedSlots = 256;
  struct Entry {
    uint64_t generation = 0;  // 0: empty
    int64_t made = 0;  // coarseMilliseconds()
    KeyId owner = 0;
    uint16_t nameSize = 0;
    uint32_t answerSize = 0;
    char name[kNameBytes];
    unsigned char inline_[kInlineBytes];
    std::unique_ptr<unsigned char[]> large;
  };
  struct Changed {
    KeyId key = 0;
    uint64_t generation = 0;
  };
  struct alignas(64) Shard {
    std::mutex mutex;
    std::unique_ptr<Entry[]> entries;
    size_t largeBytes = 0;
    uint64_t floor = 0;
    Changed recent[kChangedSlots];
    size_t recentCount = 0;

    static size_t home(KeyId key) {
      return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> 56) %
             kChangedSlots;
    }
    uint64_t changedAt(KeyId key) const {
      for (size_t i = home(key), n = 0; n < kChangedSlots; ++n, i = (i + 1) % kChangedSlots) {
        if (recent[i].key == key) return recent[i].generation;
        if (recent[i].key == 0) return 0;
      }
      return 0;
    }
    void changed(KeyId key, uint64_t generation) {
      if (recentCount >= kChangedSlots / 2) {
        raiseFloor(generation);
        return;
      }
      for (size_t i = home(key);; i = (i + 1) % kChangedSlots) {
        if (recent[i].key == key) {
          if (recent[i].generation < generation) recent[i].generation = generation;
          return;
        }
        if (recent[i].key == 0) {
          recent[i] = {key, generation};
          ++recentCount;
          return;
        }
      }
    }
    void raiseFloor(uint64_t generation) {
      for (size_t i = 0; i < kChangedSlots; ++i) {
        if (recent[i].key != 0 && recent[i].generation > generation) generation = recent[i].generation;
      }
      if (generation > floor) floor = generation;
      clearChanged();
    }
    void clearChanged() {
      for (Changed& c : recent) c = {};
      recentCount = 0;
    }
  };
  // One a thread shard: the first threads of a process never share one.
  static constexpr size_t kShards = kThreadShards;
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
// thousand keys stay in it (about 300 KiB a shard in use).
using PathCache = RecentCache<104, sizeof(ResolvedKey), sizeof(ResolvedKey), 2048>;

// Values by key and folded name: the type, then the data; up to 64 bytes of
// data in the entry, up to 4 KiB on the heap (at most 1.25 MiB a shard, so
// that a thousand values of 1 KiB stay). Sized so that a program's thousand
// settings stay in it (about 300 KiB a shard in use; both caches about
// 10 MiB with all 16 shards in use, and 20 MiB more of longer values).
inline constexpr size_t kLongestRememberedData = 4096;
using ValueCache = RecentCache<48, sizeof(DWORD) + 64, sizeof(DWORD) + kLongestRememberedData, 2048>;

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_RECENT_CACHE_H_
