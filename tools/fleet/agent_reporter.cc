#include "agent_reporter.h"

#include <malloc.h>

#include <ctime>

#include "hive_fleet.h"

namespace morvix::fleet {
namespace {

using Clock = std::chrono::steady_clock;

// A new revision is told within a second of the agent's reaching it, so
// that status shows what a machine applied, yet at most once a second.
constexpr std::chrono::seconds kNewRevisionEvery{1};
constexpr std::chrono::seconds kAnywayEvery{30};
// The hive is searched for drift every so many beats: it reads every
// managed value in the live store, since only that shows what another
// program wrote.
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
  bool moved = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    moved = report_.revision != revision;
    report_.revision = revision;
    report_.skipped = skipped;
    urgent_ = urgent_ || urgent;
  }
  if (urgent || moved) wake_.notify_all();
}

void AgentReporter::run() {
  const auto period = std::max<std::chrono::milliseconds>(ttl_ / 3, std::chrono::seconds(1));
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const bool stopping = stopping_;
    lock.unlock();
    const auto began = Clock::now();
    beat();
    lock.lock();
    if (stopping) return;
    const auto nextBeat = Clock::now() + period;
    while (!urgent_ && !stopping_) {
      // A revision not yet told is told a second after the last report
      // (and never sooner than a second after the last beat).
      const auto due = report_.revision != written_
                           ? std::min(nextBeat, std::max(writtenAt_, began) + kNewRevisionEvery)
                           : nextBeat;
      if (Clock::now() >= due) break;
      wake_.wait_until(lock, due);
    }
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
  // The live store, read without the writer lock: a search never holds up
  // a program's write.
  size_t count = 0;
  char first[1024] = "";
  if (hiveFleetDrift(nullptr, &count, first, sizeof first) != ERROR_SUCCESS) {
    return;  // looked for again at a later beat
  }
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
