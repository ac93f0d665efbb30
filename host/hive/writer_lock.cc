#include "writer_lock.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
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
// How long the ticket being served may stand still before the writers
// behind it try the lock out of turn: longer than a commit, short beside
// the patience.
constexpr std::chrono::milliseconds kStalledQueue{50};

}  // namespace

// Tickets are 32 bits, as a futex is, and compared across their wrap.
struct WriterLock::Queue {
  std::atomic<uint32_t> next;     // the next ticket to hand out
  std::atomic<uint32_t> serving;  // tickets before it have had their turn
  std::atomic<uint32_t> holding;  // the ticket that took the lock last
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

namespace {

bool reached(uint32_t serving, uint32_t ticket) {
  return static_cast<int32_t>(serving - ticket) >= 0;
}

// Sleeps while *word is `seen`, at most `timeout`; any process may wake it.
void waitWhile(std::atomic<uint32_t>* word, uint32_t seen, std::chrono::microseconds timeout) {
  const timespec limit{static_cast<time_t>(timeout.count() / 1000000),
                       static_cast<long>(timeout.count() % 1000000) * 1000};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, seen, &limit, nullptr, 0);
}

void wakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT32_MAX, nullptr, nullptr,
          0);
}

}  // namespace

LONG WriterLock::open(const std::string& file, bool queue) {
  release();
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return errorFromErrno(errno);
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    release();
    return ERROR_ACCESS_DENIED;
  }
  // Without the queue (no room for it), writers still exclude each other.
  if (queue && (st.st_size >= kQueueBytes || ftruncate(fd_, kQueueBytes) == 0)) {
    void* map = mmap(nullptr, kQueueBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (map != MAP_FAILED) {
      queue_ = static_cast<Queue*>(map);
      ticket_ = queue_->next.fetch_add(1);
      lastServing_ = queue_->serving.load();
      servingSince_ = std::chrono::steady_clock::now();
    }
  }
  return ERROR_SUCCESS;
}

bool WriterLock::myTurn() {
  if (queue_ == nullptr) return true;
  const uint32_t serving = queue_->serving.load();
  if (reached(serving, ticket_)) return true;
  // The ticket served took the lock and has not moved the queue on: if the
  // lock is free now, its holder died, and the next in line may try.
  if (queue_->holding.load() == serving && serving + 1 == ticket_) return true;
  const auto now = std::chrono::steady_clock::now();
  if (serving != lastServing_) {
    lastServing_ = serving;
    servingSince_ = now;
    return false;
  }
  return now - servingSince_ >= kStalledQueue;
}

bool WriterLock::awaitTurn() {
  if (queue_ == nullptr || myTurn()) return true;
  // Until the ticket served moves on, or a little while.
  waitWhile(&queue_->serving, lastServing_, std::chrono::milliseconds(5));
  return myTurn();
}

// Lets the tickets after this one have their turn.
void WriterLock::leaveQueue() {
  if (queue_ == nullptr) return;
  uint32_t serving = queue_->serving.load();
  while (!reached(serving, ticket_ + 1) &&
         !queue_->serving.compare_exchange_weak(serving, ticket_ + 1)) {
  }
  wakeAll(&queue_->serving);
  munmap(queue_, kQueueBytes);
  queue_ = nullptr;
}

LONG WriterLock::tryLock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  if (fcntl(fd_, F_OFD_SETLK, &lock) == 0) {
    held_ = true;
    if (queue_ != nullptr) queue_->holding.store(ticket_);
    return ERROR_SUCCESS;
  }
  if (errno == EAGAIN || errno == EACCES || errno == EINTR) return ERROR_BUSY;
  return errno == ENOLCK ? ERROR_NO_SYSTEM_RESOURCES : errorFromErrno(errno);
}

void WriterLock::pause(int round) {
  // Short at first, as most holders finish within a commit.
  std::this_thread::sleep_for(std::chrono::microseconds(50) * (1 << std::min(round, 3)));
}

void WriterLock::release() {
  // Only a holder moves the queue on; a writer that gave up leaves its
  // ticket to stall the queue for a moment.
  if (held_) leaveQueue();
  if (queue_ != nullptr) munmap(queue_, kQueueBytes);
  queue_ = nullptr;
  held_ = false;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace hive
