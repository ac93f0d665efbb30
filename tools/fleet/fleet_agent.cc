#include "fleet_agent.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "agent_metrics.h"
#include "agent_reporter.h"
#include "fleet_layout.h"
#include "hive_fleet.h"
#include "printable_text.h"
#include "registry_reason.h"
#include "registry_transaction.h"

namespace morvix::fleet {
namespace {

using Clock = std::chrono::steady_clock;

// How an attempt to bring the hive forward ended.
enum class Step {
  kDone,
  kEtcdFailed,  // etcd did not answer: try again after a pause
  kHiveFailed,  // the hive refused a commit: likewise
  kResync,      // a full sync is needed (groups changed, history compacted)
  kUnread,      // the local transaction needs a value from etcd not read before it
};

constexpr std::chrono::milliseconds kFirstPause{200};
constexpr std::chrono::milliseconds kLongestPause{10000};
// A hive with nothing for this machine in a long run of revisions still
// records how far it read, so that a restart need not read them again.
constexpr std::chrono::seconds kRecordIdleRevisionEvery{30};
// Skipped settings kept for the status, the latest first.
constexpr size_t kSkippedReported = 20;

// A full sync's settings, read from etcd before the local transaction
// begins and held until it ends: their bytes in chunks, so that 100,000
// settings cost little more than their size, and no copy of all of them is
// ever made while they grow.
class ReadSettings {
 public:
  void add(size_t rank, const KeyValue& kv) {
    const size_t size = kv.key.size() + kv.value.size();
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < size) {
      chunks_.emplace_back();
      chunks_.back().reserve(std::max(size, kChunk));
    }
    std::string& chunk = chunks_.back();
    entries_.push_back({static_cast<uint32_t>(chunks_.size() - 1),
                        static_cast<uint32_t>(chunk.size()), static_cast<uint32_t>(kv.key.size()),
                        static_cast<uint32_t>(kv.value.size()), kv.modRevision,
                        static_cast<uint32_t>(rank)});
    chunk += kv.key;
    chunk += kv.value;
  }
  size_t size() const { return entries_.size(); }
  size_t rankAt(size_t i) const { return entries_[i].rank; }
  // The setting `i`, into `kv` (whose strings keep their room).
  void at(size_t i, KeyValue& kv) const {
    const Entry& entry = entries_[i];
    const std::string& chunk = chunks_[entry.chunk];
    kv.key.assign(chunk, entry.offset, entry.keySize);
    kv.value.assign(chunk, entry.offset + entry.keySize, entry.valueSize);
    kv.modRevision = entry.modRevision;
  }

 private:
  static constexpr size_t kChunk = size_t{1} << 20;
  // A chunk holds one setting at least, and never more than 4 GiB: etcd
  // takes requests of a few MiB.
  struct Entry {
    uint32_t chunk;
    uint32_t offset;
    uint32_t keySize;
    uint32_t valueSize;
    int64_t modRevision;
    uint32_t rank;
  };
  std::vector<std::string> chunks_;
  std::deque<Entry> entries_;  // grows without a copy of all of it
};

// A removal's fallback: the scopes from `first` on, in order, at
// `revision`, until one sets the value.
struct FallbackNeed {
  SettingPlace place;
  size_t first;
  int64_t revision;
};

// An agent's connections start at an endpoint of its own choosing, at
// random, so that a fleet's agents spread over the members (and those of a
// member that stops over the others). Chosen once, for the watch and the
// reporter alike: the two then share one connection.
EtcdOptions spread(EtcdOptions options) {
  std::mt19937 random(std::random_device{}());
  std::shuffle(options.endpoints.begin(), options.endpoints.end(), random);
  return options;
}

// Held by an agent of this process while it changes the hive.
std::mutex& applying() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

class Agent {
 public:
  explicit Agent(const AgentOptions& options)
      : options_(options),
        etcdOptions_(spread(options.etcd)),
        etcd_(etcdOptions_),
        random_(std::random_device{}()) {}

  int run();

 private:
  Step fullSync();
  // Whether etcd has reached the revision the hive holds, and is the store
  // it is of; when not, `resync` is set.
  Step checkAgainstEtcd(bool* resync);
  // etcd's revision now, and the id of its cluster.
  Step etcdNow(int64_t* revision, uint64_t* cluster);
  Step readGroups(int64_t revision);
  // A watch answer as one local transaction: the values its removals fall
  // back to are read from etcd first, then the hive is changed.
  Step applyBatch(const WatchBatch& batch);
  // The local transaction of applyBatch; kUnread, with `needs` to read,
  // when a removal found the hive other than foreseen.
  Step applyLocally(const WatchBatch& batch,
                    const std::vector<std::pair<const WatchEvent*, SettingPlace>>& ours,
                    std::vector<FallbackNeed>* needs);
  // Reads what `needs` asks into fallbacks_, outside any local transaction.
  Step readFallbacks(const std::vector<FallbackNeed>& needs);
  // One setting put at `rank`; with `ranked`, only when no higher scope
  // gives the value. kDone when it was applied or skipped.
  Step applyPut(HANDLE transaction, const KeyValue& kv, size_t rank, bool ranked);
  // One setting removed at `revision`: the next scope's value takes its
  // place, or the local value comes back. The next scopes' values come
  // from fallbacks_, read before the transaction; kUnread, with `needs`
  // filled, when one was not read.
  Step applyRemoval(HANDLE transaction, const SettingPlace& place, size_t rank, int64_t revision,
                    std::vector<FallbackNeed>* needs);
  // Where `scope` stands among this machine's scopes, 0 winning; npos when
  // the machine does not read it.
  size_t rankOf(const std::string& scope) const;
  // Which store a revision counts in: etcd's cluster `cluster`, and the
  // prefix below which this fleet keeps its settings.
  std::string sourceOf(uint64_t cluster) const;
  Step hiveFailed(const char* doing, LONG status);
  void skip(const KeyValue& kv, const std::string& why);
  // The key leaves the skipped settings: removed, or put again and taken.
  void forget(const std::string& key);
  void say(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void pause();
  // The loop came round: tells the service manager, and writes the
  // metrics when they are due.
  void beat();
  void tellReady() {
    if (!readyTold_ && options_.ready) options_.ready();
    readyTold_ = true;
  }
  void writeMetrics();
  bool finished() const {
    // A revision not yet checked against etcd's may be another cluster's.
    return (options_.until > 0 && checkedAgainstEtcd_ && applied_ >= options_.until) ||
           (options_.stop != nullptr && options_.stop->load());
  }
  // Tells the reporter what the hive holds now.
  void report(bool urgent) {
    if (reporter_) reporter_->update(applied_, skipped_, urgent);
  }

  const AgentOptions& options_;
  const EtcdOptions etcdOptions_;  // the endpoints in this agent's order
  EtcdClient etcd_;
  std::mt19937 random_;
  std::vector<Scope> scopes_;
  std::vector<std::string> scopeTexts_;
  int64_t applied_ = 0;  // the revision the hive holds
  std::string storedSource_;  // the store it counts in, as the hive says
  // The hive's revision was not etcd's (see checkAgainstEtcd), so the next
  // full sync overwrites it, whatever it says.
  bool storedIsForeign_ = false;
  bool checkedAgainstEtcd_ = false;
  bool groupsKnown_ = false;
  std::chrono::milliseconds pause_{kFirstPause};
  Clock::time_point recorded_ = Clock::now();
  std::vector<SkippedSetting> skipped_;
  std::unique_ptr<AgentReporter> reporter_;
  // The values of settings at revisions, read from etcd for the removals of
  // the batch being applied: by etcd key and revision, none when not set.
  std::map<std::pair<std::string, int64_t>, std::optional<KeyValue>> fallbacks_;
  bool readyTold_ = false;
  // For the metrics: when etcd last confirmed the hive held its newest
  // revision, whether its last answer came, and when the hive last changed.
  Clock::time_point confirmed_ = Clock::now();
  bool etcdUp_ = false;
  int64_t lastApplyTime_ = 0;
  int64_t startTime_ = static_cast<int64_t>(std::time(nullptr));
  Clock::time_point metricsWritten_{};
  Clock::time_point driftSearched_{};
  int64_t drift_ = -1;
  bool metricsFailed_ = false;
};

void Agent::say(const char* format, ...) {
  char line[2048];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  std::fprintf(options_.log, "morvix-fleet agent: %s\n", line);
  std::fflush(options_.log);
}

void Agent::pause() {
  // Jitter spreads the machines of a fleet that lost etcd at once.
  std::uniform_int_distribution<int64_t> jitter(pause_.count() / 2, pause_.count());
  const auto end = Clock::now() + std::chrono::milliseconds(jitter(random_));
  // In slices: a stop is heard, and the loop is known to be alive.
  while (!finished()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    etcd_.pauseBeforeRetry(std::min(left, std::chrono::milliseconds(1000)));
    beat();
  }
  pause_ = std::min(pause_ * 2, kLongestPause);
}

void Agent::beat() {
  if (options_.alive) options_.alive();
  if (!options_.metricsFile.empty()) writeMetrics();
}

void Agent::writeMetrics() {
  constexpr std::chrono::seconds kMetricsEvery{5};
  constexpr std::chrono::seconds kDriftEvery{60};
  const auto now = Clock::now();
  if (now - metricsWritten_ < kMetricsEvery) return;
  metricsWritten_ = now;
  if (driftSearched_ == Clock::time_point{} || now - driftSearched_ >= kDriftEvery) {
    // The live store, read without the writer lock.
    size_t count = 0;
    if (hiveFleetDrift(nullptr, &count, nullptr, 0) == ERROR_SUCCESS) {
      drift_ = static_cast<int64_t>(count);
    }
    driftSearched_ = now;
  }
  AgentMetrics metrics;
  metrics.host = options_.host;
  metrics.revision = applied_;
  metrics.lagSeconds = std::chrono::duration<double>(now - confirmed_).count();
  metrics.etcdUp = etcdUp_;
  metrics.skipped = static_cast<int64_t>(skipped_.size());
  metrics.drift = drift_;
  metrics.lastApplyTime = lastApplyTime_;
  metrics.startTime = startTime_;
  std::string error;
  if (!writeMetricsFile(options_.metricsFile, metricsText(metrics), error)) {
    if (!metricsFailed_) say("%s; tried again later", error.c_str());
    metricsFailed_ = true;
  } else {
    metricsFailed_ = false;
  }
}

std::string Agent::sourceOf(uint64_t cluster) const {
  char id[24];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(cluster));
  return std::string("etcd cluster ") + id + ", prefix " + options_.prefix;
}

size_t Agent::rankOf(const std::string& scope) const {
  const auto found = std::find(scopeTexts_.begin(), scopeTexts_.end(), scope);
  return found == scopeTexts_.end() ? std::string::npos
                                    : static_cast<size_t>(found - scopeTexts_.begin());
}

Step Agent::hiveFailed(const char* doing, LONG status) {
  const tool::Outcome outcome = tool::outcomeOf(status, doing, true);
  say("%s; tried again later", outcome.reason.c_str());
  return Step::kHiveFailed;
}

void Agent::skip(const KeyValue& kv, const std::string& why) {
  say("skipped %s at revision %lld: %s", tool::printableText(kv.key, false).c_str(),
      static_cast<long long>(kv.modRevision), why.c_str());
  std::erase_if(skipped_, [&](const SkippedSetting& skipped) { return skipped.key == kv.key; });
  skipped_.insert(skipped_.begin(), {kv.key, kv.modRevision, why});
  if (skipped_.size() > kSkippedReported) skipped_.resize(kSkippedReported);
  report(true);
}

void Agent::forget(const std::string& key) {
  if (std::erase_if(skipped_, [&](const SkippedSetting& skipped) { return skipped.key == key; })) {
    report(true);
  }
}

Step Agent::readGroups(int64_t revision) {
  KeyValue kv;
  bool found = false;
  const EtcdStatus status =
      etcd_.read(memberKey(options_.prefix, options_.host), kv, &found, revision);
  if (status.code == EtcdStatus::Code::kCompacted) {
    say("revision %lld was compacted away; syncing whole", static_cast<long long>(revision));
    return Step::kResync;
  }
  if (!status.ok()) {
    say("cannot read this machine's groups: %s", status.message.c_str());
    return Step::kEtcdFailed;
  }
  std::vector<std::string> groups;
  std::string error;
  if (found && !decodeMembers(kv.value, groups, error)) {
    skip(kv, error + "; this machine is taken to belong to no group");
    groups.clear();
  }
  scopes_ = scopesOf(options_.host, groups);
  scopeTexts_.clear();
  for (const Scope& scope : scopes_) scopeTexts_.push_back(scopeText(scope));
  groupsKnown_ = true;
  return Step::kDone;
}

Step Agent::applyPut(HANDLE transaction, const KeyValue& kv, size_t rank, bool ranked) {
  SettingPlace place;
  RegistryValue value;
  std::string error;
  if (!decodeSetting(options_.prefix, kv.key, kv.value, place, value, error)) {
    skip(kv, error);
    return Step::kDone;
  }
  forget(kv.key);
  if (ranked) {
    char holder[256];
    const LONG held = hiveFleetScope(transaction, place.fullKeyPath.c_str(), value.name.c_str(),
                                     holder, sizeof holder);
    if (held == ERROR_SUCCESS && rankOf(holder) < rank) return Step::kDone;  // a higher one wins
    if (held != ERROR_SUCCESS && held != ERROR_FILE_NOT_FOUND) {
      return hiveFailed("cannot read the managed values", held);
    }
  }
  const LONG status = hiveFleetSet(transaction, place.fullKeyPath.c_str(), value.name.c_str(),
                                   scopeTexts_[rank].c_str(), value.type,
                                   reinterpret_cast<const BYTE*>(value.data.data()),
                                   static_cast<DWORD>(value.data.size()));
  if (status == ERROR_INVALID_PARAMETER || status == ERROR_BAD_PATHNAME) {
    skip(kv, "the hive does not take such a key or value");
    return Step::kDone;
  }
  return status == ERROR_SUCCESS ? Step::kDone : hiveFailed("cannot apply a setting", status);
}

Step Agent::applyRemoval(HANDLE transaction, const SettingPlace& place, size_t rank,
                         int64_t revision, std::vector<FallbackNeed>* needs) {
  char holder[256];
  const LONG held = hiveFleetScope(transaction, place.fullKeyPath.c_str(), place.name.c_str(),
                                   holder, sizeof holder);
  if (held == ERROR_FILE_NOT_FOUND) return Step::kDone;  // never applied
  if (held != ERROR_SUCCESS) return hiveFailed("cannot read the managed values", held);
  const size_t holderRank = rankOf(holder);
  if (holderRank != std::string::npos && holderRank != rank) {
    return Step::kDone;  // another scope's value is in place
  }
  // A record that names no scope of this machine (something else wrote
  // it) is settled again from the top: the best value left, or none.
  const size_t first = holderRank == std::string::npos ? 0 : rank + 1;
  for (size_t lower = first; lower < scopes_.size(); ++lower) {
    const SettingPlace below{scopes_[lower], place.fullKeyPath, place.name};
    const auto read = fallbacks_.find({settingKey(options_.prefix, below), revision});
    if (read == fallbacks_.end()) {
      needs->push_back({place, first, revision});
      return Step::kUnread;
    }
    if (read->second) return applyPut(transaction, *read->second, lower, false);
  }
  const LONG status = hiveFleetRelease(transaction, place.fullKeyPath.c_str(), place.name.c_str());
  return status == ERROR_SUCCESS ? Step::kDone : hiveFailed("cannot release a setting", status);
}

Step Agent::readFallbacks(const std::vector<FallbackNeed>& needs) {
  for (const FallbackNeed& need : needs) {
    for (size_t lower = need.first; lower < scopes_.size(); ++lower) {
      const SettingPlace below{scopes_[lower], need.place.fullKeyPath, need.place.name};
      const std::string key = settingKey(options_.prefix, below);
      auto known = fallbacks_.find({key, need.revision});
      if (known == fallbacks_.end()) {
        KeyValue kv;
        bool found = false;
        const EtcdStatus status = etcd_.read(key, kv, &found, need.revision);
        if (status.code == EtcdStatus::Code::kCompacted) return Step::kResync;
        if (!status.ok()) {
          say("cannot read %s: %s", key.c_str(), status.message.c_str());
          return Step::kEtcdFailed;
        }
        std::optional<KeyValue> value;
        if (found) value = std::move(kv);
        known = fallbacks_.emplace(std::make_pair(key, need.revision), std::move(value)).first;
      }
      if (known->second) break;  // the scopes below it are not needed
    }
  }
  return Step::kDone;
}

Step Agent::etcdNow(int64_t* revision, uint64_t* cluster) {
  const EtcdStatus status =
      etcd_.revisionNow(revision, memberKey(options_.prefix, options_.host), cluster);
  if (status.ok()) return Step::kDone;
  say("cannot reach etcd: %s", status.message.c_str());
  return Step::kEtcdFailed;
}

Step Agent::checkAgainstEtcd(bool* resync) {
  int64_t now = 0;
  uint64_t cluster = 0;
  if (const Step step = etcdNow(&now, &cluster); step != Step::kDone) return step;
  checkedAgainstEtcd_ = true;
  if (const std::string source = sourceOf(cluster); storedSource_ != source) {
    // Another cluster's revisions, or another prefix's settings: watching
    // on from that revision would miss what was set before it here.
    if (storedSource_.empty()) {
      say("the hive does not say which etcd cluster and prefix its revision %lld is of; "
          "syncing whole",
          static_cast<long long>(applied_));
    } else {
      say("the hive holds revision %lld of %s, not of %s; syncing whole",
          static_cast<long long>(applied_), tool::printableText(storedSource_, false).c_str(),
          source.c_str());
    }
    storedIsForeign_ = true;
    *resync = true;
    return Step::kDone;
  }
  if (applied_ > now) {
    // Taken from another cluster, or from this one before it was restored
    // from an older backup: a watch would wait for revisions that, when
    // they come, are other changes.
    say("the hive holds revision %lld, which etcd has not reached (it is at %lld); syncing whole",
        static_cast<long long>(applied_), static_cast<long long>(now));
    storedIsForeign_ = true;
    *resync = true;
  }
  return Step::kDone;
}

Step Agent::fullSync() {
  int64_t revision = 0;
  uint64_t cluster = 0;
  if (const Step step = etcdNow(&revision, &cluster); step != Step::kDone) return step;
  skipped_.clear();  // what is still not a setting is skipped again
  if (const Step step = readGroups(revision); step != Step::kDone) return step;
  // Another agent keeping this hive may be there already: then etcd is not
  // read, nor the writer lock asked for.
  if (uint64_t held = 0; !storedIsForeign_ && hiveFleetRevision(nullptr, &held) == ERROR_SUCCESS &&
                         static_cast<int64_t>(held) >= revision) {
    applied_ = static_cast<int64_t>(held);
    return Step::kDone;
  }
  // Everything the machine takes, read at that revision before the hive
  // is touched: a slow or silent etcd never holds the writer lock. The
  // widest scope first: each narrower one then puts its values over it.
  ReadSettings settings;
  for (size_t rank = scopes_.size(); rank-- > 0;) {
    const EtcdStatus read = etcd_.readPages(
        scopePrefix(options_.prefix, scopes_[rank]), revision,
        [&](const std::vector<KeyValue>& page) {
          for (const KeyValue& kv : page) settings.add(rank, kv);
          beat();  // a sync of many pages keeps the watchdog fed
          return true;
        },
        nullptr);
    if (read.code == EtcdStatus::Code::kCompacted) return Step::kResync;
    if (!read.ok()) {
      say("cannot read the settings of %s: %s", scopeTexts_[rank].c_str(), read.message.c_str());
      return Step::kEtcdFailed;
    }
  }
  const std::lock_guard<std::mutex> turn(applying());
  tool::RegistryTransaction local;
  if (const LONG status = local.begin(); status != ERROR_SUCCESS) {
    return hiveFailed("cannot begin a transaction", status);
  }
  if (uint64_t held = 0; !storedIsForeign_ &&
                         hiveFleetRevision(local.handle(), &held) == ERROR_SUCCESS &&
                         static_cast<int64_t>(held) >= revision) {
    applied_ = static_cast<int64_t>(held);  // another agent keeps it, and is ahead
    return Step::kDone;
  }
  LONG status = hiveFleetStartSweep(local.handle());
  if (status != ERROR_SUCCESS) return hiveFailed("cannot begin a full sync", status);
  KeyValue kv;
  for (size_t i = 0; i < settings.size(); ++i) {
    settings.at(i, kv);
    if (const Step step = applyPut(local.handle(), kv, settings.rankAt(i), false);
        step != Step::kDone) {
      return step;
    }
  }
  if ((status = hiveFleetEndSweep(local.handle())) != ERROR_SUCCESS) {
    return hiveFailed("cannot release what the fleet no longer sets", status);
  }
  const std::string source = sourceOf(cluster);
  if ((status = hiveFleetSetRevision(local.handle(), static_cast<uint64_t>(revision))) !=
          ERROR_SUCCESS ||
      (status = hiveFleetSetSource(local.handle(), source.c_str())) != ERROR_SUCCESS) {
    return hiveFailed("cannot record the revision", status);
  }
  if ((status = local.commit()) != ERROR_SUCCESS) return hiveFailed("cannot commit", status);
  applied_ = revision;
  storedSource_ = source;
  recorded_ = Clock::now();
  confirmed_ = recorded_;
  lastApplyTime_ = static_cast<int64_t>(std::time(nullptr));
  report(true);
  say("synced %zu settings at revision %lld", settings.size(), static_cast<long long>(revision));
  storedIsForeign_ = false;
  checkedAgainstEtcd_ = true;
  return Step::kDone;
}

Step Agent::applyBatch(const WatchBatch& batch) {
  const std::string ownRecord = memberKey(options_.prefix, options_.host);
  std::vector<std::pair<const WatchEvent*, SettingPlace>> ours;
  for (const WatchEvent& event : batch.events) {
    if (event.kv.key == ownRecord) return Step::kResync;
    if (event.removed) forget(event.kv.key);
    SettingPlace place;
    if (!placeOfKey(options_.prefix, event.kv.key, place)) continue;
    if (rankOf(scopeText(place.scope)) == std::string::npos) continue;
    ours.emplace_back(&event, std::move(place));
  }
  if (ours.empty() && Clock::now() - recorded_ < kRecordIdleRevisionEvery) {
    applied_ = batch.revision;  // nothing to record yet
    return Step::kDone;
  }
  // Another agent of this hive may have applied it already: then nothing
  // is read from etcd either.
  if (uint64_t held = 0; hiveFleetRevision(nullptr, &held) == ERROR_SUCCESS &&
                         static_cast<int64_t>(held) >= batch.revision) {
    applied_ = batch.revision;
    return Step::kDone;
  }
  // What the removals fall back to, read before the local transaction:
  // the scopes below each, as a hive whose value is the removed scope's
  // needs them. A hive found otherwise in the transaction (a record that
  // names no scope of this machine) is read for after it, and the
  // transaction made again.
  fallbacks_.clear();
  std::vector<FallbackNeed> needs;
  for (const auto& [event, place] : ours) {
    if (event->removed) {
      needs.push_back({place, rankOf(scopeText(place.scope)) + 1, event->kv.modRevision});
    }
  }
  const std::vector<SkippedSetting> skippedBefore = skipped_;
  for (int round = 0;; ++round) {
    if (const Step step = readFallbacks(needs); step != Step::kDone) return step;
    needs.clear();
    const Step step = applyLocally(batch, ours, &needs);
    if (step != Step::kUnread) {
      fallbacks_.clear();
      return step;
    }
    skipped_ = skippedBefore;  // the rolled-back round's skips are told again
    if (round == 3) {
      // The hive keeps changing under the agent: read it whole instead.
      fallbacks_.clear();
      return Step::kResync;
    }
  }
}

Step Agent::applyLocally(const WatchBatch& batch,
                         const std::vector<std::pair<const WatchEvent*, SettingPlace>>& ours,
                         std::vector<FallbackNeed>* needs) {
  // A hive that already holds this revision (another agent keeps it too)
  // is left as it is: applying an older answer over it would undo newer
  // ones. The agents of one process take turns, so that those behind the
  // first find its commit without asking for the writer lock.
  const std::lock_guard<std::mutex> turn(applying());
  if (uint64_t held = 0; hiveFleetRevision(nullptr, &held) == ERROR_SUCCESS &&
                         static_cast<int64_t>(held) >= batch.revision) {
    applied_ = batch.revision;
    return Step::kDone;
  }
  tool::RegistryTransaction local;
  if (const LONG status = local.begin(); status != ERROR_SUCCESS) {
    return hiveFailed("cannot begin a transaction", status);
  }
  if (uint64_t held = 0; hiveFleetRevision(local.handle(), &held) == ERROR_SUCCESS &&
                         static_cast<int64_t>(held) >= batch.revision) {
    applied_ = batch.revision;
    return Step::kDone;
  }
  for (const auto& [event, place] : ours) {
    const size_t rank = rankOf(scopeText(place.scope));
    const Step step = event->removed
                          ? applyRemoval(local.handle(), place, rank, event->kv.modRevision, needs)
                          : applyPut(local.handle(), event->kv, rank, true);
    if (step != Step::kDone) return step;  // rolled back
  }
  LONG status = hiveFleetSetRevision(local.handle(), static_cast<uint64_t>(batch.revision));
  if (status != ERROR_SUCCESS) return hiveFailed("cannot record the revision", status);
  if ((status = local.commit()) != ERROR_SUCCESS) return hiveFailed("cannot commit", status);
  if (options_.verbose) {
    say("applied revisions %lld to %lld from %s: %zu changes", static_cast<long long>(applied_ + 1),
        static_cast<long long>(batch.revision), etcd_.currentEndpoint().c_str(), ours.size());
  }
  applied_ = batch.revision;
  recorded_ = Clock::now();
  if (!ours.empty()) lastApplyTime_ = static_cast<int64_t>(std::time(nullptr));
  return Step::kDone;
}

int Agent::run() {
  {
    // Only the hive's owner can keep it: anyone else is told so at once.
    // So is an owner whose hive is damaged, which waiting does not mend:
    // the agent would otherwise try again for good, and --once never end.
    tool::RegistryTransaction probe;
    const LONG status = probe.begin();
    if (status == ERROR_ACCESS_DENIED || status == ERROR_WRITE_PROTECT || status == ERROR_BADDB ||
        status == ERROR_REGISTRY_CORRUPT) {
      say("%s", tool::outcomeOf(status, "cannot change the hive", true).reason.c_str());
      return tool::kRefused;
    }
  }
  uint64_t stored = 0;
  if (const LONG status = hiveFleetRevision(nullptr, &stored); status == ERROR_BADDB) {
    // Not a revision the agent wrote: what the hive holds is synced whole.
    say("the hive's record of its fleet revision is damaged; syncing whole");
    storedIsForeign_ = true;
  } else if (status != ERROR_SUCCESS) {
    say("%s", tool::outcomeOf(status, "cannot read the hive", false).reason.c_str());
    return tool::kRefused;
  }
  applied_ = static_cast<int64_t>(stored);
  if (char source[4096]; hiveFleetSource(nullptr, source, sizeof source) == ERROR_SUCCESS) {
    storedSource_ = source;
  }
  if (options_.report) {
    reporter_ = std::make_unique<AgentReporter>(etcdOptions_, options_.prefix,
                                                options_.host, options_.leaseTtl, options_.log);
    report(true);
  }
  bool resync = applied_ == 0;
  {
    std::string endpoints;
    for (const std::string& endpoint : etcdOptions_.endpoints) {
      endpoints += (endpoints.empty() ? "" : ",") + endpoint;
    }
    if (resync) {
      say("started for host %s, prefix %s, endpoints %s; the hive holds no revision of the "
          "fleet's: syncing whole",
          options_.host.c_str(), options_.prefix.c_str(), endpoints.c_str());
    } else {
      say("started for host %s, prefix %s, endpoints %s; the hive holds revision %lld: watching "
          "from the next, once etcd confirms it",
          options_.host.c_str(), options_.prefix.c_str(), endpoints.c_str(),
          static_cast<long long>(applied_));
    }
  }
  while (!finished()) {
    Step step = Step::kDone;
    if (!resync && !checkedAgainstEtcd_) step = checkAgainstEtcd(&resync);
    if (step == Step::kDone && resync) {
      step = fullSync();
      if (step == Step::kDone) {
        resync = false;
        if (options_.applied) options_.applied(applied_);
      }
    } else if (step == Step::kDone && !groupsKnown_) {
      step = readGroups(applied_);
    }
    if (step == Step::kDone && !resync && !finished()) {
      // In step with etcd: a whole sync made, or the hive's revision found
      // good and the groups read.
      tellReady();
      // An agent that stops at a revision learns when it has caught up,
      // even when nothing of its own changed up to there; one that must
      // show it is alive asks now and then while nothing comes.
      std::chrono::milliseconds askProgress = options_.aliveEvery;
      if (options_.until > 0) {
        askProgress = askProgress.count() > 0
                          ? std::min(askProgress, std::chrono::milliseconds(500))
                          : std::chrono::milliseconds(500);
      }
      // The watch covers the member records and the settings, never the
      // agents' own status.
      const EtcdStatus watched = etcd_.watchRange(
          membersPrefix(options_.prefix), prefixEnd(valuesPrefix(options_.prefix)), applied_ + 1,
          [&](const WatchBatch& batch) {
            etcdUp_ = true;
            step = applyBatch(batch);
            if (step == Step::kDone) {
              pause_ = kFirstPause;
              // A progress notice: every revision up to it was sent.
              if (batch.events.empty()) confirmed_ = Clock::now();
              if (options_.applied) options_.applied(applied_);
              report(false);
            }
            beat();
            return step == Step::kDone && !finished();
          },
          nullptr, askProgress, options_.stop);
      if (watched.code == EtcdStatus::Code::kCompacted) {
        say("%s; syncing whole", watched.message.c_str());
        step = Step::kResync;
      } else if (!watched.ok()) {
        say("%s", watched.message.c_str());
        step = Step::kEtcdFailed;
      }
    }
    etcdUp_ = step != Step::kEtcdFailed;
    beat();
    switch (step) {
      case Step::kDone:
        pause_ = kFirstPause;
        report(false);
        break;
      case Step::kResync:
      case Step::kUnread: resync = true; break;
      case Step::kEtcdFailed:
      case Step::kHiveFailed: pause(); break;
    }
  }
  report(true);
  reporter_.reset();  // the last report written
  say("stopped; the hive holds revision %lld", static_cast<long long>(applied_));
  return tool::kDone;
}

}  // namespace

int runAgent(const AgentOptions& options) { return Agent(options).run(); }

}  // namespace morvix::fleet
