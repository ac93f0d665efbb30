#include "service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace morvix::fleet {

std::chrono::microseconds watchdogInterval() {
  uint64_t usec = 0;
  // 0 unset, or another process's watchdog: then not this one's to feed.
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

void tellReady(const std::string& status) {
  sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str());
}

void tellAlive() { sd_notify(0, "WATCHDOG=1"); }

void tellStopping(const std::string& status) {
  sd_notifyf(0, "STOPPING=1\nSTATUS=%s", status.c_str());
}

void tellStatus(const std::string& status) { sd_notifyf(0, "STATUS=%s", status.c_str()); }

}  // namespace morvix::fleet
