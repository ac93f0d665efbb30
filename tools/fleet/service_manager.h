// What the agent tells systemd when it runs as a notify service (Type=notify):
// that it is ready, once its first sync is made; that its loop is alive,
// for the watchdog; that it is stopping; and a line of status. Without a
// service manager (NOTIFY_SOCKET unset) every call does nothing.
#ifndef MORVIX_TOOLS_FLEET_SERVICE_MANAGER_H_
#define MORVIX_TOOLS_FLEET_SERVICE_MANAGER_H_

#include <chrono>
#include <string>

namespace morvix::fleet {

// How often the service manager wants to hear the loop is alive
// (WatchdogSec), zero when it does not watch.
std::chrono::microseconds watchdogInterval();

void tellReady(const std::string& status);
void tellAlive();
void tellStopping(const std::string& status);
void tellStatus(const std::string& status);

}  // namespace morvix::fleet

#endif  // MORVIX_TOOLS_FLEET_SERVICE_MANAGER_H_
