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
//
// Writers take the lock in the order they asked for it: the file also
// holds a ticket dispenser, the ticket being served and the ticket that took
// the lock last, and a writer tries the lock only in its turn. The tickets
// only order; the lock excludes. A writer that died holding the lock is
// followed at once by the next in line (the lock is free, the queue was not
// moved on); one that died waiting stalls the queue for a moment, after
// which the next ones try the lock out of turn.
#ifndef MORVIX_HOST_HIVE_WRITER_LOCK_H_
#define MORVIX_HOST_HIVE_WRITER_LOCK_H_

#include <atomic>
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
  bool held() const { return held_; }

 private:
  // `queue`: take a ticket, to wait in turn.
  LONG open(const std::string& file, bool queue);
  // ERROR_SUCCESS when taken, ERROR_BUSY when another holds it.
  LONG tryLock();
  static void pause(int round);

  struct Queue;
  // Whether it is this writer's turn, or the queue has stalled.
  bool myTurn();
  // Waits a little for this writer's turn; whether it has come.
  bool awaitTurn();
  void leaveQueue();

  int fd_ = -1;
  bool held_ = false;
  Queue* queue_ = nullptr;  // mapped from the file; null when it cannot be
  uint32_t ticket_ = 0;
  uint32_t lastServing_ = 0;
  std::chrono::steady_clock::time_point servingSince_;
};

template <class Progress>
LONG WriterLock::acquire(const std::string& file, std::chrono::milliseconds patience,
                         Progress progress) {
  // A writer that will not wait takes no ticket: it would hold up those
  // behind it.
  LONG status = open(file, patience.count() > 0);
  if (status != ERROR_SUCCESS) return status;
  auto since = std::chrono::steady_clock::now();
  uint64_t seen = progress();
  for (int round = 0;; ++round) {
    if (awaitTurn() && (status = tryLock()) != ERROR_BUSY) break;
    status = ERROR_BUSY;
    const uint64_t now = progress();
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
      round = 0;
    } else if (std::chrono::steady_clock::now() - since >= patience) {
      break;
    }
    if (myTurn()) pause(round);  // in turn: the holder is about to let go
  }
  if (status != ERROR_SUCCESS) release();
  return status;
}

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_WRITER_LOCK_H_
