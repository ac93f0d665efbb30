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
//
// Commits that writers handed on (group commit, hive.cc) are published
// together: their changes, kept in the live store until then, are combined
// with the last writer's into one changeset, applied and synced once.
#ifndef MORVIX_HOST_HIVE_PUBLISHER_H_
#define MORVIX_HOST_HIVE_PUBLISHER_H_

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "change_applier.h"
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

// The changes of several commits, in the order they were made, as one
// changeset (SQLite's change group); one commit's changes are passed on as
// they are.
class CombinedChanges {
 public:
  CombinedChanges() = default;
  ~CombinedChanges();
  CombinedChanges(const CombinedChanges&) = delete;
  CombinedChanges& operator=(const CombinedChanges&) = delete;

  // `lasting`: `data` stays valid as long as this object (it is then not
  // copied while it is the only changeset).
  LONG add(const void* data, int size, bool lasting);
  bool empty() const { return count_ == 0; }
  // The changes of all that was added; valid until the next call.
  LONG output(const void** data, int* size);

 private:
  int count_ = 0;
  const void* first_ = nullptr;
  int firstSize_ = 0;
  sqlite3_changegroup* group_ = nullptr;
  void* output_ = nullptr;
};

// The writer's connections to the published databases, kept from one
// commit to the next in a process so that a commit opens nothing. A
// connection is used again only while no other process rewrote its
// database since: the state's rewrite count is the one it left.
class PublishedWriters {
 public:
  PublishedWriters() = default;
  ~PublishedWriters() { closeAll(); }
  PublishedWriters(const PublishedWriters&) = delete;
  PublishedWriters& operator=(const PublishedWriters&) = delete;

  // Before a rewrite: closes the kept connection to `slot` unless the
  // rewrite count is still `sequence`, the one it left.
  void validate(int slot, uint64_t sequence);
  // The connection to `slot` (the file `file`), opened when none is kept;
  // null on failure, with the error in `status`. `fd` receives a
  // descriptor of the file, to sync it.
  sqlite3* get(int slot, const std::string& file, int* fd, LONG* status);
  // The kept connection's statements that every commit runs (null when
  // they could not be prepared: then they are prepared each time).
  sqlite3_stmt* generationQuery(int slot) const { return generation_[slot & 1]; }
  // Applies changes to the kept connection of `slot` (after get()).
  ChangeApplier* applier(int slot) const { return applier_[slot & 1].get(); }
  const FreePageQueries* freePageQueries(int slot) const {
    return freePages_[slot & 1].pages != nullptr ? &freePages_[slot & 1] : nullptr;
  }
  // After a rewrite: the slot's database holds what this connection wrote,
  // and the rewrite count is now `sequence`.
  void keep(int slot, uint64_t sequence) { sequence_[slot & 1] = sequence; }
  void close(int slot);
  void closeAll();
  // In a child after fork: the parent's connections are the parent's,
  // never used nor closed here.
  void forgetAfterFork();

 private:
  sqlite3* db_[2] = {nullptr, nullptr};
  sqlite3_stmt* generation_[2] = {nullptr, nullptr};
  std::unique_ptr<ChangeApplier> applier_[2];
  FreePageQueries freePages_[2];
  int fd_[2] = {-1, -1};
  uint64_t sequence_[2] = {0, 0};
};

class Publisher {
 public:
  Publisher(const HiveFiles& files, PublishedState& state, PublishedWriters& writers)
      : files_(files), state_(state), writers_(writers) {}
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Step 1: the changes made on generation `from`, applied to the next
  // slot and synced. ERROR_BADDB when the published state is not the one
  // they were made on (then the commit is published whole, after it).
  LONG prepare(uint64_t from, const void* changeset, int size);
  // Step 3, once the live store has committed `generation`: the slot
  // prepared is made current, and the other brought from `from` to it.
  // What the commits changed is recorded beforehand (PublishedState::record).
  LONG publish(uint64_t from, uint64_t generation, const void* changeset, int size);
  // Publishes the live store whole, at `generation`; `live` is outside any
  // transaction.
  LONG publishWhole(Connection& live, uint64_t generation);
  // Puts the current slot's content into the live store, which lost
  // commits or was damaged; `live` is outside any transaction.
  LONG restoreLive(Connection& live);

 private:
  // Applies the changes to `slot`, which holds `from` (or is first copied
  // from the database `source`, which does), leaving it at the next
  // generation; synced when `sync`.
  LONG bringUpToDate(int slot, const int* source, uint64_t from, const void* changeset, int size,
                     bool sync);

  const HiveFiles& files_;
  PublishedState& state_;
  PublishedWriters& writers_;
  int prepared_ = -1;  // the slot prepared, until published
};

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_PUBLISHER_H_
