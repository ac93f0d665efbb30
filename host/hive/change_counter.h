// A counter of the hive's changes, in a small file beside the database
// (DIRECTORY/changes) that writers raise after every commit and that every
// process maps read-only: reading it costs one memory load.
//
// What a process remembers of the hive (resolved key paths) holds while the
// counter stands still. A writer raises it after its commit is durable and
// before its call returns, so that a read that follows a returned write, in
// any process, sees the counter moved. A writer killed between its commit
// and the raise leaves the counter behind; the next writer raises it, and
// nothing remembered is trusted for longer than a second regardless.
#ifndef MORVIX_HOST_HIVE_CHANGE_COUNTER_H_
#define MORVIX_HOST_HIVE_CHANGE_COUNTER_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "registry_standin.h"

namespace hive {

class ChangeCounter {
 public:
  // Maps the counter of the hive in `directory`, read-write when `writable`
  // (making the file when it is missing). A counter that cannot be mapped
  // reads as 0, which means "unknown": nothing is remembered then.
  void open(const std::string& directory, bool writable);
  // Forgets the mapping (it stays mapped, as other threads may be reading it).
  void close();
  uint64_t current() const;
  // Raises the counter, and touches the file so that processes waiting for
  // a change (waitPast) wake.
  void raise();
  // Waits until the counter is past `seen`. Uses file notification, not a
  // polling loop; ERROR_NOT_SUPPORTED when the counter is not mapped.
  LONG waitPast(uint64_t seen) const;

 private:
  std::atomic<uint64_t*> counter_{nullptr};
  std::atomic<bool> writable_{false};
  std::atomic<int> file_{-1};  // kept open: writers touch it, waiters watch it
};

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_CHANGE_COUNTER_H_
