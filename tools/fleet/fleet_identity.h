// Who an administrator's command writes as: the identity etcd checks, the
// common name of the client certificate, when there is one; else the local
// user on this machine, which nothing checks.
#ifndef MORVIX_TOOLS_FLEET_FLEET_IDENTITY_H_
#define MORVIX_TOOLS_FLEET_FLEET_IDENTITY_H_

#include <string>

#include "etcd_client.h"

namespace morvix::fleet {

struct Identity {
  std::string name;
  bool authenticated = false;
};

Identity identityOf(const EtcdOptions& options);

}  // namespace morvix::fleet

#endif  // MORVIX_TOOLS_FLEET_FLEET_IDENTITY_H_
