// What a failed call leaves in errno: the one place where a registry status
// becomes an errno value, and where errno is set for the caller.
//
// The results and the diagnostic lines stay as they are; errno only tells a
// C program why, as the C library's own calls do:
//
//   ENOENT   the key or the value is not there (or was removed meanwhile)
//   EACCES   refused: the caller may not change it, or the fleet manages it
//   EINVAL   no path, or a path or name the registry does not take
//   ENOMSG   the value is not one the call reads (another type, or larger)
//   EAGAIN   the value grew while it was read
//   ENOSPC   the disk is full
//   EIO      the registry's files are damaged or cannot be read
//   ENOMEM   no memory
//   EBUSY    another writer has held the registry too long
//
// A call that succeeds leaves errno as it found it.
#ifndef MORVIX_SRC_CALLER_ERRNO_H_
#define MORVIX_SRC_CALLER_ERRNO_H_

#include "registry.h"

namespace morvix {

// The errno that tells why the registry answered `status` (not
// ERROR_SUCCESS): EIO for a status of no known meaning.
int errnoOf(LONG status) noexcept;

// As errnoOf, for a value read into a buffer of the call's own size: a
// value that does not fit is not one the call reads (ENOMSG).
int errnoOfRead(LONG status) noexcept;

// Sets the caller's errno to `error`. On Windows the calling program may
// use another C runtime DLL than the library's (the Universal C Runtime of
// Visual C++ programs, or an older msvcrNN.dll): errno is set in each of
// those that the process has loaded too.
void setCallerErrno(int error) noexcept;

}  // namespace morvix

#endif  // MORVIX_SRC_CALLER_ERRNO_H_
