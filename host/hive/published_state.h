// Which of the hive's two published databases is current, and which keys
// the last commits changed: the small file DIRECTORY/changes, which the
// owner's writers update and every process maps read-only.
//
// The published state lives in two SQLite databases that are never
// unlinked or replaced (DIRECTORY/published.0 and .1). One of them is
// current; the writer brings the other up to date in place, syncs it and
// makes it current with one atomic store of `current` (the generation and
// the slot together), so that holding a file open pins nothing and a
// reader never waits for a writer nor a writer for a reader.
//
// A reader takes no lock: it reads `current`, notes the sequence of that
// slot, reads the database, and checks that the sequence did not move. A
// writer makes the sequence odd before it touches a slot and even again
// when the slot holds a whole generation, so a reader that was overtaken
// (its slot rewritten under it) notices and reads again.
//
// After a power loss, the current slot is whole: it was synced before it
// was made current, and `current` is synced before a write returns. The
// other slot may have been brought up to date without a sync; it is
// trusted only within the boot that wrote it, and otherwise copied again.
//
// Writers that hand their commit to the next writer in line (group commit,
// hive.cc) wait for `durable`, the newest generation whose publication was
// synced, which each sync of the state moves on and rings for them.
//
// A ring of the last commits' changed keys lets a process forget only what
// a commit touched: a program's remembered settings survive other
// programs' commits to other keys. A commit that touched too many keys, or
// a gap in the ring, stands for a change to everything.
#ifndef MORVIX_HOST_HIVE_PUBLISHED_STATE_H_
#define MORVIX_HOST_HIVE_PUBLISHED_STATE_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "registry_standin.h"
#include "store.h"

namespace hive {

// The published generation and the slot that holds it.
struct Published {
  uint64_t generation = 0;  // 0: unknown (no state, or not of this layout)
  int slot = 0;
};

class PublishedState {
 public:
  PublishedState() = default;
  PublishedState(const PublishedState&) = delete;
  PublishedState& operator=(const PublishedState&) = delete;

  // Maps the file, read-write when `writable` (making it, or widening one
  // of an older layout). A file that cannot be mapped is read with pread.
  void open(const std::string& file, bool writable);
  void close();
  // The file mapped, so that a replaced one is noticed.
  dev_t device() const { return device_.load(); }
  ino_t inode() const { return inode_.load(); }

  Published published() const;
  uint64_t current() const { return published().generation; }
  // Even while the slot holds a whole generation; odd while it is rewritten.
  uint64_t sequence(int slot) const;

  // For the owner's writer, which holds the writer lock.
  //
  // Whether `slot` holds `generation` whole and may be changed in place: it
  // was not left half-written, and what it holds was synced or written in
  // this boot.
  bool slotHolds(int slot, uint64_t generation) const;
  void beginRewrite(int slot);
  // The slot holds `generation` whole; `synced` when it is on disk.
  void endRewrite(int slot, uint64_t generation, bool synced);
  // Records what the commit of `generation` changed, ahead of its
  // publication (readers skip entries newer than what is current);
  // `everything` when its changes were not all recorded.
  void record(uint64_t generation, const std::vector<ChangeEvent>& events, bool everything);
  // Makes `slot`, which holds `generation`, current.
  void makeCurrent(uint64_t generation, int slot);
  void publish(uint64_t generation, int slot, const std::vector<ChangeEvent>& events,
               bool everything) {
    record(generation, events, everything);
    makeCurrent(generation, slot);
  }
  // Writes the state to disk and, once it is there, marks what is current
  // as durable; ERROR_SUCCESS or the registry's error.
  LONG sync();
  // The newest generation published and synced (0 when not known).
  uint64_t durable() const;
  // Sleeps while durable() is `seen`, for at most `timeout`.
  void awaitDurable(uint64_t seen, std::chrono::nanoseconds timeout) const;
  // Whether this process maps the file for writing.
  bool writable() const { return writable_.load(); }

  // Calls visit(generation, event) for the changes after `seen` up to
  // `upTo`, newest first; false when some are no longer in the ring (or
  // were written as "everything"): then anything may have changed.
  template <class Visit>
  bool changesSince(uint64_t seen, uint64_t upTo, Visit visit) const;

 private:
  static constexpr uint64_t kMagic = 0x3142555058565240ull;  // "@RVXPUB1"
  struct Entry {
    std::atomic<uint64_t> generation;
    std::atomic<uint64_t> keyAndKinds;  // the key, its kinds in the top byte
  };
  struct Header {
    std::atomic<uint64_t> magic;
    std::atomic<uint64_t> current;  // generation << 1 | slot
    std::atomic<uint64_t> sequence[2];
    std::atomic<uint64_t> generation[2];  // what each slot holds when its sequence is even
    // The boot in which a slot was written without a sync; zero once synced.
    std::atomic<uint64_t> unsyncedBoot[2][2];
    std::atomic<uint64_t> written;  // ring entries ever written
  };
  static constexpr size_t kFileBytes = 4096;
  static constexpr size_t kRing = (kFileBytes - sizeof(Header)) / sizeof(Entry);
  struct Shared {
    Header header;
    Entry ring[kRing];
    // In the room left after the ring, so that files written before it
    // keep their layout (zero there: nothing known to be durable).
    std::atomic<uint64_t> durable;
  };
  static_assert(sizeof(Shared) <= kFileBytes);
  static_assert(kRing == 250, "the ring's place and size are the file's layout");
  static constexpr uint64_t kEverything = 0;  // the key of "everything changed"

  // The mapped header, or a copy read with pread when the file cannot be
  // mapped.
  const Header* header(Header* copy) const;

  std::atomic<Shared*> shared_{nullptr};
  std::atomic<int> file_{-1};
  std::string path_;  // changed only under the hive's lock for opening
  std::atomic<bool> writable_{false};
  std::atomic<dev_t> device_{0};
  std::atomic<ino_t> inode_{0};
};

template <class Visit>
bool PublishedState::changesSince(uint64_t seen, uint64_t upTo, Visit visit) const {
  const Shared* shared = shared_.load(std::memory_order_acquire);
  if (shared == nullptr || shared->header.magic.load() != kMagic) return false;
  const uint64_t written = shared->header.written.load(std::memory_order_acquire);
  uint64_t reached = upTo + 1;  // the oldest generation seen so far
  uint64_t index = written;
  while (index > 0 && written - index + 1 < kRing) {
    --index;
    const Entry& e = shared->ring[index % kRing];
    const uint64_t generation = e.generation.load(std::memory_order_acquire);
    const uint64_t keyAndKinds = e.keyAndKinds.load(std::memory_order_acquire);
    // Overwritten while it was read: what it said is lost.
    if (shared->header.written.load(std::memory_order_acquire) - index >= kRing) return false;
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

#endif  // MORVIX_HOST_HIVE_PUBLISHED_STATE_H_
