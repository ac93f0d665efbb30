/*
 * Selects old change sets in etcd and deletes them, and parses the UTC dates a prune request can
 * name. pruneChangeSets reads every change set record and the latest/ keys at one revision, groups
 * the records by scope and orders each scope newest first by etcd modification revision. It spares
 * each scope's first record and any id a latest key names, and removes the rest that pass both
 * bounds of the request. It then reads the history keys at that same revision and deletes each
 * chosen set's history keys before its made and changes keys, in batches applied one transaction
 * at a time.
 */
#include "fleet_prune.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

#include "change_set.h"
#include "fleet_layout.h"

namespace morvix::fleet {

// Accepts a bare date, or a date followed by exactly ten characters "THH:MM:SSZ"; any other
// trailing text gives -1.
int64_t parseUtcDate(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char end = 0;
  int consumed = 0;
  // %n stores how many characters the date took, so the test below can tell whether a time part
  // follows.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &consumed) != 3) return -1;
  if (static_cast<size_t>(consumed) != text.size()) {
    // %c reads the character after the seconds so it can be required to be 'Z'. The length test
    // rejects anything after it and any field shorter than two digits.
    if (std::sscanf(text.c_str() + consumed, "T%2d:%2d:%2d%c", &hour, &minute, &second, &end) !=
            4 ||
        end != 'Z' || text.size() != static_cast<size_t>(consumed) + 10) {
      return -1;
    }
  }
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return -1;
  }
  std::tm when{};
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = second;
  const time_t seconds = timegm(&when);
  // A day the month does not have comes back as another date.
  std::tm back{};
  gmtime_r(&seconds, &back);
  if (back.tm_mday != day || back.tm_mon != month - 1) return -1;
  return static_cast<int64_t>(seconds);
}

EtcdStatus pruneChangeSets(EtcdClient& etcd, const std::string& prefix,
                           const PruneRequest& request, PruneOutcome& outcome) {
  // Reset so the counts start at zero and unreadable lists only this run's keys.
  outcome = {};
  // Everything at one revision: the records (for their scope), the scopes'
  // newest, and the history keys (keys alone).
  int64_t revision = 0;
  struct Record {
    std::string id;
    std::string scope;
    int64_t time = 0;      // when it was made, as its id says (to the second)
    int64_t revision = 0;  // the revision that made it, which orders those of one second
  };
  std::vector<Record> records;
  // Passing 0 reads the current state, and the revision read at is stored in `revision`; the later
  // reads pass it so all views agree.
  EtcdStatus status = etcd.readPages(
      changesPrefix(prefix), 0,
      [&](const std::vector<KeyValue>& page) {
        for (const KeyValue& kv : page) {
          ChangeSet set;
          std::string error;
          const std::string id = kv.key.substr(changesPrefix(prefix).size());
          // A record that does not decode, whose id differs from its key, or whose id yields no
          // time is listed and left in place, never pruned.
          if (!decodeChangeSet(kv.value, set, error) || set.id != id ||
              timeOfChangeSetId(id) < 0) {
            outcome.unreadable.push_back(kv.key + (error.empty() ? "" : ": " + error));
            continue;
          }
          records.push_back({id, scopeText(set.scope), timeOfChangeSetId(id), kv.modRevision});
        }
        return true;
      },
      &revision);
  if (!status.ok()) return status;
  // The scopes' newest, as latest/SCOPE names them (its value is the id).
  const std::string latestOfAll = latestKey(prefix, Scope{});
  // Dropping the empty scope's text from its latest key leaves the prefix shared by every
  // latest/SCOPE key.
  const std::string latestPrefix =
      latestOfAll.substr(0, latestOfAll.size() - scopeText(Scope{}).size());
  std::set<std::string> newest;
  std::vector<KeyValue> latest;
  // When the first read reported no revision, the latest keys are not read and only rank 0
  // protects a scope.
  if (revision > 0) {
    if (status = etcd.readPrefix(latestPrefix, revision, latest, nullptr); !status.ok()) {
      return status;
    }
  }
  for (const KeyValue& kv : latest) newest.insert(kv.value);
  // Which go: by scope, newest first; never a scope's newest.
  std::map<std::string, std::vector<const Record*>> byScope;
  for (const Record& record : records) byScope[record.scope].push_back(&record);
  std::set<std::string> going;
  for (auto& [scope, sets] : byScope) {
    // Times from ids only reach the second, so the modification revision decides the order and
    // rank 0 is the scope's last write.
    std::sort(sets.begin(), sets.end(),
              [](const Record* a, const Record* b) { return a->revision > b->revision; });
    for (size_t rank = 0; rank < sets.size(); ++rank) {
      const Record& record = *sets[rank];
      if (rank == 0 || newest.count(record.id) > 0) continue;
      // With keep = 3, ranks 0 to 2 stay and rank 3 onward may go. A set goes only when both
      // bounds allow it.
      if (request.keep >= 0 && rank < static_cast<size_t>(request.keep)) continue;
      if (request.before >= 0 && record.time >= request.before) continue;
      going.insert(record.id);
    }
  }
  // Nothing is chosen: success, with no history read and no write.
  if (going.empty()) return {};
  // The history keys that name them.
  std::map<std::string, std::vector<std::string>> history;
  status = etcd.readPages(
      historyPrefix(prefix), revision,
      [&](const std::vector<KeyValue>& page) {
        for (const KeyValue& kv : page) {
          Scope scope;
          std::string id;
          if (historyEntryOf(prefix, kv.key, scope, id) && going.count(id) > 0) {
            history[id].push_back(kv.key);
          }
        }
        return true;
      },
      nullptr);
  if (!status.ok()) return status;
  // Bounded transactions: a change set's history keys, then its record.
  std::vector<EtcdChange> batch;
  // On a failed apply the error is returned and the batch kept. Batches already applied stay
  // deleted.
  auto flush = [&]() -> EtcdStatus {
    if (batch.empty()) return {};
    int64_t done = 0;
    const EtcdStatus applied = etcd.apply(batch, &done);
    if (!applied.ok()) return applied;
    outcome.keysRemoved += batch.size();
    ++outcome.transactions;
    batch.clear();
    return {};
  };
  // At least 2, so a set's made and changes keys fit in one batch; operationsPerTransaction 0
  // gives 2.
  const size_t most = std::max<size_t>(request.operationsPerTransaction, 2);
  for (const std::string& id : going) {
    for (const std::string& key : history[id]) {
      batch.push_back({EtcdChange::Kind::kDelete, key, "", 0});
      if (batch.size() >= most) {
        if (status = flush(); !status.ok()) return status;
      }
    }
    // With most 100 and 99 queued, 101 > 100 flushes first, so the two record keys are never split
    // and follow their history keys.
    if (batch.size() + 2 > most) {
      if (status = flush(); !status.ok()) return status;
    }
    batch.push_back({EtcdChange::Kind::kDelete, madeKey(prefix, id), "", 0});
    batch.push_back({EtcdChange::Kind::kDelete, changeKey(prefix, id), "", 0});
    // Counted when queued, not when its batch is applied.
    ++outcome.removed;
  }
  return flush();
}

}  // namespace morvix::fleet
