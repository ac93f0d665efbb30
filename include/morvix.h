/* morvix: settings kept in the machine-wide registry hive.
 *
 * Every setting lives below the key "Software\Quillmar\" of
 * HKEY_LOCAL_MACHINE. A caller names a key by a path relative to that root,
 * with slashes or backslashes between its parts, and a value by its name.
 *
 * Each value operation takes, as its last argument, an optional standard I/O
 * stream; when one is given, a call that detects a failure writes one line of
 * diagnosis to it. Results are plain: 0 or -1 for operations that change the
 * store, the value or null for those that read it. The library keeps no state
 * between calls: any thread may call any function at any time.
 *
 * Ownership: a text from cfgGetString is the caller's, to be released with
 * allocmFreeFixed (or free); an Item from cfgGetItem is the caller's, to be
 * released with itemKill. Texts and Items passed in stay the caller's. */
#ifndef MORVIX_H_
#define MORVIX_H_

#include <stdio.h>

#include "tamrel.h"

#if defined(_WIN32)
#  if defined(MORVIX_BUILDING)
#    define MORVIX_API __declspec(dllexport)
#  else
#    define MORVIX_API __declspec(dllimport)
#  endif
#else
#  define MORVIX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Reads a 32-bit number. Returns it with *failed set to 0, or returns -1
 * with *failed set to 1 on failure; the flag tells a stored -1 from a
 * failure. `failed` must point to writable storage. */
MORVIX_API int cfgGetDword(const char *path, const char *name, int *failed,
                           FILE *log);

/* Stores a 32-bit number, creating the key and every missing key above it.
 * Returns 0, or -1 on failure. */
MORVIX_API int cfgSetDword(const char *path, const char *name, int value,
                           FILE *log);

/* Reads a text of at most 511 characters. Returns a new copy owned by the
 * caller, or null on failure. */
MORVIX_API char *cfgGetString(const char *path, const char *name, FILE *log);

/* Stores a text with its terminator, creating the key path; a null text
 * deletes the value instead. Returns 0, or -1 on failure. */
MORVIX_API int cfgSetString(const char *path, const char *name,
                            const char *value, FILE *log);

/* Reads a block of bytes. Returns a new Item owned by the caller, or null on
 * failure. */
MORVIX_API Item *cfgGetItem(const char *path, const char *name, FILE *log);

/* Stores the bytes of `item`, creating the key path; a null item deletes the
 * value instead. Returns 0, or -1 on failure. */
MORVIX_API int cfgSetItem(const char *path, const char *name, const Item *item,
                          FILE *log);

/* Deletes one value; with a null name, deletes the key named by `path`
 * together with every key below it. Returns 0, or -1 on failure. */
MORVIX_API int cfgRemoveValue(const char *path, const char *name, FILE *log);

/* The library's version, "1.6.0". The text is constant: neither change nor
 * release it. */
MORVIX_API const char *morvixGetLibraryVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* MORVIX_H_ */
