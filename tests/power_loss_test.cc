// The power-loss simulator on plain SQLite databases and plain files: what
// it keeps is what was synced, and what it drops is what was not.

#include "power_loss.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A row's text, long enough and varied enough that rows span pages.
std::string bodyOf(int64_t id) {
  // Builds a row's text from its id alone, so any later reader can recompute the expected body and
  // compare it byte for byte.
  std::string body = "row " + std::to_string(id) + ":";
  // The length runs from 200 to 1699: id 1 gives 200 + 37 = 237, and id 100 gives 200 + 3700 %
  // 1500 = 900.
  const size_t length = 200 + static_cast<size_t>(id * 37 % 1500);
  while (body.size() < length) body += static_cast<char>('a' + (body.size() * 7 + id) % 26);
  return body;
}

// Returns nullopt when the file cannot be opened, which is how the tests tell a removed file from
// an empty one.
std::optional<std::string> contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Truncates any old content, and the stream is flushed and closed when it leaves scope, so the
// bytes are on disk when this returns.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

class Db {
 public:
  // `keepLog`: a close leaves a WAL's frames in the log, unsynced, where a
  // close would otherwise checkpoint and sync them.
  Db(const std::string& path, const char* vfs, bool keepLog = false) {
    // The result is kept for opened(); a connection handle that sqlite3_open_v2 leaves behind on
    // failure is still released by close().
    rc_ = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
    if (rc_ == SQLITE_OK && keepLog) {
      // This setting is per connection, so every connection that must leave frames in the WAL
      // passes keepLog itself.
      rc_ = sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
  }
  ~Db() { close(); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  int opened() const { return rc_; }
  // Can be called more than once: db_ is cleared, so the destructor after an explicit close() does
  // nothing.
  int close() {
    const int rc = db_ != nullptr ? sqlite3_close(db_) : SQLITE_OK;
    db_ = nullptr;
    return rc;
  }
  int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  // After close() there is no handle to ask, so the fixed text "closed" stands in.
  std::string error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "closed"; }
  int insert(int64_t id) {
    // The body is spliced straight into the SQL, which works because bodyOf only makes digits,
    // letters, spaces and a colon, never a quote.
    return exec("INSERT INTO t VALUES(" + std::to_string(id) + ",'" + bodyOf(id) + "')");
  }
  // Every row of a query, its columns as text, joined with '|'.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    // A statement that fails to prepare gives one "error: …" row, so a comparison fails and shows
    // the message instead of the test crashing.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      return {"error: " + error()};
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        if (column > 0) row += '|';
        const unsigned char* text = sqlite3_column_text(statement, column);
        // A NULL column prints as the text "NULL".
        row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
  }
  std::string one(const std::string& sql) {
    const auto all = rows(sql);
    // An empty result gives "no row", which never equals an expected value.
    return all.empty() ? "no row" : all.front();
  }
  // The ids in t, after checking every row's text.
  std::vector<int64_t> ids() {
    std::vector<int64_t> ids;
    for (const std::string& row : rows("SELECT id, body FROM t ORDER BY id")) {
      // Neither the id nor the body ever holds '|', so the first bar splits the two columns
      // exactly.
      const size_t bar = row.find('|');
      const int64_t id = std::stoll(row.substr(0, bar));
      // Checking every body here makes a row that survived with torn text fail, not just a missing
      // id.
      EXPECT_EQ(row.substr(bar + 1), bodyOf(id)) << "row " << id;
      ids.push_back(id);
    }
    return ids;
  }

 private:
  sqlite3* db_ = nullptr;
  int rc_ = SQLITE_OK;
};

// A checkpoint's answer (busy|frames in the log|frames checkpointed) says
// it copied the whole log, and so synced it and then the database.
bool checkpointedAll(const std::string& answer) {
  // For example "0|12|12" passes: it starts with "0|", the bar sits at index 4, and "12" equals
  // "12". "0|12|10" and a busy "1|…" both fail.
  const size_t bar = answer.rfind('|');
  return answer.rfind("0|", 0) == 0 && bar != std::string::npos && bar > 2 &&
         answer.substr(2, bar - 2) == answer.substr(bar + 1);
}

// Both ends are inclusive, so range(1, 0) is empty.
std::vector<int64_t> range(int64_t first, int64_t last) {
  std::vector<int64_t> ids;
  for (int64_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

class PowerLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, giving each test its own fresh directory that holds both
    // the databases and the log.
    char pattern[] = "/tmp/morvix-power-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    // Only one PowerLoss may exist at a time, so each test builds its own here and drops it in
    // TearDown.
    power_.emplace(directory_ + "/power.log");
  }
  void TearDown() override {
    // The simulator goes first, putting the original VFSes back, before its directory and log are
    // deleted.
    power_.reset();
    std::filesystem::remove_all(directory_);
  }
  std::string path(const std::string& name) const { return directory_ + "/" + name; }

  std::string directory_;
  std::optional<PowerLoss> power_;
};

// --- SQLite in WAL mode ------------------------------------------------------

struct WalCase {
  const char* vfs;
  const char* synchronous;
  // Under NORMAL only the checkpoint syncs, so rows 11–20 that follow it are lost; under FULL each
  // commit syncs the WAL and all 20 survive.
  int64_t survivors;  // of 10 rows before a checkpoint and 10 after
};

TEST_F(PowerLossTest, WalCommitsSurviveOnlyWhenSynced) {
  const WalCase cases[] = {
      {nullptr, "NORMAL", 10},
      {nullptr, "FULL", 20},
      {"unix-none", "NORMAL", 10},
      {"unix-none", "FULL", 20},
  };
  for (const WalCase& c : cases) {
    // A null VFS name means SQLite's default, which the shim stands in for while the simulator
    // exists.
    const std::string vfs = c.vfs != nullptr ? c.vfs : "default";
    SCOPED_TRACE(vfs + " synchronous=" + c.synchronous);
    const std::string file = path("wal-" + vfs + "-" + c.synchronous + ".db");
    // Without shared memory a WAL needs the connection to hold the file.
    const std::string locking = c.vfs != nullptr ? "PRAGMA locking_mode=EXCLUSIVE;" : "";
    {
      // keepLog stops the close from checkpointing rows 11–20 into the database and syncing them,
      // which would make them durable even under NORMAL.
      Db db(file, c.vfs, true);
      ASSERT_EQ(db.opened(), SQLITE_OK);
      ASSERT_EQ(db.exec(locking + "PRAGMA synchronous=" + c.synchronous +
                        "; PRAGMA journal_mode=WAL;"
                        "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)"),
                SQLITE_OK)
          << db.error();
      ASSERT_EQ(db.one("PRAGMA journal_mode"), "wal");
      for (int64_t id = 1; id <= 10; ++id) ASSERT_EQ(db.insert(id), SQLITE_OK) << db.error();
      // A FULL checkpoint that copies the whole log syncs it and the database, making rows 1–10
      // durable in every case.
      ASSERT_TRUE(checkpointedAll(db.one("PRAGMA wal_checkpoint(FULL)")));
      for (int64_t id = 11; id <= 20; ++id) ASSERT_EQ(db.insert(id), SQLITE_OK) << db.error();
      ASSERT_EQ(db.close(), SQLITE_OK);
    }
    {
      // Every commit was acknowledged and is readable before the loss.
      Db db(file, c.vfs, true);
      // For the default VFS the locking text is empty, and executing empty SQL succeeds without
      // doing anything.
      ASSERT_EQ(db.exec(locking), SQLITE_OK);
      EXPECT_EQ(db.ids(), range(1, 20));
    }
    // Every connection is closed by now, as dropUnsynced requires.
    power_->dropUnsynced();
    Db db(file, c.vfs);
    ASSERT_EQ(db.exec(locking), SQLITE_OK);
    EXPECT_EQ(db.one("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db.ids(), range(1, c.survivors));
  }
}

// --- SQLite without a journal or syncs -----------------------------------------

struct PlainCase {
  const char* vfs;
  // With this set, SQLite runs with synchronous=OFF and never syncs; the test syncs the file
  // itself.
  bool syncedByCaller;  // an fdatasync of its own and fileSynced(), not SQLite's
};

TEST_F(PowerLossTest, UnsyncedDatabaseIsPutBackToItsLastSync) {
  const PlainCase cases[] = {
      {nullptr, false}, {nullptr, true}, {"unix-none", false}, {"unix-none", true}};
  for (const PlainCase& c : cases) {
    const std::string vfs = c.vfs != nullptr ? c.vfs : "default";
    SCOPED_TRACE(vfs + (c.syncedByCaller ? ", synced by the caller" : ", synced by SQLite"));
    // The bool prints as 0 or 1, giving names such as "plain-default1.db".
    const std::string file = path("plain-" + vfs + std::to_string(c.syncedByCaller) + ".db");
    std::string synced;
    {
      Db db(file, c.vfs);
      ASSERT_EQ(db.opened(), SQLITE_OK);
      // With journal_mode OFF every change goes straight into the database file, so only undoing
      // the logged writes can bring back its synced bytes.
      ASSERT_EQ(db.exec(std::string("PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=OFF;") +
                        (c.syncedByCaller ? "PRAGMA synchronous=OFF;" : "PRAGMA synchronous=FULL;") +
                        "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)"),
                SQLITE_OK)
          << db.error();
      for (int64_t id = 1; id <= 5; ++id) ASSERT_EQ(db.insert(id), SQLITE_OK) << db.error();
      if (c.syncedByCaller) {
        // An fdatasync on the test's own descriptor never passes through the shim, so fileSynced()
        // must report it. Without that, the file made by xOpen would count as never synced, and
        // the drop would remove it.
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fdatasync(fd), 0);
        close(fd);
        PowerLoss::fileSynced(file);
      }
      // The file's bytes right after its last sync are exactly what the drop must restore.
      synced = contentOf(file).value_or("");
      ASSERT_FALSE(synced.empty());

      // Growth, changed pages and a freed row, none of it synced.
      ASSERT_EQ(db.exec("PRAGMA synchronous=OFF"), SQLITE_OK);
      // 295 more rows grow the file well past the synced size, and the check after the close
      // relies on that growth.
      for (int64_t id = 6; id <= 300; ++id) ASSERT_EQ(db.insert(id), SQLITE_OK) << db.error();
      // The update and delete rewrite pages that already exist in the synced image, so restoring
      // needs the old bytes, not just a truncation.
      ASSERT_EQ(db.exec("UPDATE t SET body='changed' WHERE id<=5; DELETE FROM t WHERE id=2"),
                SQLITE_OK);
      ASSERT_EQ(db.close(), SQLITE_OK);
    }
    // This guards the test itself: if nothing unsynced reached the file, the drop would have
    // nothing to undo.
    ASSERT_GT(contentOf(file).value_or("").size(), synced.size());

    const PowerLoss::Dropped dropped = power_->dropUnsynced();
    EXPECT_GT(dropped.writesUndone, 0u);
    EXPECT_EQ(dropped.filesRemoved, 0u);
    EXPECT_TRUE(contentOf(file) == synced) << "the file is not byte for byte as it was synced";
    Db db(file, c.vfs);
    EXPECT_EQ(db.one("PRAGMA integrity_check"), "ok");
    // Rows 1–5 come back with their original bodies: row 2 is present and none reads 'changed'.
    EXPECT_EQ(db.ids(), range(1, 5));
  }
}

TEST_F(PowerLossTest, DatabaseNeverSyncedIsGone) {
  for (const char* vfs : {static_cast<const char*>(nullptr), "unix-none"}) {
    SCOPED_TRACE(vfs != nullptr ? vfs : "default");
    // Each VFS gets its own pair of files, so the second pass does not reuse the first pass's
    // databases.
    const std::string file = path(std::string("never-") + (vfs != nullptr ? vfs : "default"));
    const std::string kept = path(std::string("kept-") + (vfs != nullptr ? vfs : "default"));
    for (const std::string& name : {file, kept}) {
      // Each file gets its own connection, which is closed at the end of its turn in the loop.
      Db db(name, vfs);
      ASSERT_EQ(db.opened(), SQLITE_OK);
      // With synchronous OFF, nothing up to here is synced in either file.
      ASSERT_EQ(db.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                        "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)"),
                SQLITE_OK);
      ASSERT_EQ(db.insert(1), SQLITE_OK);
      if (name == kept) {
        // Only the kept file switches to FULL, so its commit of row 2 syncs the file. That makes
        // its creation and both rows durable.
        ASSERT_EQ(db.exec("PRAGMA synchronous=FULL;"), SQLITE_OK);
      }
      // Synced only when it is the kept one.
      ASSERT_EQ(db.insert(2), SQLITE_OK);
    }
    ASSERT_TRUE(std::filesystem::exists(file));
    const PowerLoss::Dropped dropped = power_->dropUnsynced();
    // Only the never-synced file is removed; the kept one is not counted.
    EXPECT_EQ(dropped.filesRemoved, 1u);
    EXPECT_FALSE(std::filesystem::exists(file));
    Db db(kept, vfs);
    EXPECT_EQ(db.ids(), range(1, 2));
  }
}

// --- files the simulator is told about -----------------------------------------

struct TrackedCase {
  const char* name;
  // Makes the file's durable state (tracking it) and then what is lost.
  std::function<void(const std::string& file, const std::string& scratch)> run;
  // nullopt means the file must be absent after the loss.
  std::optional<std::string> survives;
};

TEST_F(PowerLossTest, TrackedFileIsPutBackToItsLastSyncedContent) {
  const TrackedCase cases[] = {
      {"written after its sync",
       [](const std::string& file, const std::string&) {
         writeFile(file, "first");
         PowerLoss::trackFile(file);
         // Written without a sync of its own, and then declared synced, so "second!!" becomes the
         // new snapshot.
         writeFile(file, "second!!");
         PowerLoss::fileSynced(file);
         const int fd = open(file.c_str(), O_WRONLY);
         // 27 bytes at offset 3 grow the 8-byte file to 30 bytes, and this real fdatasync is never
         // reported.
         ASSERT_EQ(pwrite(fd, "third, longer than the rest", 27, 3), 27);
         ASSERT_EQ(fdatasync(fd), 0);  // not noted: the simulator cannot see it
         close(fd);
       },
       "second!!"},
      {"cut short after its sync",
       [](const std::string& file, const std::string&) {
         writeFile(file, "0123456789");
         PowerLoss::trackFile(file);
         // The file is cut to 4 bytes after tracking, and the drop must bring back all 10.
         ASSERT_EQ(truncate(file.c_str(), 4), 0);
       },
       "0123456789"},
      {"written through a shared map and grown",
       [](const std::string& file, const std::string&) {
         writeFile(file, std::string(4096, 'a'));
         PowerLoss::trackFile(file);
         const int fd = open(file.c_str(), O_RDWR);
         // A write through a shared mapping bypasses write() entirely; the snapshot restores it
         // anyway.
         void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         ASSERT_NE(map, MAP_FAILED);
         std::memset(static_cast<char*>(map) + 100, 'b', 50);
         ASSERT_EQ(msync(map, 4096, MS_SYNC), 0);
         munmap(map, 4096);
         // Writing at offset 8192 grows the file to 8196 bytes, leaving a hole; the drop must cut
         // it back to 4096.
         ASSERT_EQ(pwrite(fd, "tail", 4, 8192), 4);
         close(fd);
       },
       std::string(4096, 'a')},
      {"made after it was tracked",
       [](const std::string& file, const std::string&) {
         // Tracking a file that does not exist takes its absence as the durable state, so the drop
         // deletes what is made later.
         PowerLoss::trackFile(file);
         writeFile(file, "never synced");
       },
       std::nullopt},
      {"replaced by a rename never noted",
       [](const std::string& file, const std::string& scratch) {
         writeFile(file, "old");
         PowerLoss::trackFile(file);
         writeFile(scratch, "new");
         // The rename is never noted, so the tracked name keeps its "old" snapshot.
         ASSERT_EQ(rename(scratch.c_str(), file.c_str()), 0);
       },
       "old"},
      {"replaced by a rename noted as synced",
       [](const std::string& file, const std::string& scratch) {
         writeFile(file, "old");
         PowerLoss::trackFile(file);
         writeFile(scratch, "new");
         ASSERT_EQ(rename(scratch.c_str(), file.c_str()), 0);
         // Declaring the file synced after the rename retakes the snapshot as "new"; the later
         // "newer" is lost.
         PowerLoss::fileSynced(file);
         writeFile(file, "newer");
       },
       "new"},
  };
  int index = 0;
  for (const TrackedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("tracked-" + std::to_string(index));
    // The index goes up only after both names are made, so a case's file and scratch share one
    // number.
    const std::string scratch = path("scratch-" + std::to_string(index++));
    c.run(file, scratch);
    // An ASSERT inside the lambda only returns from the lambda, so its fatal failure must be
    // checked here to stop this case.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Each case must leave the file different from what should survive, or the drop would prove
    // nothing.
    ASSERT_NE(contentOf(file), c.survives) << "nothing to lose";
    power_->dropUnsynced();
    EXPECT_EQ(contentOf(file), c.survives);
    // The snapshot is still the durable state at the next loss.
    writeFile(file, "after the first loss");
    // A second loss after a new write goes back to the same snapshot, so the first drop did not
    // consume it.
    power_->dropUnsynced();
    EXPECT_EQ(contentOf(file), c.survives);
  }
}

TEST_F(PowerLossTest, HooksDoNothingWithoutASimulator) {
  // Code under test calls them whether or not a test made a simulator;
  // without one they must not reach for its log.
  const std::string file = path("untracked");
  // Destroys the fixture's simulator, so the static hooks below run with none. The reset in
  // TearDown then finds nothing to do.
  power_.reset();
  EXPECT_NO_THROW(PowerLoss::trackFile(file));
  EXPECT_NO_THROW(PowerLoss::fileSynced(file));
  EXPECT_NO_THROW(PowerLoss::fileRenamed(file, file + ".new"));
}

// --- a writer killed at a random moment -----------------------------------------

struct KillCase {
  const char* journalMode;
  const char* synchronous;
  // Acknowledged: a commit returned (FULL), or a checkpoint after it did
  // (NORMAL, where only checkpoints sync).
  bool checkpointsAcknowledge;
};

// The writer: commits rows 1, 2, ... one per transaction and writes the id
// of each acknowledged row to `acks`, until killed.
[[noreturn]] void writeUntilKilled(const std::string& file, const KillCase& c, int acks) {
  Db db(file, nullptr);
  if (db.opened() != SQLITE_OK ||
      db.exec(std::string("PRAGMA synchronous=") + c.synchronous) != SQLITE_OK) {
    _exit(2);
  }
  for (int64_t id = 1;; ++id) {
    // Each transaction both adds row id and sets the counter to id, so a counter that matches the
    // row count shows the two survived together.
    if (db.exec("BEGIN") != SQLITE_OK || db.insert(id) != SQLITE_OK ||
        db.exec("UPDATE counter SET n=" + std::to_string(id)) != SQLITE_OK ||
        db.exec("COMMIT") != SQLITE_OK) {
      _exit(3);
    }
    // Under FULL every commit is acknowledged. Under NORMAL only every seventh id is, and only
    // when a PASSIVE checkpoint copied the whole log.
    bool acknowledged = !c.checkpointsAcknowledge;
    if (c.checkpointsAcknowledge && id % 7 == 0) {
      acknowledged = checkpointedAll(db.one("PRAGMA wal_checkpoint(PASSIVE)"));
    }
    // The id goes down the pipe as raw int64 bytes, the same size the parent reads.
    if (acknowledged && write(acks, &id, sizeof id) != sizeof id) _exit(4);
  }
}

TEST_F(PowerLossTest, AcknowledgedCommitsSurviveAWriterKilledAtRandom) {
  const KillCase cases[] = {
      {"WAL", "FULL", false},
      {"WAL", "NORMAL", true},
      {"DELETE", "FULL", false},
  };
  // The seed appears in the trace, so a failure can be rerun with the same sleep lengths.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int round = 0;
  for (const KillCase& c : cases) {
    for (int repeat = 0; repeat < 4; ++repeat) {
      SCOPED_TRACE(std::string(c.journalMode) + " synchronous=" + c.synchronous + " round " +
                   std::to_string(repeat));
      // round counts across all cases, giving each of the 12 runs its own database.
      const std::string file = path("killed-" + std::to_string(round++) + ".db");
      {
        Db db(file, nullptr);
        // The parent creates the schema with FULL and closes the connection before forking, so the
        // child starts from a synced file.
        ASSERT_EQ(db.exec(std::string("PRAGMA synchronous=FULL; PRAGMA journal_mode=") +
                          c.journalMode +
                          "; CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT);"
                          "CREATE TABLE counter(n INTEGER); INSERT INTO counter VALUES(0)"),
                  SQLITE_OK)
            << db.error();
      }
      int acks[2];
      ASSERT_EQ(pipe(acks), 0);
      // Forking after the simulator exists sends the child's writes through the shims into the
      // same log.
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(acks[0]);
        writeUntilKilled(file, c, acks[1]);
      }
      // Closing the parent's write end lets the drain loop below reach end-of-file once the killed
      // child's end is gone.
      close(acks[1]);
      int64_t acknowledged = 0;
      // This blocks until the first acknowledgement, so the kill never lands before a durable
      // commit exists.
      ASSERT_EQ(read(acks[0], &acknowledged, sizeof acknowledged),
                static_cast<ssize_t>(sizeof acknowledged))
          << "the writer acknowledged nothing";
      // A random wait of 0 to 60 ms puts the kill at a different point in the write loop each
      // round.
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60000)(random)));
      ASSERT_EQ(kill(child, SIGKILL), 0);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "the writer stopped by itself, status " << status;
      // Acks arrive in increasing order, so the last one drained is the highest acknowledged id.
      for (int64_t id; read(acks[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id);) {
        acknowledged = id;
      }
      close(acks[0]);

      power_->dropUnsynced();
      Db db(file, nullptr);
      ASSERT_EQ(db.opened(), SQLITE_OK);
      EXPECT_EQ(db.one("PRAGMA integrity_check"), "ok");
      const std::vector<int64_t> ids = db.ids();
      // Every transaction whole or not at all, in order, none acknowledged lost.
      ASSERT_GE(static_cast<int64_t>(ids.size()), acknowledged);
      // The rows must run 1..n with no gaps, so no later transaction survived while an earlier one
      // was lost.
      EXPECT_EQ(ids, range(1, static_cast<int64_t>(ids.size())));
      EXPECT_EQ(db.one("SELECT n FROM counter"), std::to_string(ids.size()));
      if (!c.checkpointsAcknowledge) {
        // At most the commit that was killed before its acknowledgement.
        EXPECT_LE(static_cast<int64_t>(ids.size()), acknowledged + 1);
      }
    }
  }
}

}  // namespace
