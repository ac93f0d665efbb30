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

// How many commits may be handed on before one is published: enough for
// every writer of a busy machine to share one sync, few enough that the
// writer who publishes them all is not held up long.
constexpr uint64_t kLargestGroup = 64;
// How long a writer who handed its commit on waits for the next writer to
// publish it before it takes the lock to publish it itself: a writer that
// died or gave up publishes nothing.
constexpr std::chrono::milliseconds kHandedOnPatience{100};

// Adds to `changes` the commits handed on after the published generation
// `published` up to `upTo`; `complete` says whether every one of them is
// there (a writer that died before it handed its commit on left a gap).
LONG readHandedOn(Connection& live, uint64_t published, uint64_t upTo, CombinedChanges* changes,
                  bool* complete) {
  *complete = upTo == published;
  if (upTo <= published) return ERROR_SUCCESS;
  if (!live.hasTable(kPendingTable)) return ERROR_SUCCESS;
  sqlite3_stmt* rows = live.statement(Sql::kPendingAfter);
  if (rows == nullptr) return ERROR_BADDB;
  sqlite3_bind_int64(rows, 1, static_cast<int64_t>(published));
  uint64_t expected = published + 1;
  int rc = SQLITE_DONE;
  LONG status = ERROR_SUCCESS;
  while (status == ERROR_SUCCESS && expected <= upTo && (rc = sqlite3_step(rows)) == SQLITE_ROW) {
    if (static_cast<uint64_t>(sqlite3_column_int64(rows, 0)) != expected) break;
    if (changes != nullptr) {
      status = changes->add(sqlite3_column_blob(rows, 1), sqlite3_column_bytes(rows, 1), false);
    }
    ++expected;
  }
  sqlite3_reset(rows);
  if (status == ERROR_SUCCESS && rc != SQLITE_ROW && rc != SQLITE_DONE) status = live.fail(rc);
  *complete = status == ERROR_SUCCESS && expected == upTo + 1;
  return status;
}

}  // namespace

std::atomic<std::chrono::milliseconds> Hive::lockTimeout_{Hive::kDefaultLockTimeout};

// Never destroyed: threads may still call in while the process exits.
Hive& Hive::machine() {
  static Hive* const hive = new Hive(Layer::kMachine);
  return *hive;
}

Hive& Hive::user() {
  static Hive* const hive = new Hive(Layer::kUser);
  return *hive;
}

Hive::Hive(Layer layer) : layer_(layer) {
  made_[layer == Layer::kMachine ? 0 : 1].store(this, std::memory_order_release);
  static const int registered =
      pthread_atfork(&Hive::beforeFork, &Hive::afterForkInParent, &Hive::afterForkInChild);
  (void)registered;
}

// The live store is the owner's alone, and its writers hold the writer lock
// first: SQLite's lock is only ever held by a program other than ours, for
// which a writer waits a bounded time.
int Hive::onBusy(void* connection, int) {
  auto* waiting = static_cast<Connection*>(connection);
  const auto waited = std::chrono::steady_clock::now() - waiting->waitStart;
  if (waited >= lockTimeout_.load()) return 0;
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
  if (directory_.empty()) directory_ = findDirectory();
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
  if (directory_.empty()) directory_ = findDirectory();
  // A process without a home has no layer of its own.
  if (directory_.empty()) return need == Need::kRead ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  *out = &files_;
  HiveState state;
  LONG status = inspectHive(directory_, &state);
  if (status != ERROR_SUCCESS) return status;
  // A user's layer is read by that user alone: not by root, whose home may
  // point anywhere, nor by a program that another user's layer was planted
  // for.
  if (layer_ == Layer::kUser && state.ownerUid != geteuid()) return ERROR_ACCESS_DENIED;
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
  // One thread mends at a time. One that waited for another finds the
  // published state moved on (mended, or published by a writer whose
  // first publication a reader took for damage) and reads again.
  const uint64_t seen = state_.current();
  std::lock_guard<std::mutex> one(mendMutex_);
  if (state_.current() != seen) return ERROR_SUCCESS;
  // Once for each generation: a live store damaged too would be published
  // damaged, and again at every read.
  const uint64_t published = seen;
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
  if (rebuilt) (*live)->forgetFreePageQueries();
  if (liveWhole && publishedWhole && generation == published.generation && !rebuilt) {
    return ERROR_SUCCESS;
  }
  if (rebuilt && publishedWhole && generation == published.generation) {
    return publisher.publishWhole(**live, generation);
  }
  if (liveWhole && publishedWhole && generation > published.generation) {
    // Commits handed on and not published yet: the next commit publishes
    // them, unless one of them is missing.
    bool complete = false;
    status = readHandedOn(**live, published.generation, generation, nullptr, &complete);
    if (status != ERROR_SUCCESS) return status;
    if (complete) return ERROR_SUCCESS;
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
  // The first write of the process, or a live store behind the published
  // state: both sides are looked at and mended first. A live store ahead
  // holds commits handed on, which this commit publishes with its own (or
  // whole, when some are missing).
  if (status == ERROR_BADDB || !reconciled_ || commit->generation < state_.current()) {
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

LONG Hive::finishCommit(const HiveFiles& files, Connection& live, Commit* commit, LONG status,
                        const WriterLock* lock) {
  live.resetAll();
  const uint64_t published = state_.current();
  const bool changed =
      status == ERROR_SUCCESS && sqlite3_total_changes64(live.handle()) != commit->changesBefore;
  if (status != ERROR_SUCCESS || (!changed && commit->generation == published)) {
    // Failed, or changed nothing: nothing of it to publish.
    commit->recorder.stop();
    if (status == ERROR_SUCCESS && live.run(Sql::kCommit) == ERROR_SUCCESS) return ERROR_SUCCESS;
    live.run(Sql::kRollback);
    // Others who handed their commits on wait for them all the same.
    if (!commit->publishingOnly && commit->generation > published) publishHandedOn(files, live);
    return status;
  }
  // The newest generation in the live store once this commits.
  const uint64_t newest = changed ? commit->generation + 1 : commit->generation;
  if (changed) {
    sqlite3_stmt* set = live.statement(Sql::kSetGeneration);
    if (set == nullptr) {
      status = ERROR_BADDB;
    } else {
      sqlite3_bind_int64(set, 1, static_cast<int64_t>(newest));
      const int rc = sqlite3_step(set);
      sqlite3_reset(set);
      if (rc != SQLITE_DONE) status = live.fail(rc);
    }
    if (status == ERROR_SUCCESS) {
      const int rc = reclaimFreePages(live.handle(), live.freePageQueries());
      if (rc != SQLITE_OK) status = live.fail(rc);
    }
  }
  int schema = 0;
  bool whole = false;
  if (status == ERROR_SUCCESS && changed &&
      (status = live.schemaVersion(&schema)) == ERROR_SUCCESS) {
    // Changes carry no new tables: such a commit is published whole.
    whole = schema != commit->schemaBefore;
  }
  const void* own = nullptr;
  int ownSize = 0;
  if (status == ERROR_SUCCESS && changed && !whole) {
    status = commit->recorder.changeset(&own, &ownSize);
  }
  if (status == ERROR_SUCCESS && changed && !whole && lock != nullptr && lock->othersWaiting() &&
      newest - published <= kLargestGroup) {
    // Others wait for the lock: this commit is handed on to them, and the
    // last of them publishes it with theirs, behind one sync.
    if (!live.hasTable(kPendingTable)) status = live.makePendingTable();
    sqlite3_stmt* put = status == ERROR_SUCCESS ? live.statement(Sql::kPutPending) : nullptr;
    if (put != nullptr) {
      sqlite3_bind_int64(put, 1, static_cast<int64_t>(newest));
      sqlite3_bind_blob(put, 2, own, ownSize, SQLITE_STATIC);
      const int rc = sqlite3_step(put);
      sqlite3_reset(put);
      if (rc != SQLITE_DONE) status = live.fail(rc);
    } else if (status == ERROR_SUCCESS) {
      status = ERROR_BADDB;
    }
    if (status == ERROR_SUCCESS) status = live.run(Sql::kCommit);
    commit->recorder.stop();
    if (status != ERROR_SUCCESS) {
      live.run(Sql::kRollback);
      return status;
    }
    state_.record(newest, commit->events, commit->overflow);
    commit->handedOn = true;
    return ERROR_SUCCESS;
  }
  // Everything the live store holds past the published generation is
  // published now: the commits handed on, then this one.
  CombinedChanges changes;
  bool complete = false;
  if (status == ERROR_SUCCESS && !whole) {
    status = readHandedOn(live, published, commit->generation, &changes, &complete);
    // A commit handed on is missing: the live store is published whole.
    if (status == ERROR_SUCCESS && !complete) whole = true;
  }
  if (status == ERROR_SUCCESS && changed && !whole) status = changes.add(own, ownSize, true);
  const void* changeset = nullptr;
  int size = 0;
  Publisher publisher(files, state_, writers_);
  if (status == ERROR_SUCCESS && !whole) {
    status = changes.output(&changeset, &size);
    if (status == ERROR_SUCCESS) status = publisher.prepare(published, changeset, size);
    if (status == ERROR_BADDB) {
      // The published state is not the one the changes were made on: the
      // commit is published whole once it is done.
      whole = true;
      status = ERROR_SUCCESS;
    }
  }
  // Commits handed on were published with this one (a single writer's
  // commit finds none, and asks nothing).
  if (status == ERROR_SUCCESS && commit->generation > published && live.hasTable(kPendingTable)) {
    status = live.run(Sql::kClearPending);
  }
  if (status == ERROR_SUCCESS) status = live.run(Sql::kCommit);
  // A failed commit leaves the transaction open; nothing of it stays, and
  // nothing of it was published.
  if (status != ERROR_SUCCESS) {
    commit->recorder.stop();
    live.run(Sql::kRollback);
    return status;
  }
  if (whole) {
    status = publisher.publishWhole(live, newest);
  } else {
    if (changed) state_.record(newest, commit->events, commit->overflow);
    status = publisher.publish(published, newest, changeset, size);
  }
  commit->recorder.stop();
  return status;
}

LONG Hive::publishHandedOn(const HiveFiles& files, Connection& live) {
  Commit commit;
  commit.publishingOnly = true;
  live.waitStart = std::chrono::steady_clock::now();
  LONG status = live.run(Sql::kBeginWrite);
  if (status != ERROR_SUCCESS) return status;
  if ((status = live.readGeneration(&commit.generation)) != ERROR_SUCCESS) {
    live.run(Sql::kRollback);
    return status;
  }
  commit.changesBefore = sqlite3_total_changes64(live.handle());
  return finishCommit(files, live, &commit, ERROR_SUCCESS);
}

LONG Hive::awaitPublished(const HiveFiles& files, uint64_t generation) {
  for (;;) {
    const uint64_t durable = state_.durable();
    if (durable >= generation) return ERROR_SUCCESS;
    state_.awaitDurable(durable, kHandedOnPatience);
    if (state_.durable() != durable) continue;
    // Nobody published for a while: this writer publishes what is handed
    // on, its own commit with it, unless another does so first.
    WriterLock lock;
    LONG status =
        lock.acquire(files.writerLock(), lockTimeout_.load(), [&] { return state_.current(); });
    if (status != ERROR_SUCCESS) return status;
    if (state_.durable() >= generation) return ERROR_SUCCESS;
    SharedGate gate(gate_);
    // Published by a writer whose sync of the state failed: synced here.
    if (state_.current() >= generation) return state_.sync();
    std::unique_ptr<Connection> live;
    if ((status = borrowLive(files, &live)) != ERROR_SUCCESS) return status;
    status = publishHandedOn(files, *live);
    giveBackLive(std::move(live));
    if (status != ERROR_SUCCESS) return status;
    return state_.durable() >= generation ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
  }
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
  Commit commit;
  {
    SharedGate gate(gate_);
    std::unique_ptr<Connection> live;
    // A live store that does not open as one is mended from the published
    // state when the commit begins.
    if ((status = borrowLive(files, &live)) != ERROR_SUCCESS && status != ERROR_BADDB) {
      return status;
    }
    if ((status = beginCommit(files, &live, &commit)) == ERROR_SUCCESS) {
      Store store(live.get(), liveVersion(*live), 0);
      store.recordChanges(&commit.events, &commit.overflow);
      status = finishCommit(files, *live, &commit, body(store), &lock);
    }
    if (live) giveBackLive(std::move(live));
    if (status != ERROR_SUCCESS || !commit.handedOn) return status;
  }
  // Handed on: the next writer goes ahead, and publishes this commit with
  // its own (or the writer after it).
  lock.release();
  return awaitPublished(files, commit.generation + 1);
}

LONG Hive::checkWritable() {
  const HiveFiles* files = nullptr;
  bool owner = false;
  const LONG status = open(Need::kWrite, &files, &owner);
  if (status != ERROR_SUCCESS) return status;
  return owner ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

}  // namespace hive
