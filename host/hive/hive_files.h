// The hive's files on disk: where they are, whether they may be trusted,
// and who may change them.
//
//   DIRECTORY/                 0755, owned by the hive's owner
//   DIRECTORY/snapshot         0644: the published state, a whole SQLite
//                              database, replaced by rename and never
//                              changed in place
//   DIRECTORY/snapshot.next    the next snapshot while the owner writes it
//   DIRECTORY/changes          0644: the published generation and the keys
//                              that the last commits changed (change_log.h)
//   DIRECTORY/live/            0700: the owner's live store, reachable by
//                              nobody else
//   DIRECTORY/live/hive.db     the live database, with SQLite's log and
//                              index beside it
//   DIRECTORY/live/writer.lock the lock that the owner's writers queue for
//
// A hive of the older layout (DIRECTORY/hive.db read by everyone) is
// migrated by its owner's first process (hive.cc).
#ifndef MORVIX_HOST_HIVE_HIVE_FILES_H_
#define MORVIX_HOST_HIVE_HIVE_FILES_H_

#include <sys/types.h>

#include <string>

#include "registry_standin.h"

namespace hive {

// MORVIX_HIVE, or /var/lib/morvix/hklm. A program running setuid or setgid
// ignores the variable: its caller may not choose the files it writes. A
// relative path is taken from the working directory at first use.
std::string hiveDirectory();

struct HiveFiles {
  std::string directory;
  std::string snapshot() const { return directory + "/snapshot"; }
  std::string nextSnapshot() const { return directory + "/snapshot.next"; }
  std::string changes() const { return directory + "/changes"; }
  std::string live() const { return directory + "/live"; }
  std::string liveDatabase() const { return directory + "/live/hive.db"; }
  std::string writerLock() const { return directory + "/live/writer.lock"; }
  // The older layout's files.
  std::string legacyDatabase() const { return directory + "/hive.db"; }
};

struct HiveState {
  bool exists = false;    // the directory is there
  bool published = false; // a snapshot is there
  bool owner = false;     // this process's user owns the hive and may write it
  bool live = false;      // the owner's live store is there (known to the owner only)
  bool legacy = false;    // a database of the older layout is there
  uid_t ownerUid = 0;
};

// What the files say. ERROR_ACCESS_DENIED when the hive may not be trusted:
// a directory on the way to it that someone other than root and the hive's
// owner could change (a sticky directory of root's, such as /tmp, is fine),
// a symbolic link in place of the hive or one of its files, anything of the
// hive writable by group or others, a file of another user, or a live
// directory that others may enter.
LONG inspectHive(const std::string& directory, HiveState* state);

// The same refusal in words, with what to do about it; empty when there is
// none.
std::string whyHiveIsRefused(const std::string& directory);

// Why the hive in `directory` could not be made by this process, in words;
// empty when nothing in the file system stands in the way.
std::string whyHiveCannotBeMade(const std::string& directory);

// Why only another user may write the hive in `directory`, in words.
std::string whoMayWriteHive(const std::string& directory);

// Makes the directory (and missing parents) 0755, the live directory 0700
// and an empty live database 0600, whatever the umask; what is there is
// left as it is.
LONG makeHive(const HiveFiles& files);

// The registry's error code for a system error.
LONG errorFromErrno(int error);

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_HIVE_FILES_H_
