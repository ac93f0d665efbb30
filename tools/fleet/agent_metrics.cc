/*
 * Turns an AgentMetrics snapshot into Prometheus text-format lines and writes that text to a file
 * by way of a temporary file beside it. metricsText emits one HELP, TYPE and sample line per
 * gauge, every sample carrying the same escaped host label. writeMetricsFile then puts the text
 * whole into PATH.tmp and renames it over PATH, leaving no temporary behind when a step fails.
 */
#include "agent_metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace morvix::fleet {
namespace {

// A label's value, escaped as the text format asks.
std::string labelValue(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    // Backslash and double quote get a backslash before them and a newline becomes the two
    // characters \n, so a host written a"b ends up as a\"b inside the quoted label.
    if (c == '\\' || c == '"') {
      escaped += '\\';
      escaped += c;
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Appends the three lines of one sample; `labels` is the whole brace group, such as {host="h1"},
// placed straight after the metric name with no space.
void metric(std::string& text, const char* name, const char* type, const char* help,
            const std::string& labels, const std::string& value) {
  text += std::string("# HELP ") + name + " " + help + "\n";
  text += std::string("# TYPE ") + name + " " + type + "\n";
  text += std::string(name) + labels + " " + value + "\n";
}

std::string number(double value) {
  char text[64];
  // Three decimals in a 64-byte buffer, so a lag of 2.5 seconds shows as 2.500.
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

}  // namespace

std::string metricsText(const AgentMetrics& m) {
  const std::string labels = "{host=\"" + labelValue(m.host) + "\"}";
  std::string text;
  metric(text, "morvix_fleet_revision", "gauge", "The etcd revision this machine's hive holds.",
         labels, std::to_string(m.revision));
  metric(text, "morvix_fleet_lag_seconds", "gauge",
         "Seconds since etcd last confirmed that the hive held its newest revision.", labels,
         number(m.lagSeconds));
  metric(text, "morvix_fleet_etcd_up", "gauge",
         "1 when etcd answered the agent's last request, else 0.", labels, m.etcdUp ? "1" : "0");
  metric(text, "morvix_fleet_skipped_settings", "gauge",
         "Settings the agent skipped (morvix-fleet status lists them).", labels,
         std::to_string(m.skipped));
  // Drift stays -1 until the first search has run, and until then the gauge is left out entirely
  // rather than reported as a count.
  if (m.drift >= 0) {
    metric(text, "morvix_fleet_drift_values", "gauge",
           "Managed values a program changed behind the agent's back.", labels,
           std::to_string(m.drift));
  }
  metric(text, "morvix_fleet_last_apply_timestamp_seconds", "gauge",
         "When the agent last committed settings to the hive (Unix time; 0: not since it started).",
         labels, std::to_string(m.lastApplyTime));
  metric(text, "morvix_fleet_start_timestamp_seconds", "gauge",
         "When the agent started (Unix time).", labels, std::to_string(m.startTime));
  return text;
}

bool writeMetricsFile(const std::string& path, const std::string& text, std::string& error) {
  // Not *.prom: the collector passes the unfinished file over.
  const std::string temporary = path + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                      0644);
  if (fd < 0) {
    error = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  fchmod(fd, 0644);  // whatever the umask: the collector runs as another user
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    // An interrupted write is retried with the same remainder; any other failure, or a write of
    // zero bytes, ends the loop with the temporary removed.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot write " + temporary + ": " + std::strerror(errno);
      close(fd);
      unlink(temporary.c_str());
      return false;
    }
    written += static_cast<size_t>(n);
  }
  // Either failure, closing or renaming, reports errno against PATH and removes the temporary, so
  // the old PATH, if there was one, stays as it was.
  if (close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace morvix::fleet
