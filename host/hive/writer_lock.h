// The lock that the owner's writers take in turn, in the live directory
// that nobody else can enter (DIRECTORY/live/writer.lock): one writer at a
// time builds, commits and publishes, so snapshots are published in the
// order of their commits.
//
// An open-file-description lock on a descriptor of the holder's own:
// closing any other descriptor of the file, in this process or another,
// never lets it go, and a process that dies lets it go. A writer waits as
// long as the hive makes progress (the published generation moves) and
// gives up with ERROR_BUSY only after a holder has kept it for the whole
// patience without publishing anything.
#ifndef MORVIX_HOST_HIVE_WRITER_LOCK_H_
#define MORVIX_HOST_HIVE_WRITER_LOCK_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "registry_standin.h"

namespace hive {

class WriterLock {
 public:
  WriterLock() = default;
  ~WriterLock() { release(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  // Waits for the lock in `file`; `progress()` (the published generation)
  // is read between attempts.
  template <class Progress>
  LONG acquire(const std::string& file, std::chrono::milliseconds patience, Progress progress);
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  LONG open(const std::string& file);
  // ERROR_SUCCESS when taken, ERROR_BUSY when another holds it.
  LONG tryLock();
  static void pause(int round);

  int fd_ = -1;
};

template <class Progress>
LONG WriterLock::acquire(const std::string& file, std::chrono::milliseconds patience,
                         Progress progress) {
  LONG status = open(file);
  if (status != ERROR_SUCCESS) return status;
  auto since = std::chrono::steady_clock::now();
  uint64_t seen = progress();
  for (int round = 0;; ++round) {
    if ((status = tryLock()) != ERROR_BUSY) break;
    const uint64_t now = progress();
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
      round = 0;
    } else if (std::chrono::steady_clock::now() - since >= patience) {
      break;
    }
    pause(round);
  }
  if (status != ERROR_SUCCESS) release();
  return status;
}

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_WRITER_LOCK_H_
