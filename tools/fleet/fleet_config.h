// The fleet program's configuration file: where etcd is and who this client
// is, so that a machine's agent (and an administrator) need not say it on
// every command line.
//
//   # comments and blank lines are passed over
//   endpoints = https://etcd1:2379,https://etcd2:2379
//   cacert = /etc/morvix/fleet/ca.crt
//   cert = /etc/morvix/fleet/agent.crt
//   key = /etc/morvix/fleet/agent.key
//   prefix = /morvix/v1/
//   host = web-17
//
// It names a private key, so it is read only when nobody but its owner (this
// user, or root) may read or change it. What the command line gives wins.
#ifndef MORVIX_TOOLS_FLEET_FLEET_CONFIG_H_
#define MORVIX_TOOLS_FLEET_FLEET_CONFIG_H_

#include <map>
#include <string>

namespace morvix::fleet {

inline constexpr char kDefaultConfigFile[] = "/etc/morvix/fleet.conf";

// The settings of the file at `path`, by name. A file that is not there is
// no settings when it is not `required`. False, with `error`, for a file
// that others may read or change, or a line that is not a known setting.
bool readFleetConfig(const std::string& path, bool required,
                     std::map<std::string, std::string>& settings, std::string& error);

}  // namespace morvix::fleet

#endif  // MORVIX_TOOLS_FLEET_FLEET_CONFIG_H_
