// A write that runs out of memory at any allocation fails with an error and
// leaves the hive as it was, and the process goes on: each allocation of a
// write is made to fail in turn, in a child process of its own.
//
// The test program's own malloc stands in front of the C library's, so that
// this file is built into a program of its own, and never with a sanitizer
// (which brings its own allocator).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "hive_fixture.h"
#include "morvix.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
}

namespace {

// The number of allocations still to succeed before the one that fails;
// negative while no failure is armed. `failed` tells that one did; with
// `failTheRest`, every allocation after it fails too, until disarmed.
std::atomic<long> allocationsLeft{-1};
std::atomic<bool> failed{false};
std::atomic<bool> failTheRest{false};

bool failThisOne() {
  long left = allocationsLeft.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (allocationsLeft.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      if (left != 0) return false;
      failed = true;
      if (failTheRest) allocationsLeft = 0;
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" void* malloc(size_t size) { return failThisOne() ? nullptr : __libc_malloc(size); }
extern "C" void* calloc(size_t count, size_t size) {
  return failThisOne() ? nullptr : __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size) {
  return failThisOne() ? nullptr : __libc_realloc(block, size);
}

namespace {

// One allocation fails, or every one from it on (memory that stays short).
// The hive lies in memory where the system has a file system there, so that
// the thousands of writes below cost no syncs of a disk.
class AllocationFailure : public HiveTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    HiveTest::SetUp();
    char pattern[] = "/dev/shm/morvix-allocation-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    memoryDirectory_ = pattern;
    setenv("MORVIX_HIVE", (memoryDirectory_ + "/hklm").c_str(), 1);
    hiveResetForTesting();
  }
  void TearDown() override {
    if (!memoryDirectory_.empty()) std::filesystem::remove_all(memoryDirectory_);
    HiveTest::TearDown();
  }

 private:
  std::string memoryDirectory_;
};

// Exit statuses of the child: what went wrong.
enum : int {
  kFailureNotReached = 0,  // the write made fewer allocations than that
  kFailureMet = 1,         // the failing allocation was met, and all was well
  kWrongValue = 10,        // the value is neither the old nor the new one
  kFailedButChanged = 11,  // a write that said it failed changed the value
  kSucceededButLost = 12,  // a write that said it succeeded is not there
  kNoRecovery = 13,        // the next write or read failed
};

TEST_P(AllocationFailure, AnyAllocationOfAWriteFailsItAndLeavesTheHiveAsItWas) {
  ASSERT_EQ(cfgSetDword("Memory", "v", 1, nullptr), 0);
  ASSERT_EQ(cfgSetString("Memory", "text", "old", nullptr), 0);
  hiveResetForTesting();
  bool reachedTheEnd = false;
  for (long n = 0; n < 4000 && !reachedTheEnd; ++n) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      // Warm: the first call of a process makes what later calls reuse.
      int dummy = 0;
      if (cfgGetDword("Memory", "v", &dummy, nullptr) < 0) _exit(kNoRecovery);
      failTheRest = GetParam();
      allocationsLeft = n;
      const int result = cfgSetDword("Memory", "v", 2, nullptr);
      allocationsLeft = -1;
      if (!failed) _exit(kFailureNotReached);
      int failedRead = 1;
      const int now = cfgGetDword("Memory", "v", &failedRead, nullptr);
      if (failedRead || (now != 1 && now != 2)) _exit(kWrongValue);
      if (result != 0 && now != 1) _exit(kFailedButChanged);
      if (result == 0 && now != 2) _exit(kSucceededButLost);
      if (cfgSetDword("Memory", "after", static_cast<int>(n), nullptr) != 0) _exit(kNoRecovery);
      char* text = cfgGetString("Memory", "text", nullptr);
      const bool same = text != nullptr && std::string(text) == "old";
      if (text != nullptr) allocmFreeFixed(text);
      _exit(same ? kFailureMet : kNoRecovery);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "allocation " << n << ": ended by signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ASSERT_TRUE(WEXITSTATUS(status) == kFailureMet || WEXITSTATUS(status) == kFailureNotReached)
        << "allocation " << n << ": " << WEXITSTATUS(status);
    reachedTheEnd = WEXITSTATUS(status) == kFailureNotReached;
    // The hive is as the child left it; the next child starts from there.
    ASSERT_EQ(cfgSetDword("Memory", "v", 1, nullptr), 0);
    hiveResetForTesting();
  }
  EXPECT_TRUE(reachedTheEnd);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AllocationFailure, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& c) {
                           return std::string(c.param ? "EveryOneFromThenOn" : "OneAlone");
                         });

}  // namespace
