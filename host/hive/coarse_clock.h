// A clock for "no older than a second": the kernel's coarse monotonic
// clock, read in a few nanoseconds, where a precise one costs a few dozen
// on every cached read.
#ifndef MORVIX_HOST_HIVE_COARSE_CLOCK_H_
#define MORVIX_HOST_HIVE_COARSE_CLOCK_H_

#include <time.h>

#include <cstdint>

namespace hive {

// Milliseconds of CLOCK_MONOTONIC_COARSE (a few milliseconds coarse).
inline int64_t coarseMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_COARSE_CLOCK_H_
