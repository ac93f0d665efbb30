#include "change_writer.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

namespace morvix::fleet {
namespace {

using Code = EtcdStatus::Code;

// Plans overtaken by other writes are made again this often before the
// write gives up; lost answers are asked about this often.
constexpr int kPlansAtMost = 5;
constexpr int kUnknownAtMost = 3;
constexpr auto kPauseAfterUnknown = std::chrono::seconds(1);

uint32_t randomBits() {
  uint32_t bits = 0;
  if (getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    bits = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return bits;
}

// What the scope's newest change set is now, for a write that expected
// another: a refusal, or kOk when it is the one expected.
EtcdStatus checkExpected(EtcdClient& etcd, std::string_view prefix, const WriteRequest& request,
                         int64_t revision) {
  if (request.expect.empty()) return {};
  KeyValue latest;
  bool found = false;
  if (EtcdStatus read = etcd.read(latestKey(prefix, request.scope), latest, &found, revision);
      !read.ok()) {
    return read;
  }
  const std::string now = found ? latest.value : "none";
  if (now == request.expect) return {};
  std::string newest = now;
  KeyValue record;
  ChangeSet set;
  std::string error;
  if (found && etcd.read(changeKey(prefix, now), record, &found, revision).ok() && found &&
      decodeChangeSet(record.value, set, error)) {
    newest = shownChangeSet(set);
  }
  return {Code::kRefused, scopeText(request.scope) + " changed since change set " + request.expect +
                              ": its newest is " + newest +
                              "; nothing was changed. Look at it (morvix-fleet diff " + now +
                              "), then write again with --expect " + now};
}

// A seam for tests: with MORVIX_FLEET_TEST_STOP_AFTER_PLAN set, the first
// plan of this process is followed by a stop (SIGSTOP), so that a test can
// write between the plan and the transaction, then let it go on (SIGCONT).
void pauseAfterPlanForTests() {
  static bool stopped = false;
  if (stopped || std::getenv("MORVIX_FLEET_TEST_STOP_AFTER_PLAN") == nullptr) return;
  stopped = true;
  std::raise(SIGSTOP);
}

}  // namespace

EtcdStatus writeChangeSet(EtcdClient& etcd, std::string_view prefix, const WriteRequest& request,
                          const Identity& who, const Planner& plan, WriteOutcome& outcome) {
  outcome = {};
  // What the record and every history key say of the change set; the
  // record adds the changes, a history key the names of its values.
  ChangeSet header;
  header.time = static_cast<int64_t>(std::time(nullptr));
  header.id = request.id.empty() ? newChangeSetId(header.time, randomBits()) : request.id;
  header.who = who.name;
  header.authenticated = who.authenticated;
  header.scope = request.scope;
  header.command = request.command;
  header.comment = request.comment;
  header.origin = request.origin;
  const std::string recordKey = changeKey(prefix, header.id);
  int plans = 0;
  int unknown = 0;
  EtcdStatus lastUnknown;
  for (;;) {
    int64_t revision = 0;
    KeyValue earlier;
    bool made = false;
    // The plan is made at the revision of this answer.
    if (EtcdStatus read = etcd.read(recordKey, earlier, &made, 0, &revision); !read.ok()) {
      return unknown > 0 ? lastUnknown : read;
    }
    if (made) {
      // An attempt landed: this write is done, once.
      ChangeSet recorded;
      std::string error;
      if (!decodeChangeSet(earlier.value, recorded, error) || recorded.command != header.command ||
          !(recorded.scope == header.scope)) {
        return {Code::kRefused, "change set " + header.id + " is another change (" +
                                    (recorded.command.empty() ? error : recorded.command) +
                                    "); nothing was changed"};
      }
      outcome = {header.id, earlier.modRevision, true, recorded.changes.size()};
      return {};
    }
    if (EtcdStatus expected = checkExpected(etcd, prefix, request, revision); !expected.ok()) {
      return expected;
    }
    WritePlan planned;
    if (EtcdStatus status = plan(etcd, revision, planned); !status.ok()) return status;
    if (planned.changes.empty()) return {};
    pauseAfterPlanForTests();

    std::vector<EtcdCondition> conditions;
    conditions.push_back({EtcdCondition::Kind::kAbsent, recordKey, 0, ""});
    if (request.expect == "none") {
      conditions.push_back({EtcdCondition::Kind::kAbsent, latestKey(prefix, header.scope), 0, ""});
    } else if (!request.expect.empty()) {
      conditions.push_back(
          {EtcdCondition::Kind::kValueIs, latestKey(prefix, header.scope), 0, request.expect});
    }
    for (const std::string& range : planned.unchangedRanges) {
      conditions.push_back({EtcdCondition::Kind::kUnchangedSince, range, revision, ""});
    }
    for (const auto& [key, modified] : planned.read) {
      conditions.push_back(modified == 0
                               ? EtcdCondition{EtcdCondition::Kind::kAbsent, key, 0, ""}
                               : EtcdCondition{EtcdCondition::Kind::kModifiedAt, key, modified, ""});
    }
    // Each key whose values it changes in a scope: one history key. Each
    // scope it changes: its newest change set is this one.
    std::map<std::string, std::vector<std::string>> touched;
    std::vector<Scope> scopes{header.scope};
    std::vector<EtcdChange> changes;
    for (const KeyChange& change : planned.changes) {
      if (planned.read.count(change.key) == 0) {
        return {Code::kRefused, "internal error: the plan changes " + change.key +
                                    ", which it did not read; nothing was changed"};
      }
      if (change.after.has_value()) {
        changes.push_back({EtcdChange::Kind::kPut, change.key, *change.after});
      } else {
        changes.push_back({EtcdChange::Kind::kDelete, change.key, ""});
      }
      SettingPlace place;
      if (!placeOfKey(prefix, change.key, place)) continue;
      touched[historyKey(prefix, place.fullKeyPath, place.scope, header.id)].push_back(
          historyValueName(place.name));
      if (std::find(scopes.begin(), scopes.end(), place.scope) == scopes.end()) {
        scopes.push_back(place.scope);
      }
    }
    ChangeSet entry = header;
    for (const auto& [key, names] : touched) {
      entry.values = names;
      changes.push_back({EtcdChange::Kind::kPut, key, encodeChangeSet(entry, false)});
    }
    ChangeSet record = header;
    record.changes = std::move(planned.changes);
    changes.push_back({EtcdChange::Kind::kPut, recordKey, encodeChangeSet(record, true)});
    for (const Scope& scope : scopes) {
      changes.push_back({EtcdChange::Kind::kPut, latestKey(prefix, scope), header.id});
    }
    changes.push_back({EtcdChange::Kind::kPut, madeKey(prefix, header.id), ""});

    int64_t written = 0;
    const EtcdStatus status = etcd.apply(changes, &written, conditions);
    if (status.ok()) {
      outcome = {header.id, written, false, record.changes.size()};
      return {};
    }
    if (status.code == Code::kUnknown) {
      // Asked again under the same id: the first attempt, if it lands,
      // makes the next one find it.
      lastUnknown = status;
      lastUnknown.message += "; it is change set " + header.id +
                             ": give the same command with --id " + header.id +
                             " to make sure it is made, and made once";
      if (++unknown == kUnknownAtMost) return lastUnknown;
      std::this_thread::sleep_for(kPauseAfterUnknown);
      continue;
    }
    if (status.code == Code::kTooManyOperations) {
      return {Code::kRefused,
              "the change set makes " + std::to_string(record.changes.size()) +
                  " changes, more than etcd takes in one transaction (its --max-txn-ops, 128 "
                  "unless raised; a change set takes an operation for each value it changes, "
                  "one for each key whose values it changes, and three more, and a condition "
                  "for each value it reads); nothing was changed: raise the limit, or change "
                  "less at once"};
    }
    if (status.code == Code::kTooLarge) {
      return {Code::kRefused,
              "the change set, with its record and history, is larger than etcd takes in one "
              "request (its --max-request-bytes, 1.5 MiB unless raised); nothing was changed"};
    }
    if (status.code != Code::kConflict) return status;
    if (++plans == kPlansAtMost) {
      return {Code::kRefused, "the values changed under this write " + std::to_string(plans) +
                                  " times; nothing was changed"};
    }
  }
}

}  // namespace morvix::fleet
