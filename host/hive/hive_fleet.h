/* Not registry calls: what a fleet agent uses to keep the values its fleet
 * manages in the hive, and what anyone may ask about them.
 *
 * A managed value is an ordinary value that every change but these calls'
 * is refused with ERROR_ACCESS_DENIED (and so is deleting the key that
 * holds it). The calls that change take a transaction from
 * CreateTransaction; its commit publishes them together with the other
 * changes made in it. Key paths are below HKEY_LOCAL_MACHINE. */
#ifndef MORVIX_HOST_HIVE_HIVE_FLEET_H_
#define MORVIX_HOST_HIVE_HIVE_FLEET_H_

#include <stddef.h>
#include <stdint.h>

#include "registry_standin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Puts the value in place as the one `scope` (a short text of the
 * caller's) gives; the local value it covers, if any, comes back when it
 * is released. */
HIVE_API LONG hiveFleetSet(HANDLE transaction, LPCSTR keyPath, LPCSTR valueName, LPCSTR scope,
                           DWORD type, const BYTE *data, DWORD dataSize);
/* The value is no longer managed: the local value it covered comes back, or
 * it is deleted when it covered none. ERROR_SUCCESS when it was not
 * managed. */
HIVE_API LONG hiveFleetRelease(HANDLE transaction, LPCSTR keyPath, LPCSTR valueName);
/* A full sync: every managed value that is not set again between these two
 * calls is released by the second. */
HIVE_API LONG hiveFleetStartSweep(HANDLE transaction);
HIVE_API LONG hiveFleetEndSweep(HANDLE transaction);
/* The fleet revision that the transaction's changes bring the hive to. */
HIVE_API LONG hiveFleetSetRevision(HANDLE transaction, uint64_t revision);
/* Which store that revision counts in, as the agent names it. */
HIVE_API LONG hiveFleetSetSource(HANDLE transaction, LPCSTR source);

/* The fleet revision the hive holds, 0 when none; inside `transaction`
 * when it is not null, otherwise as published. ERROR_BADDB when what the
 * hive holds is not a revision (something else wrote it). */
HIVE_API LONG hiveFleetRevision(HANDLE transaction, uint64_t *revision);
/* The store the revision counts in, cut to `sourceSize`; empty when the
 * hive does not say (none yet, or kept by an earlier agent). */
HIVE_API LONG hiveFleetSource(HANDLE transaction, char *source, size_t sourceSize);
/* Which scope's value is in place, cut to `scopeSize`; ERROR_FILE_NOT_FOUND
 * when the value is not managed. Inside `transaction` when it is not null. */
HIVE_API LONG hiveFleetScope(HANDLE transaction, LPCSTR keyPath, LPCSTR valueName, char *scope,
                             size_t scopeSize);

/* Calls `each` once for every value of the key at `keyPath` that the fleet
 * manages, in the key's case-insensitive order of names, with the value's
 * name as the key holds it and its scope, so that a listing asks once for a
 * whole key; ERROR_SUCCESS for a key that holds none. Inside `transaction`
 * when it is not null, otherwise as published. */
typedef void (*HiveFleetScopeEach)(void *context, LPCSTR valueName, LPCSTR scope);
HIVE_API LONG hiveFleetScopesOfKey(HANDLE transaction, LPCSTR keyPath, HiveFleetScopeEach each,
                                   void *context);

/* How many managed values are not what the agent put in place (a program
 * wrote the database itself), with the first as "KEYPATH: NAME", cut to
 * `firstSize`. Inside `transaction` when it is not null; otherwise in the
 * owner's live store, read without the writer lock, so that a search never
 * holds up a writer (ERROR_ACCESS_DENIED for anyone but the hive's owner). */
HIVE_API LONG hiveFleetDrift(HANDLE transaction, size_t *count, char *first, size_t firstSize);

#ifdef __cplusplus
}
#endif

#endif /* MORVIX_HOST_HIVE_HIVE_FLEET_H_ */
