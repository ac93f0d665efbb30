// The hive of 1.6.0: one database in the hive's directory that every user
// read through its shared log and index. Its owner's first process moves it
// into the live directory, losing nothing, and removes the old files.
#ifndef MORVIX_HOST_HIVE_LEGACY_LAYOUT_H_
#define MORVIX_HOST_HIVE_LEGACY_LAYOUT_H_

#include "hive_files.h"
#include "registry_standin.h"

namespace hive {

// Copies the old database, with what its log holds, into the live store,
// then removes the old files. The caller holds the writer lock. A copy cut
// short by a crash is never taken for the live store: it gets its name
// only when whole and synced.
LONG migrateLegacyHive(const HiveFiles& files);

// Removes what is left of the old layout once the live store is there.
void removeLegacyFiles(const HiveFiles& files);

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_LEGACY_LAYOUT_H_
