// One watch of the hive's directory for the whole process, however many
// threads wait: a single inotify instance, read by a thread of its own,
// wakes every waiter when a snapshot is published or the change log is
// touched. Waiters then look at the change log for what changed. Closing a
// handle that a thread waits on wakes the waiters too (wakeAll), so that the
// one on that handle sees it closed.
#ifndef MORVIX_HOST_HIVE_CHANGE_WATCH_H_
#define MORVIX_HOST_HIVE_CHANGE_WATCH_H_

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "registry_standin.h"

namespace hive {

class ChangeWatch {
 public:
  static ChangeWatch& instance();

  // Watches `directory` (once however often asked) and gives the count of
  // wake-ups so far.
  LONG watch(const std::string& directory, uint64_t* wakeups);
  // Waits until the count passes `seen`, or `stop` is set (its setter then
  // calls wakeAll); returns the count.
  uint64_t waitPast(uint64_t seen, const std::atomic<bool>& stop);
  // Has every waiter look at its `stop` again, without counting a wake-up.
  void wakeAll();

 private:
  ChangeWatch();
  LONG start();
  void run(int fd);

  std::mutex mutex_;
  std::condition_variable woken_;
  uint64_t wakeups_ = 0;
  int fd_ = -1;  // the inotify instance, while its thread runs
};

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_CHANGE_WATCH_H_
