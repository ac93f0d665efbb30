#include "change_watch.h"

#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>

namespace hive {
namespace {

// A snapshot put in place, or the change log touched after a publish.
constexpr uint32_t kEvents = IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

ChangeWatch& ChangeWatch::instance() {
  static ChangeWatch* const watch = new ChangeWatch();  // never destroyed
  return *watch;
}

ChangeWatch::ChangeWatch() {
  // The thread does not cross fork: the child starts its own when it
  // first waits, and leaves the parent's instance to the parent.
  pthread_atfork(
      [] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
      [] {
        ChangeWatch& watch = instance();
        if (watch.fd_ >= 0) close(watch.fd_);
        watch.fd_ = -1;
        new (&watch.woken_) std::condition_variable();
        watch.mutex_.unlock();
      });
}

LONG ChangeWatch::start() {
  const int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) return errno == ENOMEM ? ERROR_OUTOFMEMORY : ERROR_NO_SYSTEM_RESOURCES;
  try {
    std::thread([this, fd] { run(fd); }).detach();
  } catch (const std::system_error&) {
    close(fd);
    return ERROR_NO_SYSTEM_RESOURCES;
  }
  fd_ = fd;
  return ERROR_SUCCESS;
}

LONG ChangeWatch::watch(const std::string& directory, uint64_t* wakeups) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) {
    if (const LONG status = start(); status != ERROR_SUCCESS) return status;
  }
  // The same directory gives back the watch it has already.
  if (inotify_add_watch(fd_, directory.c_str(), kEvents | IN_ONLYDIR) < 0) {
    return errno == ENOMEM ? ERROR_OUTOFMEMORY
           : errno == ENOENT ? ERROR_FILE_NOT_FOUND
                             : ERROR_NO_SYSTEM_RESOURCES;
  }
  *wakeups = wakeups_;
  return ERROR_SUCCESS;
}

uint64_t ChangeWatch::waitPast(uint64_t seen, const std::atomic<bool>& stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  woken_.wait(lock, [&] {
    return wakeups_ != seen || fd_ < 0 || stop.load(std::memory_order_acquire);
  });
  return wakeups_;
}

void ChangeWatch::wakeAll() {
  // Taken and let go before notifying, so that a waiter between reading its
  // flag and sleeping is asleep when told.
  { std::lock_guard<std::mutex> lock(mutex_); }
  woken_.notify_all();
}

void ChangeWatch::run(int fd) {
  alignas(inotify_event) char events[4096];
  for (;;) {
    const ssize_t got = read(fd, events, sizeof events);
    if (got < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ != fd) return;  // a child's copy, or replaced
    ++wakeups_;
    woken_.notify_all();
    if (got <= 0) {
      // The instance broke: waiters look once more, then a new one starts.
      close(fd_);
      fd_ = -1;
      return;
    }
  }
}

}  // namespace hive
