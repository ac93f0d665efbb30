// The lock that the owner's writers take in turn, in the live directory
// that nobody else can enter (DIRECTORY/live/writer.lock): one writer at a
// time builds, commits and publishes, so snapshots are published in the
// order of their commits.
//
// An open-file-description lock on a descriptor of the holder's own:
// closing any other descriptor of the file, in this process or another,
// never lets it go, and a process that dies lets it go. The lock belongs to
// the process, not to a thread: a transaction may begin in one thread and
// end in another. A child forked meanwhile never has it: the descriptors of
// the process's writer locks are closed in the child as it starts (and on
// exec), since a child's copy of the descriptor would keep the lock held
// until the child ended (a process keeps at most 1024 of them open at once,
// waiting or holding; one more fails with ERROR_NO_SYSTEM_RESOURCES). A
// writer waits as long as the hive makes progress (the published
// generation moves) and gives up with ERROR_BUSY only after a holder has
// kept it for the whole patience without publishing anything.
//
// Writers take the lock in the order they asked for it: the file also
// holds a ticket dispenser, the ticket being served, the ticket that took
// the lock last, and a bell that each holder rings as it lets go. A writer
// tries the lock only in its turn and sleeps on the bell in between, waking
// at least every 100 ms to notice a holder that died (its lock is gone, but
// it rang nothing). The tickets only order; the lock excludes. A writer that
// died holding the lock is followed by the next in line within a slice; one
// that died waiting stalls the queue for a moment, after which the next ones
// try the lock out of turn.
#ifndef MORVIX_HOST_HIVE_WRITER_LOCK_H_
#define MORVIX_HOST_HIVE_WRITER_LOCK_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "registry_standin.h"

struct stat;

namespace hive {

// The hive's own tests take the lock directly, through the library built
// for them; elsewhere it stays inside the hive.
#if defined(MORVIX_HIVE_FOR_TESTS)
#define MORVIX_WRITER_LOCK_API __attribute__((visibility("default")))
#else
#define MORVIX_WRITER_LOCK_API
#endif

class MORVIX_WRITER_LOCK_API WriterLock {
 public:
  WriterLock() = default;
  ~WriterLock() { release(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  // Waits for the lock in `file`; `progress()` (the published generation)
  // is read between attempts.
  template <class Progress>
  LONG acquire(const std::string& file, std::chrono::milliseconds patience, Progress progress);
  // Lets the lock go, if held. In a child forked from the holder it only
  // forgets: the child never had the lock.
  void release();
  bool held() const { return held_; }
  // Whether other writers have taken tickets after this one's and wait.
  bool othersWaiting() const;

 private:
  using Clock = std::chrono::steady_clock;

  // `queue`: take a ticket, to wait in turn.
  LONG open(const std::string& file, bool queue);
  // Maps the queue from `file`, the file that `locked` describes.
  void mapQueue(const std::string& file, const struct stat& locked);
  // ERROR_SUCCESS when taken, ERROR_BUSY when another holds it.
  LONG tryLock();

  struct Queue;
  // Whether it is this writer's turn, or the queue has stalled.
  bool myTurn();
  // The bell as it is now, read before trying the lock.
  uint32_t bell() const;
  // Sleeps until the bell moves on from `rung` (a holder let go), for at
  // most `longest`, and less when the queue would be found stalled sooner.
  void await(uint32_t rung, Clock::duration longest, int round);
  // Tells those waiting that the lock was let go or the turn passed on.
  void ring();

  int fd_ = -1;
  int slot_ = -1;       // where this process keeps the descriptor on record
  uint64_t entry_ = 0;  // what the record holds while it is this lock's
  bool held_ = false;
  Queue* queue_ = nullptr;  // mapped from the file; null when it cannot be
  bool ticketed_ = false;
  uint32_t ticket_ = 0;
  uint32_t lastServing_ = 0;
  Clock::time_point servingSince_;
  // From the last myTurn(): whether only this writer's own turn wakes it
  // (it waits in line), and when the queue would count as stalled.
  bool inLine_ = false;
  Clock::time_point stallsAt_;
};

template <class Progress>
LONG WriterLock::acquire(const std::string& file, std::chrono::milliseconds patience,
                         Progress progress) {
  // A writer that will not wait takes no ticket: it would hold up those
  // behind it.
  LONG status = open(file, patience.count() > 0);
  if (status != ERROR_SUCCESS) return status;
  auto since = Clock::now();
  uint64_t seen = progress();
  for (int round = 0;; ++round) {
    // Read before trying: a holder that lets go after this moves it on, and
    // the sleep below does not begin.
    const uint32_t rung = bell();
    if (myTurn() && (status = tryLock()) != ERROR_BUSY) break;
    status = ERROR_BUSY;
    const auto now = Clock::now();
    const uint64_t moved = progress();
    if (moved != seen) {
      seen = moved;
      since = now;
      round = 0;
    } else if (now - since >= patience) {
      break;
    }
    await(rung, patience - (now - since), round);
  }
  if (status != ERROR_SUCCESS) release();
  return status;
}

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_WRITER_LOCK_H_
