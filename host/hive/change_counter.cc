#include "change_counter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace hive {
namespace {

constexpr off_t kCounterBytes = sizeof(uint64_t);

// The counter starts here, so that 0 always means "unknown".
constexpr uint64_t kFirstCount = 1;

}  // namespace

void ChangeCounter::open(const std::string& directory, bool writable) {
  const std::string path = directory + "/changes";
  int fd = writable ? ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644)
                    : ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  bool usable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (usable && writable && st.st_size < kCounterBytes) {
    // New, or cut short by a writer that died making it.
    fchmod(fd, 0644);
    usable = ftruncate(fd, kCounterBytes) == 0;
    st.st_size = kCounterBytes;
  }
  void* map = MAP_FAILED;
  // A shorter file would fault on the load: it is not mapped at all.
  if (usable && st.st_size >= kCounterBytes) {
    map = mmap(nullptr, kCounterBytes, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
               fd, 0);
  }
  if (map == MAP_FAILED) {
    ::close(fd);
    return;
  }
  const int previous = file_.exchange(fd);
  if (previous >= 0) ::close(previous);
  auto* counter = static_cast<uint64_t*>(map);
  if (writable) {
    uint64_t expected = 0;
    __atomic_compare_exchange_n(counter, &expected, kFirstCount, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
  }
  writable_ = writable;
  counter_ = counter;
}

LONG ChangeCounter::waitPast(uint64_t seen) const {
  const int file = file_.load();
  if (counter_.load() == nullptr || file < 0) return ERROR_NOT_SUPPORTED;
  // Watch first, then look: a raise between the two is not missed.
  const int notify = inotify_init1(IN_CLOEXEC);
  if (notify < 0) return errno == ENOMEM ? ERROR_OUTOFMEMORY : ERROR_NO_SYSTEM_RESOURCES;
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", file);
  LONG status = ERROR_SUCCESS;
  if (inotify_add_watch(notify, self, IN_ATTRIB | IN_MODIFY) < 0) {
    status = ERROR_NO_SYSTEM_RESOURCES;
  }
  while (status == ERROR_SUCCESS && current() <= seen) {
    pollfd wait{notify, POLLIN, 0};
    if (poll(&wait, 1, -1) < 0 && errno != EINTR) {
      status = ERROR_NO_SYSTEM_RESOURCES;
      break;
    }
    char events[4096];
    if (read(notify, events, sizeof events) < 0 && errno != EINTR && errno != EAGAIN) {
      status = ERROR_NO_SYSTEM_RESOURCES;
    }
  }
  ::close(notify);
  return status;
}

void ChangeCounter::close() {
  counter_ = nullptr;
  writable_ = false;
}

uint64_t ChangeCounter::current() const {
  const uint64_t* counter = counter_.load(std::memory_order_acquire);
  return counter != nullptr ? __atomic_load_n(counter, __ATOMIC_ACQUIRE) : 0;
}

void ChangeCounter::raise() {
  uint64_t* counter = counter_.load(std::memory_order_acquire);
  if (counter == nullptr || !writable_) return;
  // Never back to 0, which means "unknown".
  if (__atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST) == 0) {
    __atomic_store_n(counter, kFirstCount, __ATOMIC_SEQ_CST);
  }
  // A store through the mapping tells no watcher; a new time on the file does.
  const int file = file_.load();
  if (file >= 0) futimens(file, nullptr);
}

}  // namespace hive
