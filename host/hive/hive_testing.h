/* Hooks for the hive's own tests; not for programs. */
#ifndef MORVIX_HOST_HIVE_HIVE_TESTING_H_
#define MORVIX_HOST_HIVE_HIVE_TESTING_H_

#include <stddef.h>

#include "registry_standin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets the open hive, as a process that leaves does, so that the next
 * call opens the one that MORVIX_HIVE names then. No key handle may be
 * open. */
HIVE_API void hiveResetForTesting(void);

/* How long a writer waits for another writer that publishes nothing before
 * it gives up with ERROR_BUSY; 0 restores the default. */
HIVE_API void hiveSetLockTimeoutForTesting(unsigned milliseconds);

/* Calls `observer` with the path of every file or directory that the hive
 * syncs itself (not through SQLite); null stops it. */
HIVE_API void hiveSetSyncObserverForTesting(void (*observer)(const char* path));

#ifdef __cplusplus
}
#endif

#endif /* MORVIX_HOST_HIVE_HIVE_TESTING_H_ */
