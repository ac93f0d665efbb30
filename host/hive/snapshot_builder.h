// How a commit reaches the published snapshot.
//
// The owner's writer records the changes of its transaction with SQLite's
// session extension (ChangeRecorder). Before it commits, it copies the
// published snapshot, applies the changes to the copy and syncs it
// (SnapshotBuilder); after the commit it renames the copy over the
// published file. So a write that fails has published nothing, and readers
// only ever open a whole file: the copy is synced before it gets the name.
// A snapshot that does not hold the live store's generation (a writer died
// between its commit and the rename, or a power loss undid the rename) is
// rebuilt whole from the live store, outside any transaction.
#ifndef MORVIX_HOST_HIVE_SNAPSHOT_BUILDER_H_
#define MORVIX_HOST_HIVE_SNAPSHOT_BUILDER_H_

#include <sqlite3.h>

#include <cstdint>

#include "connection.h"
#include "hive_files.h"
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
  // The changes so far, as a changeset; valid until the next call.
  LONG changeset(const void** data, int* size);

 private:
  sqlite3_session* session_ = nullptr;
  void* changeset_ = nullptr;
};

class SnapshotBuilder {
 public:
  explicit SnapshotBuilder(HiveFiles files) : files_(std::move(files)) {}
  // Removes a snapshot that was not put in place.
  ~SnapshotBuilder();
  SnapshotBuilder(const SnapshotBuilder&) = delete;
  SnapshotBuilder& operator=(const SnapshotBuilder&) = delete;

  // Starts from a copy of the published snapshot. ERROR_BADDB when there is
  // none or it does not hold `generation`.
  LONG startFromPublished(uint64_t generation);
  // Starts from a whole copy of the live store, which must be outside a
  // transaction.
  LONG startFromLive(Connection& live);
  LONG apply(const void* changeset, int size);
  // Closes the copy and syncs it to disk.
  LONG seal();
  // Renames it over the published snapshot.
  LONG install();

 private:
  LONG openCopy();
  LONG fail(int rc);

  HiveFiles files_;
  sqlite3* db_ = nullptr;
  bool made_ = false;
  bool installed_ = false;
};

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_SNAPSHOT_BUILDER_H_
