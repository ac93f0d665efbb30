#include "heap.h"

#include <cstdlib>

#if defined(MORVIX_ALLOCATION_FAULTS)
#include <atomic>
#endif

namespace morvix {

#if defined(MORVIX_ALLOCATION_FAULTS)
// Built into the tests' copy of the library only.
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

#else

void* allocateBlock(size_t size) noexcept { return std::malloc(size); }

#endif

}  // namespace morvix
