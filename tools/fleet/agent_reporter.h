// How an agent tells the fleet it stands: from a thread of its own, so that
// a quiet watch does not silence it.
//
//   - PREFIX alive/HOST is put under a lease of `ttl` seconds that the
//     reporter keeps alive every third of it: when the agent stops or loses
//     etcd for longer, the key goes and the machine shows as offline;
//   - PREFIX agents/HOST holds the last report (revision, time, skipped
//     settings): written at once when a setting is skipped, after a new
//     revision at most every few seconds, and otherwise now and then. It
//     stays when the agent goes, so an offline machine is still listed;
//   - it tells drift too: managed values that are not what the agent put in
//     place, because a program wrote the hive's database itself. They are
//     reported, not put back: the next change from the fleet does that.
#ifndef MORVIX_TOOLS_FLEET_AGENT_REPORTER_H_
#define MORVIX_TOOLS_FLEET_AGENT_REPORTER_H_

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "etcd_client.h"
#include "fleet_layout.h"

namespace morvix::fleet {

class AgentReporter {
 public:
  AgentReporter(const EtcdOptions& etcd, std::string prefix, std::string host,
                std::chrono::seconds ttl, FILE* log);
  // Writes the last report, then stops.
  ~AgentReporter();
  AgentReporter(const AgentReporter&) = delete;
  AgentReporter& operator=(const AgentReporter&) = delete;

  // What the agent holds now. `urgent`: worth telling at once.
  void update(int64_t revision, const std::vector<SkippedSetting>& skipped, bool urgent);

 private:
  void run();
  void beat();  // keeps the lease (or takes a new one) and writes what is due
  void searchDrift();

  EtcdClient etcd_;
  const std::string prefix_;
  const std::string host_;
  const std::chrono::seconds ttl_;
  FILE* log_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool urgent_ = true;
  AgentReport report_;
  bool unwritten_ = false;  // something worth telling could not be written
  int64_t written_ = -1;    // the revision last written
  std::chrono::steady_clock::time_point writtenAt_{};
  int64_t lease_ = 0;
  int beats_ = 0;
  int64_t drift_ = 0;
  std::string firstDrift_;
  std::thread thread_;
};

}  // namespace morvix::fleet

#endif  // MORVIX_TOOLS_FLEET_AGENT_REPORTER_H_
