// Waits for, takes and lets go of the hive's writer lock, and keeps its
// descriptors out of forked children.
#include "writer_lock.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <thread>

#include "hive_files.h"

namespace hive {
namespace {

constexpr off_t kQueueBytes = 4096;
// How long the ticket being served may leave the lock untaken before the
// writers behind it try the lock out of turn: longer than a waiter takes to
// wake, short beside the patience.
constexpr std::chrono::milliseconds kStalledQueue{50};
// The longest a waiter sleeps without looking: a holder that died rang no
// bell, and the next in line finds its lock gone within a slice.
constexpr std::chrono::milliseconds kSlice{100};

// ---------------------------------------------------------------------------
// The process's record of its writer-lock descriptors, for the child of a
// fork to close them all. The child's handler runs where another thread of
// the parent may have held any mutex, so the record is a fixed array of
// atomics: an entry is 0 when free, else a serial number (never 0) in the
// high half and the descriptor in the low half, so that a lock never takes
// back an entry that was cleared and given to another lock since.
constexpr int kRecordSlots = 1024;
std::atomic<uint64_t> records[kRecordSlots];
std::atomic<uint32_t> serials{0};
// Forks begun in this process, counted before each: a descriptor opened
// before a fork and put on record after it may be in the child unrecorded.
std::atomic<uint64_t> forks{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

void countFork() { forks.fetch_add(1); }

void closeInChild() {
  for (std::atomic<uint64_t>& record : records) {
    const uint64_t entry = record.exchange(0);
    if (entry != 0) close(static_cast<int>(entry & 0xffffffffu));
  }
}

void watchForks() {
  static const bool registered = pthread_atfork(&countFork, nullptr, &closeInChild) == 0;
  (void)registered;
}

// Puts `fd` on record; false when the record is full.
bool keepRecord(int fd, int* slot, uint64_t* entry) {
  uint32_t serial = serials.fetch_add(1) + 1;
  if (serial == 0) serial = serials.fetch_add(1) + 1;
  *entry = (static_cast<uint64_t>(serial) << 32) | static_cast<uint32_t>(fd);
  for (int i = 0; i < kRecordSlots; ++i) {
    uint64_t free = 0;
    if (records[i].compare_exchange_strong(free, *entry)) {
      *slot = i;
      return true;
    }
  }
  return false;
}

// Whether the descriptor is still on record: false when a fork's child
// handler took it off and closed it, so this process is that child.
bool onRecord(int slot, uint64_t entry) { return slot >= 0 && records[slot].load() == entry; }

void dropRecord(int slot) { records[slot].store(0); }

}  // namespace

// Tickets are 32 bits, as a futex is, and compared across their wrap.
struct WriterLock::Queue {
  std::atomic<uint32_t> next;     // the next ticket to hand out
  std::atomic<uint32_t> serving;  // tickets before it have had their turn
  std::atomic<uint32_t> holding;  // the ticket that took the lock last
  std::atomic<uint32_t> bell;     // moves on each time the lock is let go
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

namespace {

bool reached(uint32_t serving, uint32_t ticket) {
  return static_cast<int32_t>(serving - ticket) >= 0;
}

// Who a ringing wakes: a writer in line sleeps on its ticket's bit and is
// woken when its turn comes; the others wake at each ringing.
uint32_t ticketBit(uint32_t ticket) { return 1u << (ticket % 32); }

// Sleeps while *word is `seen`, at most `timeout`, until a wake for one of
// `bits`; any process may wake it (the word is in a shared mapping).
void waitWhile(std::atomic<uint32_t>* word, uint32_t seen, uint32_t bits,
               std::chrono::nanoseconds timeout) {
  timespec limit{};
  clock_gettime(CLOCK_MONOTONIC, &limit);  // FUTEX_WAIT_BITSET's clock
  const long long nanos = limit.tv_nsec + timeout.count() % 1000000000;
  limit.tv_sec += static_cast<time_t>(timeout.count() / 1000000000 + nanos / 1000000000);
  limit.tv_nsec = static_cast<long>(nanos % 1000000000);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET, seen, &limit, nullptr,
          bits);
}

void wake(std::atomic<uint32_t>* word, uint32_t bits) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_BITSET, INT_MAX, nullptr,
          nullptr, bits);
}

}  // namespace

LONG WriterLock::open(const std::string& file, bool queue) {
  release();
  watchForks();
  for (;;) {
    const uint64_t forksBefore = forks.load();
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return errorFromErrno(errno);
    if (!keepRecord(fd_, &slot_, &entry_)) {
      close(fd_);
      fd_ = -1;
      slot_ = -1;
      return ERROR_NO_SYSTEM_RESOURCES;
    }
    if (forks.load() == forksBefore) break;
    // A child forked in between may have this descriptor without the
    // record that closes it there: a descriptor of a new open, which no
    // child has, is used instead.
    release();
  }
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    release();
    return ERROR_ACCESS_DENIED;
  }
  // Without the queue (no room for it), writers still exclude each other.
  if (st.st_size >= kQueueBytes || ftruncate(fd_, kQueueBytes) == 0) mapQueue(file, st);
  // Mapped without a ticket, a writer still rings the bell when it lets go.
  if (queue_ != nullptr && queue) {
    ticketed_ = true;
    ticket_ = queue_->next.fetch_add(1);
    lastServing_ = queue_->serving.load();
    servingSince_ = Clock::now();
  }
  return ERROR_SUCCESS;
}

void WriterLock::mapQueue(const std::string& file, const struct stat& locked) {
  // Through an open of its own: a mapping keeps the open it was made from
  // alive, children inherit mappings, and a mapping of the locking open
  // would keep the lock held for as long as any child lived.
  const int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_dev == locked.st_dev && st.st_ino == locked.st_ino) {
    void* map = mmap(nullptr, kQueueBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) queue_ = static_cast<Queue*>(map);
  }
  close(fd);
}

bool WriterLock::myTurn() {
  inLine_ = false;
  if (queue_ == nullptr || !ticketed_) return true;
  const uint32_t serving = queue_->serving.load();
  if (reached(serving, ticket_)) return true;
  const auto now = Clock::now();
  // The ticket served took the lock and has not moved the queue on: it is
  // at work, or it died holding the lock, which then is free, and the next
  // in line may try at once. Whoever stands still longer than a stall (the
  // next in line died too, waiting) lets everyone behind try out of turn:
  // a try while the holder is at work only fails.
  const bool taken = queue_->holding.load() == serving;
  if (serving != lastServing_) {
    lastServing_ = serving;
    servingSince_ = now;
  }
  stallsAt_ = servingSince_ + kStalledQueue;
  if (taken && serving + 1 == ticket_) {
    inLine_ = true;
    return true;
  }
  if (now >= stallsAt_) return true;
  inLine_ = true;
  return false;
}

bool WriterLock::othersWaiting() const {
  return queue_ != nullptr && ticketed_ && queue_->next.load() != ticket_ + 1;
}

uint32_t WriterLock::bell() const { return queue_ != nullptr ? queue_->bell.load() : 0; }

void WriterLock::await(uint32_t rung, Clock::duration longest, int round) {
  if (queue_ == nullptr) {
    // Nothing to sleep on: short pauses at first, as most holders finish
    // within a commit.
    const auto pause = std::chrono::microseconds(50) * (1 << std::min(round, 8));
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, longest));
    return;
  }
  Clock::duration timeout = std::min<Clock::duration>(kSlice, longest);
  // A writer in line looks again when the queue would count as stalled.
  if (inLine_) timeout = std::min<Clock::duration>(timeout, stallsAt_ - Clock::now());
  if (timeout <= Clock::duration::zero()) return;
  waitWhile(&queue_->bell, rung, inLine_ ? ticketBit(ticket_) : FUTEX_BITSET_MATCH_ANY,
            std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
}

void WriterLock::ring() {
  queue_->bell.fetch_add(1);
  wake(&queue_->bell, ticketBit(queue_->serving.load()));
}

LONG WriterLock::tryLock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  if (fcntl(fd_, F_OFD_SETLK, &lock) == 0) {
    held_ = true;
    if (ticketed_) queue_->holding.store(ticket_);
    return ERROR_SUCCESS;
  }
  if (errno == EAGAIN || errno == EACCES || errno == EINTR) return ERROR_BUSY;
  return errno == ENOLCK ? ERROR_NO_SYSTEM_RESOURCES : errorFromErrno(errno);
}

void WriterLock::release() {
  // In a child of a fork the record was cleared and the descriptor closed
  // already (its number may be another file's now); what the parent holds
  // is the parent's to let go. Only the child's handler clears a record
  // that is not its lock's own, so the record is read here and cleared
  // last: a child forked before that closes its copy as it starts.
  const bool mine = fd_ >= 0 && onRecord(slot_, entry_);
  if (mine && held_) {
    // Let go before telling anyone: the one woken finds the lock free.
    // Unlocked rather than left to close, which would not let go while a
    // copy of the descriptor lived elsewhere.
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    fcntl(fd_, F_OFD_SETLK, &lock);
  }
  if (mine && queue_ != nullptr) {
    // Only a holder moves the queue on, and a writer that gives up in its
    // turn passes the turn on; one that gives up before its turn leaves its
    // ticket to stall the queue for a moment.
    uint32_t serving = queue_->serving.load();
    const bool served = ticketed_ && reached(serving, ticket_);
    if (ticketed_ && (held_ || served)) {
      while (!reached(serving, ticket_ + 1) &&
             !queue_->serving.compare_exchange_weak(serving, ticket_ + 1)) {
      }
    }
    if (held_ || served) ring();
  }
  if (mine) {
    dropRecord(slot_);
    close(fd_);
  }
  if (queue_ != nullptr) munmap(queue_, kQueueBytes);
  queue_ = nullptr;
  held_ = false;
  ticketed_ = false;
  fd_ = -1;
  slot_ = -1;
  entry_ = 0;
}

}  // namespace hive
