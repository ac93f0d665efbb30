/*
 * Caches what a path below a base key resolved to, in one shard per thread, each a fixed array
 * with one entry per hashed slot. An entry answers only for the same generation, base and path,
 * and only within kLongestTrust of when it was stored. Generation 0 is never stored or matched,
 * which is how clear empties every slot.
 */
#include "path_cache.h"

#include <cstring>
#include <new>

namespace hive {

size_t PathCache::slot(KeyId base, std::string_view path) {
  uint64_t hash = 1469598103934665603ull ^ static_cast<uint64_t>(base);  // FNV-1a
  for (const char c : path) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  // Two paths in the same slot share one entry: the later remember overwrites the earlier.
  return hash % kEntriesPerShard;
}

bool PathCache::find(uint64_t generation, KeyId base, std::string_view path,
                     ResolvedKey* found) {
  // Paths longer than kLongestPath are neither stored nor looked up.
  if (generation == 0 || path.size() > kLongestPath) return false;
  Shard& shard = shards_[threadShard()];
  std::lock_guard<std::mutex> lock(shard.mutex);
  if (!shard.entries) return false;
  const Entry& e = shard.entries[slot(base, path)];
  if (e.generation != generation || e.base != base || std::string_view(e.path, e.size) != path ||
      std::chrono::steady_clock::now() - e.made >= kLongestTrust) {
    return false;
  }
  *found = e.resolved;
  return true;
}

void PathCache::remember(uint64_t generation, KeyId base, std::string_view path,
                         ResolvedKey resolved) {
  if (generation == 0 || path.size() > kLongestPath) return;
  Shard& shard = shards_[threadShard()];
  std::lock_guard<std::mutex> lock(shard.mutex);
  if (!shard.entries) {
    // The shard's entries are made on first use; if allocation fails, the shard stays empty and
    // find reports a miss.
    shard.entries.reset(new (std::nothrow) Entry[kEntriesPerShard]);
    if (!shard.entries) return;
  }
  Entry& e = shard.entries[slot(base, path)];
  e.generation = generation;
  e.made = std::chrono::steady_clock::now();
  e.base = base;
  e.resolved = resolved;
  e.size = static_cast<uint16_t>(path.size());
  if (!path.empty()) std::memcpy(e.path, path.data(), path.size());
}

void PathCache::clear() {
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (shard.entries) {
      for (size_t i = 0; i < kEntriesPerShard; ++i) shard.entries[i].generation = 0;
    }
  }
}

void PathCache::lockAll() {
  for (Shard& shard : shards_) shard.mutex.lock();
}

void PathCache::unlockAll() {
  // Unlocks in the reverse of lockAll's order.
  for (size_t i = kThreadShards; i-- > 0;) shards_[i].mutex.unlock();
}

}  // namespace hive
