#include "service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace morvix::fleet {

namespace {

// One message to the service manager: a datagram to the socket that
// NOTIFY_SOCKET names, a file ("/run/systemd/notify") or a name in the
// abstract namespace ("@name"). The protocol is systemd's documented,
// stable one; done here rather than with libsystemd, whose libraries cost
// the agent a megabyte of its resident memory.
void notify(const std::string& message) {
  const char* socketName = std::getenv("NOTIFY_SOCKET");
  if (socketName == nullptr || (socketName[0] != '/' && socketName[0] != '@')) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(socketName);
  if (length < 2 || length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socketName, length);
  // A file's name is given with its terminating zero; an abstract name is
  // exactly its bytes, the leading '@' standing for a zero.
  socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  if (socketName[0] == '@') {
    address.sun_path[0] = '\0';
  } else {
    ++size;
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ssize_t sent;
  do {
    sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address), size);
  } while (sent < 0 && errno == EINTR);
  close(fd);
}

// A decimal number that is all of `text`, or false.
bool wholeNumber(const char* text, uint64_t* number) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *number = value;
  return true;
}

}  // namespace

std::chrono::microseconds watchdogInterval() {
  uint64_t usec = 0;
  // Unset, zero or unreadable: no watchdog.
  if (!wholeNumber(std::getenv("WATCHDOG_USEC"), &usec) || usec == 0) {
    return std::chrono::microseconds(0);
  }
  // Another process's watchdog (a child inherited the variables): not this
  // one's to feed.
  const char* pidText = std::getenv("WATCHDOG_PID");
  if (pidText != nullptr) {
    uint64_t pid = 0;
    if (!wholeNumber(pidText, &pid) || pid != static_cast<uint64_t>(getpid())) {
      return std::chrono::microseconds(0);
    }
  }
  return std::chrono::microseconds(usec);
}

void tellReady(const std::string& status) { notify("READY=1\nSTATUS=" + status); }

void tellAlive() { notify("WATCHDOG=1"); }

void tellStopping(const std::string& status) { notify("STOPPING=1\nSTATUS=" + status); }

void tellStatus(const std::string& status) { notify("STATUS=" + status); }

}  // namespace morvix::fleet
