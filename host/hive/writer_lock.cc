#include "writer_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "hive_files.h"

namespace hive {

LONG WriterLock::open(const std::string& file) {
  release();
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return errorFromErrno(errno);
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    release();
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

LONG WriterLock::tryLock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  if (fcntl(fd_, F_OFD_SETLK, &lock) == 0) return ERROR_SUCCESS;
  if (errno == EAGAIN || errno == EACCES || errno == EINTR) return ERROR_BUSY;
  return errno == ENOLCK ? ERROR_NO_SYSTEM_RESOURCES : errorFromErrno(errno);
}

void WriterLock::pause(int round) {
  // Short at first, as most holders finish within a commit.
  std::this_thread::sleep_for(std::chrono::microseconds(50) * (1 << std::min(round, 5)));
}

void WriterLock::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace hive
