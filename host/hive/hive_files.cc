#include "hive_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace hive {
namespace {

constexpr const char* kDefaultHiveDirectory = "/var/lib/morvix/hklm";
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kLiveMode = 0700;
constexpr mode_t kLiveFileMode = 0600;
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

// A directory on the way to the hive may be changed by nobody but root and
// the hive's owner, as ssh asks of the way to a user's keys: root's sticky
// directories (/tmp) let others make entries but not move ours.
bool trustedAncestor(const struct stat& st, uid_t owner) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != owner) return false;
  if ((st.st_mode & kWritableByOthers) == 0) return true;
  return st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
}

// Every directory above `path`, as written and as the links in it resolve;
// `bad` receives the first that fails. Missing ones end the walk: what is
// not there yet will be made by this process.
bool trustedWay(const std::string& path, uid_t owner, std::string* bad) {
  auto walk = [&](const std::string& p, bool linksAllowed) {
    size_t slash = 0;
    while ((slash = p.find('/', slash + 1)) != std::string::npos) {
      const std::string prefix = p.substr(0, slash);
      struct stat st;
      if (lstat(prefix.c_str(), &st) != 0) return true;
      if (S_ISLNK(st.st_mode) && linksAllowed) {
        // A link is as safe as the directory that holds it, checked
        // already, and its owner; where it leads is checked resolved.
        if (st.st_uid == 0 || st.st_uid == owner) continue;
      }
      if (!trustedAncestor(st, owner)) {
        *bad = prefix;
        return false;
      }
    }
    struct stat root;
    if (lstat("/", &root) == 0 && !trustedAncestor(root, owner)) {
      *bad = "/";
      return false;
    }
    return true;
  };
  if (!walk(path, true)) return false;
  const size_t last = path.find_last_of('/');
  const std::string parent = last == 0 ? "/" : path.substr(0, last);
  std::unique_ptr<char, decltype(&free)> resolved(realpath(parent.c_str(), nullptr), &free);
  if (!resolved) return true;  // missing: made later, by this process
  return walk(std::string(resolved.get()) + "/", false);
}

// One file of the hive: missing, or a regular file of the owner that no one
// else may write.
LONG inspectFile(const std::string& path, uid_t owner, bool* exists) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *exists = false;
    return errno == ENOENT ? ERROR_SUCCESS : errorFromErrno(errno);
  }
  *exists = true;
  if (!S_ISREG(st.st_mode) || st.st_uid != owner || (st.st_mode & kWritableByOthers) != 0) {
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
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

}  // namespace

LONG errorFromErrno(int error) {
  switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case EACCES: case EPERM: case EROFS: case ELOOP: return ERROR_ACCESS_DENIED;
    case ENOSPC: case EDQUOT: case EFBIG: return ERROR_DISK_FULL;
    case ENOMEM: return ERROR_OUTOFMEMORY;
    case EMFILE: case ENFILE: return ERROR_NO_SYSTEM_RESOURCES;
    default: return ERROR_REGISTRY_IO_FAILED;
  }
}

namespace {

// `directory` made absolute from the working directory, without trailing
// slashes.
std::string absolute(std::string directory) {
  if (directory.front() != '/') {
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) != nullptr) directory = std::string(here) + "/" + directory;
  }
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return directory;
}

const char* setting(const char* name) {
  const char* value = secure_getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

bool hiveChosenAlone() { return setting("MORVIX_HIVE") != nullptr; }

std::string hiveDirectory() {
  const char* chosen = setting("MORVIX_HIVE");
  if (chosen == nullptr) chosen = setting("MORVIX_MACHINE_HIVE");
  return absolute(chosen != nullptr ? chosen : kDefaultHiveDirectory);
}

std::string userLayerDirectory() {
  // A program that runs with rights its caller lacks reads no layer its
  // caller may have made.
  if (getauxval(AT_SECURE) != 0) return "";
  // As the base directory convention asks: a relative XDG_DATA_HOME is
  // ignored.
  const char* data = setting("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return absolute(data) + "/morvix/hklm";
  std::string home;
  if (const char* set = setting("HOME"); set != nullptr && set[0] == '/') {
    home = set;
  } else {
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return "";
  return absolute(home) + "/.local/share/morvix/hklm";
}

void HiveFiles::setDirectory(std::string directory) {
  directory_ = std::move(directory);
  published_[0] = directory_ + "/published.0";
  published_[1] = directory_ + "/published.1";
  changes_ = directory_ + "/changes";
  live_ = directory_ + "/live";
  liveDatabase_ = live_ + "/hive.db";
  writerLock_ = live_ + "/writer.lock";
  legacyDatabase_ = directory_ + "/hive.db";
  previousSnapshot_ = directory_ + "/snapshot";
}

LONG inspectHive(const std::string& directory, HiveState* state) {
  *state = {};
  const HiveFiles files{directory};
  struct stat st;
  std::string bad;
  if (lstat(directory.c_str(), &st) != 0) {
    if (errno != ENOENT) return errorFromErrno(errno);
    state->ownerUid = geteuid();
    return trustedWay(directory, state->ownerUid, &bad) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  }
  if (!S_ISDIR(st.st_mode) || (st.st_mode & kWritableByOthers) != 0) return ERROR_ACCESS_DENIED;
  state->exists = true;
  state->ownerUid = st.st_uid;
  if (!trustedWay(directory, st.st_uid, &bad)) return ERROR_ACCESS_DENIED;
  bool exists = false;
  bool other = false;
  LONG status = inspectFile(files.published(0), st.st_uid, &state->published);
  if (status == ERROR_SUCCESS) status = inspectFile(files.published(1), st.st_uid, &other);
  state->published = state->published || other;
  if (status == ERROR_SUCCESS) status = inspectFile(files.changes(), st.st_uid, &exists);
  if (status == ERROR_SUCCESS) status = inspectFile(files.legacyDatabase(), st.st_uid, &state->legacy);
  if (status != ERROR_SUCCESS) return status;
  struct stat live;
  if (lstat(files.live().c_str(), &live) == 0) {
    if (!S_ISDIR(live.st_mode) || live.st_uid != st.st_uid || (live.st_mode & 077) != 0) {
      return ERROR_ACCESS_DENIED;
    }
  } else if (errno != ENOENT) {
    return errorFromErrno(errno);
  }
  state->owner = st.st_uid == geteuid() &&
                 faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  if (state->owner) {
    if ((status = inspectFile(files.liveDatabase(), st.st_uid, &state->live)) != ERROR_SUCCESS) {
      return status;
    }
    if ((status = inspectFile(files.writerLock(), st.st_uid, &exists)) != ERROR_SUCCESS) {
      return status;
    }
    // The owner may still have taken write permission away from itself.
    if (state->live && faccessat(AT_FDCWD, files.liveDatabase().c_str(), W_OK, AT_EACCESS) != 0) {
      state->owner = false;
    }
  }
  return ERROR_SUCCESS;
}

std::string whyHiveIsRefused(const std::string& directory) {
  HiveState state;
  if (inspectHive(directory, &state) != ERROR_ACCESS_DENIED) return "";
  struct stat st;
  const uid_t owner = lstat(directory.c_str(), &st) == 0 ? st.st_uid : geteuid();
  std::string bad;
  if (!trustedWay(directory, owner, &bad)) {
    return "is refused: " + bad +
           " may be changed by a user other than root and the hive's owner; make it "
           "root's and not writable by group or others (chmod go-w " + bad + ")";
  }
  const std::string fix = "; fix it with: chown -R OWNER " + directory + " && chmod 0755 " +
                          directory + " && chmod 0700 " + directory + "/live && chmod 0644 " +
                          directory + "/published.* " + directory + "/changes";
  return "is refused: a symbolic link stands in place of it or one of its files, a file "
         "belongs to another user, something of it may be written by group or others, or its "
         "live directory may be entered by others" + fix;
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
    return st.st_uid == 0 ? std::string("may be written only by its owner, root")
                          : "may be written only by its owner, user " + std::to_string(st.st_uid);
  }
  return "may not be written: its owner has taken away the permission to write";
}

LONG makeHive(const HiveFiles& files) {
  if (const int rc = makeDirectories(files.directory()); rc != 0) {
    return rc == ENOTDIR ? ERROR_ACCESS_DENIED : errorFromErrno(rc);
  }
  if (mkdir(files.live().c_str(), kLiveMode) == 0) {
    chmod(files.live().c_str(), kLiveMode);
  } else if (errno != EEXIST) {
    return errorFromErrno(errno);
  }
  const int fd = open(files.liveDatabase().c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLiveFileMode);
  if (fd < 0) return errno == EEXIST ? ERROR_SUCCESS : errorFromErrno(errno);
  close(fd);
  return ERROR_SUCCESS;
}

}  // namespace hive
