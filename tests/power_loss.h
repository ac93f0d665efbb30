// A power-loss simulator for tests: it remembers what every file held at its
// last sync and can put every file back to that state, as a machine that
// lost power would find its disk.
//
// What it sees:
//  - SQLite files, through shims that stand in for the "unix" (default) and
//    "unix-none" VFSes under their own names while a PowerLoss exists, so
//    connections opened by any code in the process (the hive's included)
//    pass through them unchanged. Before each xWrite and xTruncate (and a
//    size hint, which may grow the file) the shim logs what the file held
//    over the range and its size; a successful xSync logs that the file is
//    durable. A named file that did not exist when xOpen made it counts as
//    new until its first xSync. Temporary and delete-on-close files are not
//    followed: nothing of them outlives a power loss anyway.
//  - Other files, only when told: trackFile() takes a file's content now as
//    its durable state and fileSynced() takes it again. The same
//    fileSynced() tells the simulator that a file SQLite wrote was synced by
//    other means (an fdatasync on a descriptor of the caller's own).
//
// What a power loss does (dropUnsynced()):
//  - every write and truncation of a SQLite file since its last sync is
//    undone, newest first, restoring the old bytes and the old size;
//  - a SQLite file made and never synced is removed;
//  - a tracked file is put back to its last snapshot (removed if it did not
//    exist then).
// This is the worst a disk may do, never a partial outcome. Deletions
// (xDelete) are durable at once; a rename noted with fileRenamed() is too,
// and what was logged of the file follows it to its new name, while a
// tracked name keeps its own snapshot: a tracked file replaced by a rename
// that was never noted as synced gets its old content back. Directory
// syncs are not seen: a SQLite file's first sync makes its creation
// durable, as the unix VFS syncs the directory of a journal or log it made.
//
// The log lives in a file, not in memory, so that a writer killed with
// SIGKILL leaves it behind for the process that checks. Records are
// appended with one write() each and never synced (page cache outlives a
// killed process; this is not about the test machine's own power). The
// intended use:
//
//   PowerLoss power(dir + "/power.log");   // in the test process, first
//   pid_t child = fork();
//   if (child == 0) { ...write through SQLite, noting syncs...; }
//   ...kill(child, SIGKILL); waitpid(child, ...);
//   power.dropUnsynced();                  // in the parent
//   ...open the files again and check what survived...
//
// Writes in the test process itself work as well, once every connection to
// the files is closed (SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE keeps a WAL's
// unsynced frames past the close). dropUnsynced() must never run while any
// process still has the files open: it rewrites them under SQLite's feet.
// The WAL index (-shm), which the unix VFS opens itself, is left alone:
// the first connection after the drop rebuilds it from the log, as after a
// real crash. Records from two processes killed together may interleave
// torn; one killed writer at a time is what the log is made for.
#ifndef MORVIX_TESTS_POWER_LOSS_H_
#define MORVIX_TESTS_POWER_LOSS_H_

#include <cstddef>
#include <string>

class PowerLoss {
 public:
  // What one dropUnsynced() did.
  struct Dropped {
    std::size_t writesUndone = 0;   // logged writes and truncations reverted
    std::size_t filesRemoved = 0;   // files made and never synced, and tracked
                                    // files that did not exist at their snapshot
    std::size_t filesRestored = 0;  // tracked files put back to their snapshot
  };

  // Installs the VFS shims and starts a log at `logPath` (emptied). Only one
  // may exist at a time; throws std::runtime_error when another does or the
  // log cannot be made.
  explicit PowerLoss(std::string logPath);
  // Puts the original VFSes back. The log file stays, for a test to read.
  ~PowerLoss();
  PowerLoss(const PowerLoss&) = delete;
  PowerLoss& operator=(const PowerLoss&) = delete;

  // Takes `path`'s content now (or its absence) as its durable state, and
  // re-takes it at each fileSynced(path). Does nothing without a PowerLoss,
  // so that code under test may call it unconditionally.
  static void trackFile(const std::string& path);
  // `path` was synced by its writer: a tracked file's snapshot is taken
  // again, and what was logged of a SQLite file is durable.
  static void fileSynced(const std::string& path);
  // `from` was renamed to `to`; see above for what follows the file.
  static void fileRenamed(const std::string& from, const std::string& to);

  // Simulates the power loss on everything logged so far, by this process
  // and by any forked from it, then starts the log again from the state it
  // left (tracked files keep their snapshots). Throws std::runtime_error on
  // a damaged log or a file it cannot put back.
  Dropped dropUnsynced();

  const std::string& logPath() const { return logPath_; }

 private:
  std::string logPath_;
};

#endif  // MORVIX_TESTS_POWER_LOSS_H_
