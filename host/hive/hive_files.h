// The hive's files on disk: where they are, whether they may be trusted,
// and who may change them.
//
//   DIRECTORY/hive.db        the database
//   DIRECTORY/hive.db-wal    its write-ahead log, kept between writers
//   DIRECTORY/hive.db-shm    the log's shared index, kept between writers
//   DIRECTORY/changes        the change counter (change_counter.h)
//   DIRECTORY/writers.lock   the writers' locks, 0600 (index_locks.h)
#ifndef MORVIX_HOST_HIVE_HIVE_FILES_H_
#define MORVIX_HOST_HIVE_HIVE_FILES_H_

#include <string>

#include "registry_standin.h"

namespace hive {

// MORVIX_HIVE, or /var/lib/morvix/hklm. A program running setuid or setgid
// ignores the variable: its caller may not choose the files it writes.
std::string hiveDirectory();
std::string databaseFile(const std::string& directory);

struct HiveState {
  bool exists = false;    // the database file is there
  bool writable = false;  // this process owns the hive and may write it
};

// Looks at the directory and its files without following a link. Refuses
// (ERROR_ACCESS_DENIED) a hive with a symbolic link in place of the
// directory or a file, or with anything writable by group or others.
LONG inspectHive(const std::string& directory, HiveState* state);

// Why the hive in `directory` could not be made by this process, in words;
// empty when nothing in the file system stands in the way.
std::string whyHiveCannotBeMade(const std::string& directory);

// Why only another user may write the hive in `directory`, in words.
std::string whoMayWriteHive(const std::string& directory);

// Makes the directory (and missing parents) 0755 and an empty database
// file 0644, whatever the umask; an existing file is left as it is.
LONG makeHive(const std::string& directory);

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_HIVE_FILES_H_
