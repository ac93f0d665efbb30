// Brings the published databases up to the live store's commits, for the
// owner's writer, which holds the writer lock throughout.
//
// A commit is published in proportion to what it changed: its changes,
// recorded as a SQLite changeset, are applied to the slot that is not
// current (which holds the current generation already), the slot is synced
// and made current, and the state file is synced before the write returns.
// The same changes are then applied to the other slot, so that it is ready
// for the next commit; a writer that dies first leaves that slot marked
// half-written, and the next one copies it whole from the current slot.
//
// Order, and why:
//   1. the next slot is marked half-written, changed and synced;
//   2. the live store commits (without a sync of its own);
//   3. the next slot is made current and the state file synced.
// A failure before 3 publishes nothing; a death between 2 and 3 leaves the
// live store ahead, and the next writer publishes it whole. After a power
// loss the published state is the newer of the two; the live store, when
// it lost commits, is restored from it (hive.cc).
#ifndef MORVIX_HOST_HIVE_PUBLISHER_H_
#define MORVIX_HOST_HIVE_PUBLISHER_H_

#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include "connection.h"
#include "hive_files.h"
#include "published_state.h"
#include "registry_standin.h"

namespace hive {

// The changes a connection makes from start() on.
class ChangeRecorder {
 public:
  ChangeRecorder() = default;
  ~ChangeRecorder() { stop(); }
  ChangeRecorder(const ChangeRecorder&) = delete;
  ChangeRecorder& operator=(const ChangeRecorder&) = delete;

  LONG start(Connection& connection);
  void stop();
  bool recording() const { return session_ != nullptr; }
  // The changes so far, as a changeset; valid until the next call.
  LONG changeset(const void** data, int* size);

 private:
  sqlite3_session* session_ = nullptr;
  void* changeset_ = nullptr;
};

class Publisher {
 public:
  Publisher(const HiveFiles& files, PublishedState& state) : files_(files), state_(state) {}
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Step 1: the changes made on generation `from`, applied to the next
  // slot and synced. ERROR_BADDB when the published state is not the one
  // they were made on (then the commit is published whole, after it).
  LONG prepare(uint64_t from, const void* changeset, int size);
  // Step 3, once the live store has committed `generation`.
  LONG publish(uint64_t generation, const void* changeset, int size,
               const std::vector<ChangeEvent>& events, bool everything);
  // Publishes the live store whole, at `generation`; `live` is outside any
  // transaction.
  LONG publishWhole(Connection& live, uint64_t generation);
  // Puts the current slot's content into the live store, which lost
  // commits or was damaged; `live` is outside any transaction.
  LONG restoreLive(Connection& live);

 private:
  int nextSlot() const;

  const HiveFiles& files_;
  PublishedState& state_;
  int prepared_ = -1;  // the slot prepared, until published
};

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_PUBLISHER_H_
