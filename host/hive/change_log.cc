#include "change_log.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hive {
namespace {

constexpr off_t kFileBytes = 4096;
// A commit that changed more keys than this is published as a change to
// everything, so that one import cannot push every other commit out of the
// ring.
constexpr size_t kMostEventsOfACommit = 64;

}  // namespace

void ChangeLog::open(const std::string& path, bool writable) {
  int fd = writable ? ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644)
                    : ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  bool usable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (usable && writable && st.st_size < kFileBytes) {
    // New, of the older layout, or cut short: widened, never shortened,
    // so that no process mapping it faults.
    fchmod(fd, 0644);
    usable = ftruncate(fd, kFileBytes) == 0;
    st.st_size = kFileBytes;
  }
  // Only what the file holds is mapped: a load past its end would fault.
  const size_t bytes = usable ? static_cast<size_t>(std::min<off_t>(st.st_size, kFileBytes)) : 0;
  void* map = MAP_FAILED;
  if (bytes >= sizeof(uint64_t)) {
    map = mmap(nullptr, bytes, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  }
  if (map == MAP_FAILED) {
    ::close(fd);
    return;
  }
  if (file_ >= 0) ::close(file_);
  file_ = fd;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  mappedBytes_ = bytes;
  writable_ = writable;
  // The old mapping stays: other threads may be reading it.
  shared_.store(static_cast<Shared*>(map), std::memory_order_release);
}

void ChangeLog::close() {
  shared_ = nullptr;
  writable_ = false;
  device_ = 0;
  inode_ = 0;
}

uint64_t ChangeLog::current() const {
  const Shared* shared = shared_.load(std::memory_order_acquire);
  return shared != nullptr ? shared->published.load(std::memory_order_acquire) : 0;
}

void ChangeLog::publish(uint64_t generation, const std::vector<ChangeEvent>& events,
                        bool everything) {
  Shared* shared = shared_.load(std::memory_order_acquire);
  if (shared == nullptr || !writable_ || mappedBytes_ < sizeof(Shared)) return;
  uint64_t written = shared->written.load(std::memory_order_relaxed);
  auto add = [&](uint64_t key, unsigned kinds) {
    Entry& e = shared->ring[written % kRing];
    e.generation.store(generation, std::memory_order_release);
    e.keyAndKinds.store(key | (uint64_t{kinds & 0xFF} << 56), std::memory_order_release);
    shared->written.store(++written, std::memory_order_release);
  };
  if (everything || events.empty() || events.size() > kMostEventsOfACommit) {
    add(kEverything, 0xFF);
  } else {
    for (const ChangeEvent& event : events) add(static_cast<uint64_t>(event.key), event.kinds);
  }
  shared->published.store(generation, std::memory_order_release);
  // A store through the mapping tells no watcher; a new time on the file does.
  futimens(file_, nullptr);
}

}  // namespace hive
