/*
 * Syncs a file's data, or a directory's names, and on success hands the synced path to the
 * observer set last. A failed sync returns the errno as a registry error and tells the observer
 * nothing.
 */
#include "file_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "hive_files.h"

namespace hive {
namespace {

std::atomic<SyncObserver> observer{nullptr};

}  // namespace

void setSyncObserver(SyncObserver next) { observer = next; }

LONG syncData(int fd, const std::string& path) {
  if (fdatasync(fd) != 0) return errorFromErrno(errno);
  if (const SyncObserver note = observer.load()) note(path.c_str());
  return ERROR_SUCCESS;
}

LONG syncDirectory(const std::string& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errorFromErrno(errno);
  const int rc = fsync(fd);
  // Saved before close, which may change errno.
  const int error = errno;
  close(fd);
  if (rc != 0) return errorFromErrno(error);
  if (const SyncObserver note = observer.load()) note(directory.c_str());
  return ERROR_SUCCESS;
}

}  // namespace hive
