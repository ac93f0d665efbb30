// The hive's files on disk: where they are, whether they may be trusted,
// and who may change them.
//
//   DIRECTORY/                 0755, owned by the hive's owner
//   DIRECTORY/published.0, .1  0644: the published state, two SQLite
//                              databases of which one is current; never
//                              unlinked or replaced (published_state.h)
//   DIRECTORY/changes          0644: which of them is current, at which
//                              generation, and the keys that the last
//                              commits changed
//   DIRECTORY/live/            0700: the owner's live store, reachable by
//                              nobody else
//   DIRECTORY/live/hive.db     the live database, with SQLite's log and
//                              index beside it
//   DIRECTORY/live/writer.lock the lock that the owner's writers queue for
//
// Hives of older layouts (DIRECTORY/hive.db read by everyone, or one
// DIRECTORY/snapshot replaced at every commit) are moved to this one by
// their owner's first process (hive.cc).
#ifndef MORVIX_HOST_HIVE_HIVE_FILES_H_
#define MORVIX_HOST_HIVE_HIVE_FILES_H_

#include <sys/types.h>

#include <string>

#include "registry_standin.h"

namespace hive {

// The machine's hive: MORVIX_HIVE (one hive, no layers), else
// MORVIX_MACHINE_HIVE, else /var/lib/morvix/hklm. A program running setuid
// or setgid ignores the variables: its caller may not choose the files it
// writes. A relative path is taken from the working directory at first use.
std::string hiveDirectory();
// Whether MORVIX_HIVE chose the one hive this process uses.
bool hiveChosenAlone();
// The user's layer: $XDG_DATA_HOME/morvix/hklm, else
// ~/.local/share/morvix/hklm; empty when the process has no home (or runs
// setuid or setgid, which ignores the variables and has none).
std::string userLayerDirectory();

// Every path is made once, when the hive is found, so that a write never
// allocates one (a write that runs out of memory midway must leave the hive
// as it was).
class HiveFiles {
 public:
  HiveFiles() = default;
  explicit HiveFiles(std::string directory) { setDirectory(std::move(directory)); }
  void setDirectory(std::string directory);

  const std::string& directory() const { return directory_; }
  const std::string& published(int slot) const { return published_[slot & 1]; }
  const std::string& changes() const { return changes_; }
  const std::string& live() const { return live_; }
  const std::string& liveDatabase() const { return liveDatabase_; }
  const std::string& writerLock() const { return writerLock_; }
  // The older layouts' files.
  const std::string& legacyDatabase() const { return legacyDatabase_; }
  const std::string& previousSnapshot() const { return previousSnapshot_; }

 private:
  std::string directory_;
  std::string published_[2];
  std::string changes_;
  std::string live_;
  std::string liveDatabase_;
  std::string writerLock_;
  std::string legacyDatabase_;
  std::string previousSnapshot_;
};

struct HiveState {
  bool exists = false;    // the directory is there
  bool published = false; // the published state is there
  bool owner = false;     // this process's user owns the hive and may write it
  bool live = false;      // the owner's live store is there (known to the owner only)
  bool legacy = false;    // a database of the oldest layout is there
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
