#include "hive.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <thread>

#include "file_sync.h"
#include "hive_commit.h"
#include "legacy_layout.h"
#include "publisher.h"
#include "writer_lock.h"

namespace hive {
namespace {

// The directory as the system resolves it, so that SQLite, which refuses
// a path through a symbolic link, opens the files where the checked way
// leads; what is not there yet is resolved as far as it is.
std::string resolved(const std::string& directory) {
  std::unique_ptr<char, decltype(&free)> path(realpath(directory.c_str(), nullptr), &free);
  if (path) return path.get();
  const size_t slash = directory.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return directory;
  return resolved(directory.substr(0, slash)) + directory.substr(slash);
}

bool exists(const std::string& file) {
  struct stat st;
  return lstat(file.c_str(), &st) == 0;
}

}  // namespace

Hive& Hive::instance() {
  // Never destroyed: threads may still call in while the process exits.
  static Hive* const hive = new Hive();
  return *hive;
}

Hive::Hive() : lockTimeout_(kDefaultLockTimeout) {
  pthread_atfork(&Hive::beforeFork, &Hive::afterForkInParent, &Hive::afterForkInChild);
}

// The live store is the owner's alone, and its writers hold the writer lock
// first: SQLite's lock is only ever held by a program other than ours, for
// which a writer waits a bounded time.
int Hive::onBusy(void* connection, int) {
  Hive& hive = instance();
  auto* waiting = static_cast<Connection*>(connection);
  const auto waited = std::chrono::steady_clock::now() - waiting->waitStart;
  if (waited >= hive.lockTimeout_.load()) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

bool Hive::followReplacedChangeLog() {
  std::lock_guard<std::mutex> lock(openMutex_);
  if (!ready_) return false;
  struct stat st;
  if (lstat(files_.changes().c_str(), &st) != 0) return false;
  if (st.st_ino == state_.inode() && st.st_dev == state_.device()) return false;
  state_.open(files_.changes(), state_.writable());
  return true;
}

std::string Hive::directory() {
  std::lock_guard<std::mutex> lock(openMutex_);
  if (directory_.empty()) directory_ = hiveDirectory();
  return directory_;
}

LONG Hive::open(Need need, const HiveFiles** out, bool* owner) {
  if (ready_.load(std::memory_order_acquire) && (need == Need::kRead || !owner_ ||
                                                 state_.writable())) {
    *out = &files_;
    *owner = owner_;
    return ERROR_SUCCESS;
  }
  std::lock_guard<std::mutex> lock(openMutex_);
  if (directory_.empty()) directory_ = hiveDirectory();
  *out = &files_;
  HiveState state;
  LONG status = inspectHive(directory_, &state);
  if (status != ERROR_SUCCESS) return status;
  // A directory made ahead (by the package, or by hand) gets its live side
  // at the owner's first write, like a hive that is not there at all.
  if (need == Need::kWrite && (!state.exists || (state.owner && !state.live && !state.legacy))) {
    HiveFiles made(resolved(directory_));
    if ((status = makeHive(made)) != ERROR_SUCCESS) return status;
    if ((status = inspectHive(directory_, &state)) != ERROR_SUCCESS) return status;
  }
  if (!state.exists) {
    // Looked at again at the next call: it may be made meanwhile.
    *owner = false;
    return ERROR_FILE_NOT_FOUND;
  }
  if (!ready_) files_.setDirectory(resolved(directory_));
  *owner = state.owner;
  ownerUid_ = state.ownerUid;
  if (state.owner && state.legacy) {
    status = migrateOldestLayout(files_);
    if (status != ERROR_SUCCESS && need == Need::kWrite) return status;
  }
  if (state.owner && need == Need::kWrite) {
    if ((status = makeStateWritable(files_)) != ERROR_SUCCESS) return status;
  } else if (!ready_) {
    state_.open(files_.changes(), false);
  }
  owner_ = state.owner;
  ready_.store(true, std::memory_order_release);
  return ERROR_SUCCESS;
}

LONG Hive::makeStateWritable(const HiveFiles& files) {
  state_.open(files.changes(), true);
  if (!state_.writable()) {
    struct stat st;
    return lstat(files.changes().c_str(), &st) == 0 ? ERROR_REGISTRY_IO_FAILED
                                                     : errorFromErrno(errno);
  }
  return ERROR_SUCCESS;
}

// Moves a hive of the oldest layout (one database that everyone read) into
// the live store; it is published by the first write's reconciliation.
LONG Hive::migrateOldestLayout(const HiveFiles& files) {
  HiveState state;
  LONG status = inspectHive(directory_, &state);
  if (status != ERROR_SUCCESS) return status;
  if (state.live) {
    removeLegacyFiles(files);
    return ERROR_SUCCESS;
  }
  // The writer lock lives in the live directory, made here first.
  if (mkdir(files.live().c_str(), 0700) != 0 && errno != EEXIST) return errorFromErrno(errno);
  WriterLock lock;
  status = lock.acquire(files.writerLock(), lockTimeout_.load(), [&] { return state_.current(); });
  if (status == ERROR_SUCCESS) status = inspectHive(directory_, &state);
  if (status == ERROR_SUCCESS && !state.live) status = migrateLegacyHive(files);
  return status;
}

void Hive::settle() {
  const uint64_t now = state_.current();
  if (now == settled_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(settleMutex_);
  const uint64_t from = settled_.load();
  if (now == from) return;
  bool keyNames = false;
  const bool known = from != 0 && now > from &&
                     state_.changesSince(from, now, [&](uint64_t generation,
                                                        const ChangeEvent& event) {
                       if ((event.kinds & REG_NOTIFY_CHANGE_LAST_SET) != 0) {
                         values_.forget(event.key, generation);
                       }
                       if ((event.kinds & REG_NOTIFY_CHANGE_NAME) != 0) keyNames = true;
                     });
  if (!known) values_.forgetAll(now);
  // Which key a path names changes only when keys come or go.
  if (!known || keyNames) paths_.forgetAll(now);
  settled_.store(now, std::memory_order_release);
}

LONG Hive::borrowLive(const HiveFiles& files, std::unique_ptr<Connection>* out) {
  struct stat st;
  const bool there = lstat(files.liveDatabase().c_str(), &st) == 0;
  {
    std::lock_guard<std::mutex> lock(liveMutex_);
    if (idleLive_) {
      // A live store put back in place by another process is opened anew.
      if (there && idleLive_->inode == st.st_ino && idleLive_->device == st.st_dev &&
          idleLive_->poolGeneration == livePool_) {
        *out = std::move(idleLive_);
        return ERROR_SUCCESS;
      }
      idleLive_.reset();
    }
  }
  // A live store removed is made again, empty; reconciliation then fills
  // it from the published state.
  if (!there) {
    if (const LONG status = makeHive(files); status != ERROR_SUCCESS) return status;
    if (lstat(files.liveDatabase().c_str(), &st) != 0) return errorFromErrno(errno);
  }
  const LONG status = Connection::openLive(files.liveDatabase(), &Hive::onBusy, out);
  if (status == ERROR_SUCCESS) {
    (*out)->poolGeneration = livePool_;
    (*out)->device = st.st_dev;
    (*out)->inode = st.st_ino;
  }
  return status;
}

void Hive::giveBackLive(std::unique_ptr<Connection> connection) {
  if (connection->failed() || connection->poolGeneration != livePool_) return;
  std::lock_guard<std::mutex> lock(liveMutex_);
  if (!idleLive_) idleLive_ = std::move(connection);
}

LONG Hive::read(StoreBody body) {
  const HiveFiles* files = nullptr;
  bool owner = false;
  LONG status = open(Need::kRead, &files, &owner);
  if (status == ERROR_FILE_NOT_FOUND) {
    Store empty(nullptr, 0, 0);
    return body(empty);
  }
  if (status != ERROR_SUCCESS) return status;
  SharedGate gate(gate_);
  bool nothingPublished = false;
  status = readers_.read(*files, state_, ownerUid_, body, &nothingPublished);
  if (nothingPublished) {
    // Nothing published: an empty hive, unless files of a published state
    // or an older layout say otherwise (the owner's first write moves
    // them; files removed by hand are damage, not emptiness).
    if (!exists(files->published(0)) && !exists(files->published(1)) &&
        !exists(files->previousSnapshot()) && !exists(files->legacyDatabase())) {
      Store empty(nullptr, 0, 0);
      return body(empty);
    }
    status = ERROR_BADDB;
  }
  if (status == ERROR_BADDB && owner) {
    // A damaged or missing published state is no loss to the owner, whose
    // live store holds the same: published again, once, and read again.
    if (mendPublished(*files) == ERROR_SUCCESS) {
      status = readers_.read(*files, state_, ownerUid_, body, &nothingPublished);
    }
  }
  return status;
}

LONG Hive::readLive(StoreBody body) {
  const HiveFiles* files = nullptr;
  bool owner = false;
  LONG status = open(Need::kRead, &files, &owner);
  if (status == ERROR_FILE_NOT_FOUND) {
    Store empty(nullptr, 0, 0);
    return body(empty);
  }
  if (status != ERROR_SUCCESS) return status;
  if (!owner) return ERROR_ACCESS_DENIED;
  // A live store not made yet, or made empty by a first writer that died
  // before its schema, is not opened here: opening it would make the
  // schema, a write, and that belongs under the writer lock.
  struct stat st;
  if (lstat(files->liveDatabase().c_str(), &st) != 0 || st.st_size == 0) return read(body);
  SharedGate gate(gate_);
  std::unique_ptr<Connection> live;
  if ((status = Connection::openLive(files->liveDatabase(), &Hive::onBusy, &live)) !=
      ERROR_SUCCESS) {
    return status;
  }
  live->waitStart = std::chrono::steady_clock::now();
  if ((status = live->run(Sql::kBeginRead)) != ERROR_SUCCESS) return status;
  Store store(live.get(), liveVersion(*live), 0);
  status = body(store);
  live->resetAll();
  live->run(Sql::kRollback);
  return status;
}

LONG Hive::mendPublished(const HiveFiles& files) {
  // Once for each generation: a live store damaged too would be published
  // damaged, and again at every read.
  const uint64_t published = state_.current();
  if (mended_.exchange(published + 1) == published + 1) return ERROR_BADDB;
  // Nothing to mend from: a reader never makes a live store (a database of
  // the oldest layout that could not be moved stays as it is).
  if (!exists(files.liveDatabase())) return ERROR_BADDB;
  LONG status = ERROR_SUCCESS;
  {
    std::lock_guard<std::mutex> lock(openMutex_);
    if ((status = makeStateWritable(files)) != ERROR_SUCCESS) return status;
  }
  WriterLock lock;
  status = lock.acquire(files.writerLock(), lockTimeout_.load(), [&] { return state_.current(); });
  if (status != ERROR_SUCCESS) return status;
  std::unique_ptr<Connection> live;
  status = borrowLive(files, &live);
  if (status != ERROR_SUCCESS && status != ERROR_BADDB) return status;
  // Another writer may have mended it meanwhile.
  status = reconcile(files, &live, state_.current() == published);
  if (live) giveBackLive(std::move(live));
  readers_.forgetLent();
  readers_.closeIdle();
  return status;
}

LONG Hive::reconcile(const HiveFiles& files, std::unique_ptr<Connection>* live,
                     bool publishedDamaged) {
  Publisher publisher(files, state_, writers_);
  const Published published = state_.published();
  // The published state is trusted when its current database opens and
  // holds the generation it is published as.
  bool publishedWhole = false;
  if (published.generation != 0 && !publishedDamaged) {
    std::unique_ptr<Connection> current;
    publishedWhole =
        Connection::openPublished(files.published(published.slot), &current) == ERROR_SUCCESS &&
        current->generation == published.generation;
  }
  uint64_t generation = 0;
  LONG status = *live ? (*live)->readGeneration(&generation) : ERROR_BADDB;
  if (status != ERROR_SUCCESS && status != ERROR_BADDB) return status;
  const bool liveWhole = status == ERROR_SUCCESS;
  // A store made before removals gave space back is rebuilt once so that
  // they do, and published whole from it.
  bool rebuilt = false;
  if (liveWhole) makeShrinkable((*live)->handle(), &rebuilt);
  if (liveWhole && publishedWhole && generation == published.generation && !rebuilt) {
    return ERROR_SUCCESS;
  }
  if (rebuilt && publishedWhole && generation == published.generation) {
    return publisher.publishWhole(**live, generation);
  }
  if (liveWhole && (generation > published.generation ||
                    (!publishedWhole && generation == published.generation) ||
                    (published.generation == 0 && generation == 1))) {
    // The live store is ahead (a writer died between its commit and
    // publishing it), or the published state is damaged or missing while
    // the live store holds all it held: published whole.
    return publisher.publishWhole(**live, generation);
  }
  if (!publishedWhole) {
    // The live store is behind a published state that is damaged: what
    // the commits between them wrote is in neither.
    return ERROR_BADDB;
  }
  // The live store lost commits (a power loss took its log, or it was
  // damaged or replaced): it is restored from the published state.
  if (*live && (status = publisher.restoreLive(**live)) == ERROR_SUCCESS) return status;
  if (status != ERROR_BADDB && status != ERROR_SUCCESS) return status;
  // Damaged past what SQLite can write over: put aside, unless it is
  // another program's database, and made again from the published state.
  live->reset();
  if (isAnotherProgramsDatabase(files.liveDatabase())) return ERROR_BADDB;
  const std::string aside = files.liveDatabase() + ".damaged";
  if (rename(files.liveDatabase().c_str(), aside.c_str()) != 0 && errno != ENOENT) {
    return errorFromErrno(errno);
  }
  for (const char* suffix : {"-wal", "-shm"}) unlink((files.liveDatabase() + suffix).c_str());
  if ((status = syncDirectory(files.live())) != ERROR_SUCCESS) return status;
  ++livePool_;
  if ((status = borrowLive(files, live)) != ERROR_SUCCESS) return status;
  return publisher.restoreLive(**live);
}

LONG Hive::beginCommit(const HiveFiles& files, std::unique_ptr<Connection>* live,
                       Commit* commit) {
  // A state file replaced or removed by hand is the one that readers find
  // now: the writer maps it again (or makes it) before it publishes.
  struct stat st;
  if (lstat(files.changes().c_str(), &st) != 0 || st.st_ino != state_.inode() ||
      st.st_dev != state_.device()) {
    std::lock_guard<std::mutex> lock(openMutex_);
    if (LONG made = makeStateWritable(files); made != ERROR_SUCCESS) return made;
    reconciled_ = false;
  }
  LONG status = *live ? (*live)->readGeneration(&commit->generation) : ERROR_BADDB;
  // The first write of the process, or a published state that does not
  // match the live store: both sides are looked at and mended first.
  if (status == ERROR_BADDB || !reconciled_ || commit->generation != state_.current()) {
    if ((status = reconcile(files, live, false)) == ERROR_SUCCESS) {
      reconciled_ = true;
      status = *live ? (*live)->readGeneration(&commit->generation) : ERROR_BADDB;
    }
  }
  if (status != ERROR_SUCCESS) return status;
  Connection& connection = **live;
  connection.waitStart = std::chrono::steady_clock::now();
  if ((status = connection.run(Sql::kBeginWrite)) != ERROR_SUCCESS) return status;
  if ((status = commit->recorder.start(connection)) != ERROR_SUCCESS) {
    connection.run(Sql::kRollback);
    return status;
  }
  commit->changesBefore = sqlite3_total_changes64(connection.handle());
  if ((status = connection.schemaVersion(&commit->schemaBefore)) != ERROR_SUCCESS) {
    commit->recorder.stop();
    connection.run(Sql::kRollback);
  }
  return status;
}

LONG Hive::finishCommit(const HiveFiles& files, Connection& live, Commit* commit, LONG status) {
  live.resetAll();
  if (status == ERROR_SUCCESS && sqlite3_total_changes64(live.handle()) == commit->changesBefore) {
    // Nothing changed: nothing to publish.
    commit->recorder.stop();
    return live.run(Sql::kCommit) == ERROR_SUCCESS ? ERROR_SUCCESS : live.run(Sql::kRollback);
  }
  const uint64_t next = commit->generation + 1;
  if (status == ERROR_SUCCESS) {
    sqlite3_stmt* set = live.statement(Sql::kSetGeneration);
    if (set == nullptr) {
      status = ERROR_BADDB;
    } else {
      sqlite3_bind_int64(set, 1, static_cast<int64_t>(next));
      const int rc = sqlite3_step(set);
      sqlite3_reset(set);
      if (rc != SQLITE_DONE) status = live.fail(rc);
    }
  }
  if (status == ERROR_SUCCESS) {
    const int rc = reclaimFreePages(live.handle());
    if (rc != SQLITE_OK) status = live.fail(rc);
  }
  int schema = 0;
  bool whole = false;
  if (status == ERROR_SUCCESS && (status = live.schemaVersion(&schema)) == ERROR_SUCCESS) {
    // Changes carry no new tables: such a commit is published whole.
    whole = schema != commit->schemaBefore;
  }
  const void* changeset = nullptr;
  int size = 0;
  Publisher publisher(files, state_, writers_);
  if (status == ERROR_SUCCESS && !whole) {
    status = commit->recorder.changeset(&changeset, &size);
    if (status == ERROR_SUCCESS) status = publisher.prepare(commit->generation, changeset, size);
    if (status == ERROR_BADDB) {
      // The published state is not the one the changes were made on: the
      // commit is published whole once it is done.
      whole = true;
      status = ERROR_SUCCESS;
    }
  }
  if (status == ERROR_SUCCESS) status = live.run(Sql::kCommit);
  // A failed commit leaves the transaction open; nothing of it stays, and
  // nothing of it was published.
  if (status != ERROR_SUCCESS) {
    commit->recorder.stop();
    live.run(Sql::kRollback);
    return status;
  }
  status = whole ? publisher.publishWhole(live, next)
                 : publisher.publish(next, changeset, size, commit->events, commit->overflow);
  commit->recorder.stop();
  return status;
}

LONG Hive::write(StoreBody body) {
  const HiveFiles* found = nullptr;
  bool owner = false;
  LONG status = open(Need::kWrite, &found, &owner);
  if (status != ERROR_SUCCESS) return status;
  if (!owner) return ERROR_ACCESS_DENIED;
  const HiveFiles& files = *found;
  // Waited for outside the gate: a fork need not wait for another process.
  WriterLock lock;
  status = lock.acquire(files.writerLock(), lockTimeout_.load(), [&] { return state_.current(); });
  if (status != ERROR_SUCCESS) return status;
  SharedGate gate(gate_);
  std::unique_ptr<Connection> live;
  // A live store that does not open as one is mended from the published
  // state when the commit begins.
  if ((status = borrowLive(files, &live)) != ERROR_SUCCESS && status != ERROR_BADDB) return status;
  Commit commit;
  if ((status = beginCommit(files, &live, &commit)) == ERROR_SUCCESS) {
    Store store(live.get(), liveVersion(*live), 0);
    store.recordChanges(&commit.events, &commit.overflow);
    status = finishCommit(files, *live, &commit, body(store));
  }
  if (live) giveBackLive(std::move(live));
  return status;
}

LONG Hive::checkWritable() {
  const HiveFiles* files = nullptr;
  bool owner = false;
  const LONG status = open(Need::kWrite, &files, &owner);
  if (status != ERROR_SUCCESS) return status;
  return owner ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

}  // namespace hive
