// The hive's writer lock on its own, between threads and processes: fork
// never leaves the lock with a child, waiting writers sleep instead of
// polling, and a holder or a waiter that dies holds nobody up for good.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "writer_lock.h"

namespace {

using std::chrono::milliseconds;
using hive::WriterLock;

// Long enough never to end a wait that should succeed; it only keeps a
// broken lock from hanging the test.
constexpr milliseconds kGenerous{20000};

// A progress that never moves: the patience runs from the start.
uint64_t noProgress() { return 0; }

// Also a progress that never moves, which tells when the writer has asked
// for the lock: the lock reads progress first once the writer is in line.
struct InLine {
  std::atomic<bool>* asked;
  uint64_t operator()() const {
    asked->store(true);
    return 0;
  }
};

void awaitInLine(const std::atomic<bool>& asked) {
  while (!asked.load()) std::this_thread::sleep_for(milliseconds(1));
}

// One end of a pipe each way between the test and a process it starts.
class Channel {
 public:
  Channel() {
    if (pipe(toChild_) != 0 || pipe(toParent_) != 0) std::abort();
  }
  ~Channel() {
    for (int fd : {toChild_[0], toChild_[1], toParent_[0], toParent_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // In the child: keeps only its own ends.
  void asChild() {
    closeEnd(&toChild_[1]);
    closeEnd(&toParent_[0]);
  }
  void asParent() {
    closeEnd(&toChild_[0]);
    closeEnd(&toParent_[1]);
  }
  bool tellParent(int value) { return write(toParent_[1], &value, sizeof value) == sizeof value; }
  // Blocks until the parent writes or closes its end; async-signal-safe.
  void awaitParent() {
    char c;
    while (read(toChild_[0], &c, 1) < 0 && errno == EINTR) {
    }
  }
  // What the child told, or -1 when it ended first.
  int hearChild() {
    int value = -1;
    return read(toParent_[0], &value, sizeof value) == sizeof value ? value : -1;
  }
  // Lets a child blocked in awaitParent() go on.
  void releaseChild() { closeEnd(&toChild_[1]); }

 private:
  static void closeEnd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  int toChild_[2] = {-1, -1};
  int toParent_[2] = {-1, -1};
};

// A process of the test's own; killed and reaped at the end of the test.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() { kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  bool alive() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;  // reaped: its number may be another's now
    return false;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

class WriterLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/morvix-lock-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    file_ = directory_ + "/writer.lock";
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // A process that takes the lock, says so, and keeps it until the test
  // closes its end of the channel, or kills it.
  pid_t startHolder(Channel* channel) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      channel->asChild();
      WriterLock lock;
      if (lock.acquire(file_, kGenerous, noProgress) != ERROR_SUCCESS) _exit(1);
      channel->tellParent(1);
      channel->awaitParent();
      lock.release();
      _exit(0);
    }
    channel->asParent();
    return pid;
  }

  std::string directory_;
  std::string file_;
};

TEST_F(WriterLockTest, ChildForkedWhileAThreadHoldsTheLockNeverKeepsIt) {
  WriterLock held;
  std::thread([&] { ASSERT_EQ(held.acquire(file_, kGenerous, noProgress), ERROR_SUCCESS); })
      .join();
  ASSERT_TRUE(held.held());

  Channel channel;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    channel.asChild();
    channel.awaitParent();
    _exit(0);
  }
  Child child(pid);
  channel.asParent();

  // The child holds the inherited descriptor while the parent lets go: the
  // lock must be free for a descriptor of another open of the file.
  held.release();
  EXPECT_FALSE(held.held());
  WriterLock other;
  EXPECT_EQ(other.acquire(file_, milliseconds(0), noProgress), ERROR_SUCCESS);
  EXPECT_TRUE(child.alive());
}

TEST_F(WriterLockTest, HolderThatDiesLeavesTheLockWithNoneOfItsChildren) {
  // The holder forks a child that outlives it; the holder is then killed
  // without letting go. Its death must free the lock although the child
  // lives on with every descriptor it inherited.
  Channel channel;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    channel.asChild();
    WriterLock lock;
    if (lock.acquire(file_, kGenerous, noProgress) != ERROR_SUCCESS) _exit(1);
    if (fork() == 0) {
      // Told from here, once the child has begun (and done what a child
      // does first).
      channel.tellParent(getpid());
      channel.awaitParent();  // until the test closes its end
      _exit(0);
    }
    for (;;) pause();
  }
  Child holder(pid);
  channel.asParent();
  const pid_t grandchild = channel.hearChild();
  ASSERT_GT(grandchild, 0);
  {
    WriterLock early;
    EXPECT_EQ(early.acquire(file_, milliseconds(0), noProgress), ERROR_BUSY);
  }
  holder.kill();

  WriterLock after;
  EXPECT_EQ(after.acquire(file_, milliseconds(0), noProgress), ERROR_SUCCESS);
  EXPECT_EQ(::kill(grandchild, 0), 0) << "the holder's child had already ended";
  channel.releaseChild();
}

// Voluntary context switches of the calling thread so far.
long wakeUps() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

TEST_F(WriterLockTest, WaitingWritersSleepWhileTheHolderKeepsTheLock) {
  // Writers in line, each behind the holder and the ones before it, wake
  // a few times a second while the holder keeps the lock: about 20 times
  // for the 2 s the holder keeps it, not thousands.
  for (const int waiters : {1, 3}) {
    SCOPED_TRACE(waiters);
    Channel channel;
    Child holder(startHolder(&channel));
    ASSERT_EQ(channel.hearChild(), 1);

    std::vector<long> woken(waiters, -1);
    std::vector<LONG> status(waiters, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i) {
      threads.emplace_back([&, i] {
        WriterLock lock;
        const long before = wakeUps();
        status[i] = lock.acquire(file_, kGenerous, noProgress);
        woken[i] = wakeUps() - before;
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    channel.releaseChild();
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < waiters; ++i) {
      EXPECT_EQ(status[i], ERROR_SUCCESS);
      EXPECT_LT(woken[i], 40) << "waiter " << i << " woke up " << woken[i] << " times";
    }
  }
}

TEST_F(WriterLockTest, WriterWaitingForAHolderThatIsKilledTakesTheLock) {
  Channel channel;
  Child holder(startHolder(&channel));
  ASSERT_EQ(channel.hearChild(), 1);
  std::atomic<LONG> status{-1};
  std::atomic<bool> asked{false};
  std::thread waiter([&] {
    WriterLock lock;
    status = lock.acquire(file_, kGenerous, InLine{&asked});
  });
  awaitInLine(asked);
  holder.kill();
  waiter.join();
  EXPECT_EQ(status, ERROR_SUCCESS);
}

TEST_F(WriterLockTest, WriterThatDiedWaitingHoldsUpThoseBehindItOnlyBriefly) {
  // A process takes its place in line behind this one and is killed while
  // it waits; the writer after it still gets the lock, well within a
  // patience during which nothing moves.
  WriterLock first;
  ASSERT_EQ(first.acquire(file_, kGenerous, noProgress), ERROR_SUCCESS);
  Channel channel;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    channel.asChild();
    bool told = false;
    WriterLock lock;
    const LONG status = lock.acquire(file_, kGenerous, [&] {
      if (!told) told = channel.tellParent(1);  // in line
      return uint64_t{0};
    });
    _exit(status == ERROR_SUCCESS ? 0 : 1);
  }
  Child waiter(pid);
  channel.asParent();
  ASSERT_EQ(channel.hearChild(), 1);
  waiter.kill();

  std::atomic<LONG> status{-1};
  std::thread behind([&] {
    WriterLock lock;
    status = lock.acquire(file_, milliseconds(3000), noProgress);
  });
  std::this_thread::sleep_for(milliseconds(100));
  first.release();
  behind.join();
  EXPECT_EQ(status, ERROR_SUCCESS);
}

// The holder killed while it holds the lock, and the writer next in line
// killed while it waits: the queue stands still at a ticket that took the
// lock, and the writers behind still get it, well within their patience.
// (Fleet agents killed again and again left such queues.)
TEST_F(WriterLockTest, HolderAndTheNextInLineKilledHoldUpNobodyForGood) {
  Channel holding;
  Child holder(startHolder(&holding));
  ASSERT_EQ(holding.hearChild(), 1);
  Channel waiting;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    waiting.asChild();
    bool told = false;
    WriterLock lock;
    const LONG status = lock.acquire(file_, kGenerous, [&] {
      if (!told) told = waiting.tellParent(1);  // in line
      return uint64_t{0};
    });
    _exit(status == ERROR_SUCCESS ? 0 : 1);
  }
  Child next(pid);
  waiting.asParent();
  ASSERT_EQ(waiting.hearChild(), 1);
  next.kill();
  holder.kill();
  WriterLock lock;
  EXPECT_EQ(lock.acquire(file_, milliseconds(3000), noProgress), ERROR_SUCCESS);
}

TEST_F(WriterLockTest, WriterGivesUpOnlyWhenNothingMovesForTheWholePatience) {
  Channel channel;
  Child holder(startHolder(&channel));
  ASSERT_EQ(channel.hearChild(), 1);
  {
    WriterLock lock;
    EXPECT_EQ(lock.acquire(file_, milliseconds(300), noProgress), ERROR_BUSY);
    EXPECT_FALSE(lock.held());
  }
  // The hive moving on renews the patience: the writer outwaits a holder
  // that keeps the lock for several patiences.
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    while (!stop) {
      ++generation;
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  std::atomic<LONG> status{-1};
  std::thread waiter([&] {
    WriterLock lock;
    status = lock.acquire(file_, milliseconds(300), [&] { return generation.load(); });
  });
  std::this_thread::sleep_for(milliseconds(1200));
  channel.releaseChild();
  waiter.join();
  stop = true;
  publisher.join();
  EXPECT_EQ(status, ERROR_SUCCESS);
}

TEST_F(WriterLockTest, WritersTakeTheLockInTheOrderTheyAskedForIt) {
  WriterLock first;
  ASSERT_EQ(first.acquire(file_, kGenerous, noProgress), ERROR_SUCCESS);
  constexpr int kWriters = 4;
  std::atomic<int> order{0};
  std::vector<int> took(kWriters, -1);
  std::atomic<bool> asked[kWriters] = {};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      WriterLock lock;
      if (lock.acquire(file_, kGenerous, InLine{&asked[i]}) == ERROR_SUCCESS) took[i] = order++;
    });
    awaitInLine(asked[i]);  // each in line before the next asks
  }
  first.release();
  for (std::thread& writer : writers) writer.join();
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(took[i], i);
}

}  // namespace
