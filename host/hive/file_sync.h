// The one way the hive makes its own files durable: a sync of a file's
// data, and of a directory after a name in it changed, which tests follow
// (a power-loss simulator learns from it what a lost power would keep).
#ifndef MORVIX_HOST_HIVE_FILE_SYNC_H_
#define MORVIX_HOST_HIVE_FILE_SYNC_H_

#include <string>

#include "registry_standin.h"

namespace hive {

// Called with the path of each file the hive synced itself; none by
// default.
using SyncObserver = void (*)(const char* path);
void setSyncObserver(SyncObserver observer);

// fdatasync of `fd`, which is the file at `path`.
LONG syncData(int fd, const std::string& path);
// Makes the names in `directory` durable (a file made, renamed or removed).
LONG syncDirectory(const std::string& directory);

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_FILE_SYNC_H_
