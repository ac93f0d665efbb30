#include "hive_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace hive {
namespace {

constexpr const char* kDefaultHiveDirectory = "/var/lib/morvix/hklm";
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

LONG errorFromErrno(int error) {
  switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case EACCES: case EPERM: case EROFS: case ELOOP: return ERROR_ACCESS_DENIED;
    case ENOSPC: case EDQUOT: return ERROR_DISK_FULL;
    case ENOMEM: return ERROR_OUTOFMEMORY;
    default: return ERROR_REGISTRY_IO_FAILED;
  }
}

// mkdir -p, each new directory `kDirectoryMode` whatever the umask.
int makeDirectories(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (const int rc = makeDirectories(path.substr(0, slash)); rc != 0) return rc;
  }
  if (mkdir(path.c_str(), kDirectoryMode) != 0) return errno == EEXIST ? 0 : errno;
  chmod(path.c_str(), kDirectoryMode);
  return 0;
}

// What one file of the hive says about trust: ERROR_SUCCESS and `owned`
// when this process's user owns it; missing files are fine.
LONG inspectFile(const std::string& path, bool directory, bool* exists, bool* owned) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *exists = false;
    *owned = true;
    return errno == ENOENT ? ERROR_SUCCESS : errorFromErrno(errno);
  }
  *exists = true;
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  if ((st.st_mode & kWritableByOthers) != 0) return ERROR_ACCESS_DENIED;
  *owned = st.st_uid == geteuid();
  return ERROR_SUCCESS;
}

}  // namespace

std::string hiveDirectory() {
  const char* configured = secure_getenv("MORVIX_HIVE");
  return configured != nullptr && *configured != '\0' ? configured : kDefaultHiveDirectory;
}

std::string databaseFile(const std::string& directory) { return directory + "/hive.db"; }

LONG inspectHive(const std::string& directory, HiveState* state) {
  *state = {};
  bool exists = false, owned = false;
  LONG status = inspectFile(directory, true, &exists, &owned);
  if (status != ERROR_SUCCESS || !exists) return status;
  bool allOwned = owned;
  const std::string database = databaseFile(directory);
  for (const std::string& file :
       {database, database + "-wal", database + "-shm", directory + "/changes",
        directory + "/writers.lock"}) {
    bool fileExists = false, fileOwned = false;
    if ((status = inspectFile(file, false, &fileExists, &fileOwned)) != ERROR_SUCCESS) {
      return status;
    }
    if (file == database) state->exists = fileExists;
    allOwned = allOwned && fileOwned;
  }
  // The owner may still have taken write permission away from itself.
  state->writable = allOwned && faccessat(AT_FDCWD, directory.c_str(), W_OK, AT_EACCESS) == 0 &&
                    (!state->exists ||
                     faccessat(AT_FDCWD, database.c_str(), W_OK, AT_EACCESS) == 0);
  return ERROR_SUCCESS;
}

std::string whyHiveCannotBeMade(const std::string& directory) {
  // The nearest directory that is there must let this user make the rest.
  std::string path = directory;
  struct stat st;
  while (lstat(path.c_str(), &st) != 0) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) path = ".";
    else path = slash == 0 ? "/" : path.substr(0, slash);
    if (path == "." || path == "/") break;
  }
  if (lstat(path.c_str(), &st) != 0) return "cannot be made: " + path + " cannot be read";
  if (!S_ISDIR(st.st_mode)) return "cannot be made: " + path + " is not a directory";
  if (path == directory) return "";
  if (faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return "cannot be made: this user may not make anything in " + path;
  }
  return "";
}

std::string whoMayWriteHive(const std::string& directory) {
  struct stat st;
  if (lstat(directory.c_str(), &st) != 0) return "may not be written by this user";
  if (st.st_uid != geteuid()) {
    return "may be written only by its owner, user " + std::to_string(st.st_uid);
  }
  return "may not be written: its owner has taken away the permission to write";
}

LONG makeHive(const std::string& directory) {
  if (const int rc = makeDirectories(directory); rc != 0) {
    return rc == ENOTDIR ? ERROR_ACCESS_DENIED : errorFromErrno(rc);
  }
  const std::string database = databaseFile(directory);
  const int fd = open(database.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      kFileMode);
  if (fd < 0) return errno == EEXIST ? ERROR_SUCCESS : errorFromErrno(errno);
  fchmod(fd, kFileMode);
  close(fd);
  return ERROR_SUCCESS;
}

}  // namespace hive
