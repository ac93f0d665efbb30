// The agent's metrics in Prometheus's text format, for node exporter's
// textfile collector, which reads every *.prom file of its directory
// (Debian's prometheus-node-exporter: /var/lib/prometheus/node-exporter).
// The file is written whole: a file beside it, renamed over it, so that
// the collector never reads half of one.
#ifndef MORVIX_TOOLS_FLEET_AGENT_METRICS_H_
#define MORVIX_TOOLS_FLEET_AGENT_METRICS_H_

#include <cstdint>
#include <string>

namespace morvix::fleet {

struct AgentMetrics {
  std::string host;
  int64_t revision = 0;       // the etcd revision the hive holds
  double lagSeconds = 0;      // since etcd last confirmed that was its newest
  bool etcdUp = false;        // whether etcd answered the agent's last request
  int64_t skipped = 0;        // settings skipped, as the status lists them
  int64_t drift = -1;         // managed values changed behind the agent's back; -1 not searched yet
  int64_t lastApplyTime = 0;  // Unix time of the last local commit; 0 none yet
  int64_t startTime = 0;      // Unix time the agent started
};

// The metrics as the text format has them, each with HELP and TYPE.
std::string metricsText(const AgentMetrics& metrics);

// Writes `text` to `path` whole (PATH.tmp, then renamed over PATH), mode
// 0644; false, with `error`, when it could not.
bool writeMetricsFile(const std::string& path, const std::string& text, std::string& error);

}  // namespace morvix::fleet

#endif  // MORVIX_TOOLS_FLEET_AGENT_METRICS_H_
