#include "published_state.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>

#include "file_sync.h"
#include "hive_files.h"

namespace hive {
namespace {

// A commit that changed more keys than this is published as a change to
// everything, so that one import cannot push every other commit out of the
// ring.
constexpr size_t kMostEventsOfACommit = 64;

// This boot of the machine, as two words; zeros when it cannot be told
// (then a slot written without a sync is never trusted again).
std::array<uint64_t, 2> thisBoot() {
  static const std::array<uint64_t, 2> boot = [] {
    std::array<uint64_t, 2> words{0, 0};
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return words;
    char text[64];
    const ssize_t got = read(fd, text, sizeof text);
    ::close(fd);
    unsigned digits = 0;
    for (ssize_t i = 0; i < got && digits < 32; ++i) {
      const char c = text[i];
      const int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (value < 0) continue;
      uint64_t& word = words[digits / 16];
      word = word << 4 | static_cast<uint64_t>(value);
      ++digits;
    }
    if (digits != 32) words = {0, 0};
    return words;
  }();
  return boot;
}

// A futex is 32 bits: waiters sleep on the half of a 64-bit word that
// moves with every generation.
const uint32_t* lowHalf(const std::atomic<uint64_t>* word) {
  static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t));
  return reinterpret_cast<const uint32_t*>(word) + (std::endian::native == std::endian::big ? 1 : 0);
}

}  // namespace

void PublishedState::open(const std::string& path, bool writable) {
  int fd = writable ? ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644)
                    : ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  bool made = false;
  bool usable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (usable && writable && st.st_size < static_cast<off_t>(kFileBytes)) {
    // New, or of an older layout: widened, never shortened, so that no
    // process mapping it faults.
    fchmod(fd, 0644);
    usable = ftruncate(fd, kFileBytes) == 0;
    made = st.st_size == 0;
    st.st_size = kFileBytes;
  }
  if (!usable) {
    ::close(fd);
    return;
  }
  // Only a whole file is mapped: a load past its end would fault. A file
  // that cannot be mapped is read with pread at every look.
  void* map = MAP_FAILED;
  if (st.st_size >= static_cast<off_t>(kFileBytes)) {
    map = mmap(nullptr, kFileBytes, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
               fd, 0);
  }
  if (made) {
    // A new name: on disk before anything is published through it.
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) syncDirectory(path.substr(0, slash));
  }
  // Always the same path: written once, so that a writer's sync may read
  // it while another thread maps the file again.
  if (path_ != path) path_ = path;
  const int previous = file_.exchange(fd);
  // Descriptors of replaced files stay open, as their mappings stay
  // mapped: other threads may still be reading them.
  (void)previous;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  writable_ = writable && map != MAP_FAILED;
  shared_.store(map != MAP_FAILED ? static_cast<Shared*>(map) : nullptr,
                std::memory_order_release);
}

void PublishedState::close() {
  shared_ = nullptr;
  file_ = -1;
  writable_ = false;
  device_ = 0;
  inode_ = 0;
}

const PublishedState::Header* PublishedState::header(Header* copy) const {
  if (const Shared* shared = shared_.load(std::memory_order_acquire)) return &shared->header;
  const int fd = file_.load();
  if (fd < 0) return nullptr;
  // The ring is read from a mapping alone.
  if (pread(fd, static_cast<void*>(copy), sizeof(Header), 0) != static_cast<ssize_t>(sizeof(Header))) {
    return nullptr;
  }
  return copy;
}

Published PublishedState::published() const {
  Header copy;
  const Header* h = header(&copy);
  if (h == nullptr || h->magic.load(std::memory_order_acquire) != kMagic) return {};
  const uint64_t current = h->current.load(std::memory_order_acquire);
  return {current >> 1, static_cast<int>(current & 1)};
}

uint64_t PublishedState::sequence(int slot) const {
  Header copy;
  const Header* h = header(&copy);
  // Unknown: odd, so that a reader reads again.
  if (h == nullptr) return 1;
  return h->sequence[slot].load(std::memory_order_acquire);
}

bool PublishedState::slotHolds(int slot, uint64_t generation) const {
  const Shared* shared = shared_.load(std::memory_order_acquire);
  if (shared == nullptr || shared->header.magic.load() != kMagic) return false;
  const Header& h = shared->header;
  if ((h.sequence[slot].load() & 1) != 0 || h.generation[slot].load() != generation) return false;
  const uint64_t boot0 = h.unsyncedBoot[slot][0].load();
  const uint64_t boot1 = h.unsyncedBoot[slot][1].load();
  if (boot0 == 0 && boot1 == 0) return true;
  const std::array<uint64_t, 2> boot = thisBoot();
  return boot[0] != 0 && boot0 == boot[0] && boot1 == boot[1];
}

void PublishedState::beginRewrite(int slot) {
  Shared* shared = shared_.load(std::memory_order_acquire);
  if (shared == nullptr || !writable_) return;
  Header& h = shared->header;
  if (h.magic.load() != kMagic) {
    // A new file, or one of an older layout: nothing in it is current.
    std::memset(static_cast<void*>(shared), 0, sizeof(Shared));
    h.magic.store(kMagic, std::memory_order_release);
  }
  uint64_t sequence = h.sequence[slot].load();
  if ((sequence & 1) == 0) h.sequence[slot].store(sequence + 1, std::memory_order_release);
  // Readers that began before see the sequence move; what they read of
  // the slot from here on is not trusted.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void PublishedState::endRewrite(int slot, uint64_t generation, bool synced) {
  Shared* shared = shared_.load(std::memory_order_acquire);
  if (shared == nullptr || !writable_) return;
  Header& h = shared->header;
  const std::array<uint64_t, 2> boot = synced ? std::array<uint64_t, 2>{0, 0} : thisBoot();
  // A slot written without a sync in a boot that cannot be told is never
  // trusted again: left odd.
  if (!synced && boot[0] == 0 && boot[1] == 0) return;
  h.generation[slot].store(generation, std::memory_order_relaxed);
  h.unsyncedBoot[slot][0].store(boot[0], std::memory_order_relaxed);
  h.unsyncedBoot[slot][1].store(boot[1], std::memory_order_relaxed);
  const uint64_t sequence = h.sequence[slot].load();
  h.sequence[slot].store((sequence & 1) != 0 ? sequence + 1 : sequence + 2,
                         std::memory_order_release);
}

void PublishedState::record(uint64_t generation, const std::vector<ChangeEvent>& events,
                            bool everything) {
  Shared* shared = shared_.load(std::memory_order_acquire);
  if (shared == nullptr || !writable_) return;
  Header& h = shared->header;
  uint64_t written = h.written.load(std::memory_order_relaxed);
  auto add = [&](uint64_t key, unsigned kinds) {
    Entry& e = shared->ring[written % kRing];
    e.generation.store(generation, std::memory_order_release);
    e.keyAndKinds.store(key | (uint64_t{kinds & 0xFF} << 56), std::memory_order_release);
    h.written.store(++written, std::memory_order_release);
  };
  if (everything || events.size() > kMostEventsOfACommit) {
    add(kEverything, 0xFF);
  } else if (events.empty()) {
    // A commit of no key's values or names (the fleet's own records): an
    // entry that concerns nobody, so that no waiter wakes and nothing
    // remembered is forgotten.
    add(static_cast<uint64_t>(kRootKey), 0);
  } else {
    for (const ChangeEvent& event : events) add(static_cast<uint64_t>(event.key), event.kinds);
  }
}

void PublishedState::makeCurrent(uint64_t generation, int slot) {
  Shared* shared = shared_.load(std::memory_order_acquire);
  if (shared == nullptr || !writable_) return;
  shared->header.current.store(generation << 1 | static_cast<uint64_t>(slot),
                               std::memory_order_release);
  // A store through the mapping tells no watcher; a new time on the file does.
  futimens(file_.load(), nullptr);
}

LONG PublishedState::sync() {
  const int fd = file_.load();
  Shared* shared = shared_.load(std::memory_order_acquire);
  if (fd < 0 || !writable_ || shared == nullptr) return ERROR_REGISTRY_IO_FAILED;
  const uint64_t current = shared->header.current.load(std::memory_order_acquire) >> 1;
  const LONG status = syncData(fd, path_);
  if (status != ERROR_SUCCESS) return status;
  uint64_t durable = shared->durable.load();
  while (durable < current && !shared->durable.compare_exchange_weak(durable, current)) {
  }
  syscall(SYS_futex, lowHalf(&shared->durable), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  return ERROR_SUCCESS;
}

uint64_t PublishedState::durable() const {
  const Shared* shared = shared_.load(std::memory_order_acquire);
  return shared != nullptr && shared->header.magic.load() == kMagic ? shared->durable.load() : 0;
}

void PublishedState::awaitDurable(uint64_t seen, std::chrono::nanoseconds timeout) const {
  const Shared* shared = shared_.load(std::memory_order_acquire);
  if (shared == nullptr) return;
  const timespec relative{static_cast<time_t>(timeout.count() / 1000000000),
                          static_cast<long>(timeout.count() % 1000000000)};
  syscall(SYS_futex, lowHalf(&shared->durable), FUTEX_WAIT, static_cast<uint32_t>(seen),
          &relative, nullptr, 0);
}

}  // namespace hive
