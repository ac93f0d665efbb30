// The hive's published generation, and which keys the last commits
// changed, in a small file beside the snapshot (DIRECTORY/changes) that the
// owner's writers update after each publish and every process maps
// read-only: knowing whether anything changed costs one memory load.
//
// A ring of the last commits' changed keys lets a process forget only what
// a commit touched: a program's remembered settings survive other programs'
// commits to other keys. A commit that touched too many keys, or a gap in
// the ring, stands for a change to everything.
//
// Layout (4096 bytes): the generation of the published snapshot, the number
// of ring entries ever written, then the ring. The file of the older layout
// held the first word alone.
#ifndef MORVIX_HOST_HIVE_CHANGE_LOG_H_
#define MORVIX_HOST_HIVE_CHANGE_LOG_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "registry_standin.h"
#include "store.h"

namespace hive {

class ChangeLog {
 public:
  // Maps the log of the hive in `directory`, read-write when `writable`
  // (making or widening the file). A log that cannot be mapped reads as
  // generation 0, which means "unknown": nothing is remembered then.
  void open(const std::string& file, bool writable);
  void close();
  // The generation of the published snapshot, 0 when unknown.
  uint64_t current() const;
  // The file mapped, so that a replaced one is noticed.
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

  // For the writer that holds the writer lock, after the snapshot of
  // `generation` is in place: records what it changed and publishes it.
  // `everything` when the commit's changes were not all recorded.
  void publish(uint64_t generation, const std::vector<ChangeEvent>& events, bool everything);

  // Calls visit(generation, event) for the changes after `seen` up to
  // `upTo`, newest first; false when some are no longer in the ring (or
  // were written as "everything"): then anything may have changed.
  template <class Visit>
  bool changesSince(uint64_t seen, uint64_t upTo, Visit visit) const;

 private:
  static constexpr size_t kRing = 254;
  struct Entry {
    std::atomic<uint64_t> generation;
    std::atomic<uint64_t> keyAndKinds;  // the key, its kinds in the top byte
  };
  struct Shared {
    std::atomic<uint64_t> published;
    std::atomic<uint64_t> written;  // ring entries ever written
    Entry ring[kRing];
  };
  static_assert(sizeof(Shared) <= 4096);
  static constexpr uint64_t kEverything = 0;  // the key of "everything changed"

  std::atomic<Shared*> shared_{nullptr};
  std::atomic<size_t> mappedBytes_{0};  // how much of Shared the mapping covers
  std::atomic<bool> writable_{false};
  int file_ = -1;  // changed only under the hive's lock for opening
  std::atomic<dev_t> device_{0};
  std::atomic<ino_t> inode_{0};
};

template <class Visit>
bool ChangeLog::changesSince(uint64_t seen, uint64_t upTo, Visit visit) const {
  const Shared* shared = shared_.load(std::memory_order_acquire);
  if (shared == nullptr || mappedBytes_ < sizeof(Shared)) return false;
  const uint64_t written = shared->written.load(std::memory_order_acquire);
  uint64_t reached = upTo + 1;  // the oldest generation seen so far
  uint64_t index = written;
  while (index > 0 && written - index + 1 < kRing) {
    --index;
    const Entry& e = shared->ring[index % kRing];
    const uint64_t generation = e.generation.load(std::memory_order_acquire);
    const uint64_t keyAndKinds = e.keyAndKinds.load(std::memory_order_acquire);
    // Overwritten while it was read: what it said is lost.
    if (shared->written.load(std::memory_order_acquire) - index >= kRing) return false;
    if (generation <= seen) return reached == seen + 1;
    if (generation > upTo) continue;
    if (generation + 1 < reached) return false;  // a generation with no entry
    reached = generation;
    const KeyId key = static_cast<KeyId>(keyAndKinds & 0x00FFFFFFFFFFFFFFull);
    if (key == kEverything) return false;
    visit(generation, ChangeEvent{key, static_cast<unsigned>(keyAndKinds >> 56)});
  }
  return reached == seen + 1;
}

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_CHANGE_LOG_H_
