// The library's own heap blocks, and the one place where tests can make the
// heap run out.
#ifndef MORVIX_SRC_HEAP_H_
#define MORVIX_SRC_HEAP_H_

#include <cstddef>

namespace morvix {

// malloc: the blocks are released by the support library, which takes
// blocks from the C runtime heap. Null when the heap is exhausted.
void* allocateBlock(size_t size) noexcept;

namespace testing {
// Lets `successes` more calls of allocateBlock succeed, then fails one;
// a negative count fails none. Only in the tests' copy of the library
// (MORVIX_ALLOCATION_FAULTS), never in what is installed.
void failAllocationAfter(int successes) noexcept;
}  // namespace testing

}  // namespace morvix

#endif  // MORVIX_SRC_HEAP_H_
