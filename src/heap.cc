#include "heap.h"

#include <atomic>
#include <cstdlib>

namespace morvix {
namespace {
// How many allocations succeed before one fails; negative when none will.
std::atomic<int> successesBeforeFailure{-1};
}  // namespace

void* allocateBlock(size_t size) noexcept {
  int remaining = successesBeforeFailure.load(std::memory_order_relaxed);
  while (remaining >= 0) {
    if (successesBeforeFailure.compare_exchange_weak(remaining, remaining - 1)) {
      if (remaining == 0) return nullptr;
      break;
    }
  }
  return std::malloc(size);
}

namespace testing {
void failAllocationAfter(int successes) noexcept { successesBeforeFailure.store(successes); }
}  // namespace testing

}  // namespace morvix
