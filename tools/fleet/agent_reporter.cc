#include "agent_reporter.h"

#include <malloc.h>

#include <ctime>

#include "hive_fleet.h"
#include "registry_transaction.h"

namespace morvix::fleet {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kNewRevisionEvery{5};
constexpr std::chrono::seconds kAnywayEvery{30};
// The hive is searched for drift every so many beats: it reads every
// managed value, inside a transaction, since only the live store shows
// what another program wrote.
constexpr int kBeatsBetweenDriftSearches = 6;

}  // namespace

AgentReporter::AgentReporter(const EtcdOptions& etcd, std::string prefix, std::string host,
                             std::chrono::seconds ttl, FILE* log)
    : etcd_(etcd), prefix_(std::move(prefix)), host_(std::move(host)), ttl_(ttl), log_(log) {
  thread_ = std::thread([this] { run(); });
}

AgentReporter::~AgentReporter() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    urgent_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void AgentReporter::update(int64_t revision, const std::vector<SkippedSetting>& skipped,
                           bool urgent) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    report_.revision = revision;
    report_.skipped = skipped;
    urgent_ = urgent_ || urgent;
  }
  if (urgent) wake_.notify_all();
}

void AgentReporter::run() {
  const auto period = std::max<std::chrono::milliseconds>(ttl_ / 3, std::chrono::seconds(1));
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const bool stopping = stopping_;
    lock.unlock();
    beat();
    lock.lock();
    if (stopping) return;
    wake_.wait_for(lock, period, [&] { return urgent_ || stopping_; });
  }
}

void AgentReporter::beat() {
  AgentReport report;
  bool urgent = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    report = report_;
    urgent = urgent_;
    urgent_ = false;
  }
  auto say = [&](const char* what, const EtcdStatus& status) {
    std::fprintf(log_, "morvix-fleet agent: cannot %s: %s\n", what, status.message.c_str());
    std::fflush(log_);
  };
  // The alive key lives as long as the lease: a new lease when it ended
  // (etcd was out of reach longer than its time), and the key put again.
  bool alive = false;
  if (lease_ != 0) {
    if (const EtcdStatus kept = etcd_.keepAlive(lease_, &alive); !kept.ok()) {
      say("keep this machine's lease", kept);
      return;
    }
  }
  if (!alive) {
    EtcdStatus status = etcd_.grantLease(ttl_.count(), &lease_);
    if (status.ok()) {
      int64_t revision = 0;
      status =
          etcd_.apply({{EtcdChange::Kind::kPut, aliveKey(prefix_, host_), "", lease_}}, &revision);
    }
    if (!status.ok()) {
      lease_ = 0;
      say("say this machine is alive", status);
      return;
    }
  }
  if (beats_++ % kBeatsBetweenDriftSearches == 0) {
    const int64_t before = drift_;
    searchDrift();
    urgent = urgent || drift_ != before;
  }
  report.drift = drift_;
  report.firstDrift = firstDrift_;
  const auto now = Clock::now();
  urgent = urgent || unwritten_;
  const bool due = urgent || now - writtenAt_ >= kAnywayEvery ||
                   (report.revision != written_ && now - writtenAt_ >= kNewRevisionEvery);
  if (!due) return;
  report.time = static_cast<int64_t>(std::time(nullptr));
  int64_t revision = 0;
  const EtcdStatus status = etcd_.apply(
      {{EtcdChange::Kind::kPut, agentKey(prefix_, host_), encodeReport(report)}}, &revision);
  unwritten_ = !status.ok() && urgent;  // then told at the next beat
  if (!status.ok()) {
    say("report this machine's status", status);
    return;
  }
  written_ = report.revision;
  writtenAt_ = now;
}

void AgentReporter::searchDrift() {
  tool::RegistryTransaction live;
  size_t count = 0;
  char first[1024] = "";
  LONG status = live.begin();
  if (status == ERROR_SUCCESS) status = hiveFleetDrift(live.handle(), &count, first, sizeof first);
  if (status != ERROR_SUCCESS) return;  // looked for again at a later beat
  if (count > 0 && static_cast<int64_t>(count) != drift_) {
    std::fprintf(log_,
                 "morvix-fleet agent: %zu managed values are not what the fleet set, changed "
                 "behind its back; the first: %s\n",
                 count, first);
    std::fflush(log_);
  }
  drift_ = static_cast<int64_t>(count);
  firstDrift_ = first;
  // What the search freed goes back to the system, not only to malloc.
  malloc_trim(0);
}

}  // namespace morvix::fleet
