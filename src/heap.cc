#include "heap.h"

#include <atomic>
#include <cstdlib>

namespace morvix {
namespace {
std::atomic<int> failuresToInject{0};
}

void* allocateBlock(size_t size) noexcept {
  int pending = failuresToInject.load(std::memory_order_relaxed);
  while (pending > 0) {
    if (failuresToInject.compare_exchange_weak(pending, pending - 1)) return nullptr;
  }
  return std::malloc(size);
}

namespace testing {
void failNextAllocations(int count) noexcept { failuresToInject.store(count); }
}  // namespace testing

}  // namespace morvix
