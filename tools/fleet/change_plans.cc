#include "change_plans.h"

#include <set>

#include "fleet_import.h"
#include "key_paths.h"
#include "printable_text.h"
#include "reg_export.h"
#include "registry_reason.h"

namespace morvix::fleet {
namespace {

using Code = EtcdStatus::Code;

// Beyond this many keys, their scopes are read whole rather than key by key.
constexpr size_t kKeysReadOneByOne = 32;

using Current = std::map<std::string, std::string>;

// What the keys held at the revision.
EtcdStatus readCurrent(EtcdClient& etcd, std::string_view prefix, int64_t revision,
                       const std::vector<std::string>& keys, Current& current) {
  std::set<std::string> ranges;
  for (const std::string& key : keys) {
    SettingPlace place;
    if (keys.size() > kKeysReadOneByOne && placeOfKey(prefix, key, place)) {
      ranges.insert(scopePrefix(prefix, place.scope));
      continue;
    }
    KeyValue kv;
    bool found = false;
    if (EtcdStatus read = etcd.read(key, kv, &found, revision); !read.ok()) return read;
    if (found) current[key] = kv.value;
  }
  for (const std::string& range : ranges) {
    EtcdStatus read = etcd.readPages(
        range, revision,
        [&](const std::vector<KeyValue>& page) {
          for (const KeyValue& kv : page) current[kv.key] = kv.value;
          return true;
        },
        nullptr);
    if (!read.ok()) return read;
  }
  return {};
}

std::optional<std::string> heldBy(const Current& current, const std::string& key) {
  const auto it = current.find(key);
  if (it == current.end()) return std::nullopt;
  return it->second;
}

void planFrom(const Current& current,
              const std::map<std::string, std::optional<std::string>>& wanted, WritePlan& plan) {
  for (const auto& [key, after] : wanted) {
    std::optional<std::string> before = heldBy(current, key);
    if (before != after) plan.changes.push_back({key, std::move(before), after});
  }
}

// "Width in App (group/canary)", from whichever of its texts there is.
std::string valueShown(std::string_view prefix, const KeyChange& change) {
  SettingPlace place;
  RegistryValue value;
  std::string error;
  for (const auto* text : {&change.after, &change.before}) {
    if (text->has_value() && decodeSetting(prefix, change.key, **text, place, value, error)) {
      return shownPlace(place);
    }
  }
  return change.key;
}

}  // namespace

EtcdStatus planKeys(EtcdClient& etcd, std::string_view prefix, int64_t revision,
                    const std::map<std::string, std::optional<std::string>>& wanted,
                    WritePlan& plan) {
  std::vector<std::string> keys;
  for (const auto& [key, after] : wanted) keys.push_back(key);
  Current current;
  if (EtcdStatus read = readCurrent(etcd, prefix, revision, keys, current); !read.ok()) {
    return read;
  }
  planFrom(current, wanted, plan);
  return {};
}

EtcdStatus planRemovedRanges(EtcdClient& etcd, int64_t revision,
                             const std::vector<std::string>& ranges, WritePlan& plan) {
  for (const std::string& range : ranges) {
    std::vector<KeyValue> read;
    if (EtcdStatus status = etcd.readPrefix(range, revision, read, nullptr); !status.ok()) {
      return status;
    }
    for (KeyValue& kv : read) plan.changes.push_back({kv.key, std::move(kv.value), std::nullopt});
    plan.unchangedRanges.push_back(range);
  }
  return {};
}

EtcdStatus planImport(EtcdClient& etcd, std::string_view prefix, const Scope& scope,
                      const std::vector<tool::RegChange>& file, int64_t revision, WritePlan& plan) {
  Current current;
  std::vector<std::string> existing;
  EtcdStatus read = etcd.readPages(
      scopePrefix(prefix, scope), revision,
      [&](const std::vector<KeyValue>& page) {
        for (const KeyValue& kv : page) {
          current[kv.key] = kv.value;
          existing.push_back(kv.key);
        }
        return true;
      },
      nullptr);
  if (!read.ok()) return read;
  const FleetImport imported = planFleetImport(prefix, scope, file, existing);
  std::map<std::string, std::optional<std::string>> wanted;
  for (const EtcdChange& change : imported.changes) {
    wanted[change.key] = change.kind == EtcdChange::Kind::kPut
                             ? std::optional<std::string>(change.value)
                             : std::nullopt;
  }
  planFrom(current, wanted, plan);
  plan.unchangedRanges = imported.emptiedPrefixes;
  return {};
}

EtcdStatus readChangeSet(EtcdClient& etcd, std::string_view prefix, const std::string& id,
                         int64_t revision, ChangeSet& set, int64_t* madeAt) {
  KeyValue kv;
  bool found = false;
  if (EtcdStatus read = etcd.read(changeKey(prefix, id), kv, &found, revision); !read.ok()) {
    return read;
  }
  if (!found) return {Code::kRefused, "there is no change set " + id};
  std::string error;
  if (!decodeChangeSet(kv.value, set, error)) {
    return {Code::kRefused, kv.key + " is not a change set: " + error};
  }
  if (madeAt != nullptr) *madeAt = kv.modRevision;
  return {};
}

EtcdStatus planRollback(EtcdClient& etcd, std::string_view prefix, const std::string& id,
                        bool force, int64_t revision, WritePlan& plan) {
  ChangeSet set;
  int64_t madeAt = 0;
  if (EtcdStatus read = readChangeSet(etcd, prefix, id, revision, set, &madeAt); !read.ok()) {
    return read;
  }
  std::vector<std::string> keys;
  std::map<std::string, std::optional<std::string>> wanted;
  // Its changes of settings by their history keys (without the id), then
  // by value.
  std::map<std::string, std::map<std::string, const KeyChange*>> byHistory;
  for (const KeyChange& change : set.changes) {
    keys.push_back(change.key);
    wanted[change.key] = change.before;
    if (SettingPlace place; placeOfKey(prefix, change.key, place)) {
      byHistory[historyKey(prefix, place.fullKeyPath, place.scope, "")]
               [historyValueName(place.name)] = &change;
    }
  }
  Current current;
  if (EtcdStatus read = readCurrent(etcd, prefix, revision, keys, current); !read.ok()) {
    return read;
  }
  if (!force) {
    // A change set that came after and touched one of its values, the
    // newest first; else a value that differs from what the change set
    // left, changed by a write that made no change set.
    std::vector<KeyValue> later;
    if (EtcdStatus read = etcd.readSince(historyPrefix(prefix), madeAt, later, false); !read.ok()) {
      return read;
    }
    int64_t newestRevision = 0;
    const KeyChange* newest = nullptr;
    std::string newestId;
    std::set<const KeyChange*> touched;
    for (const KeyValue& kv : later) {
      if (kv.modRevision > revision) continue;
      const size_t idStart = kv.key.rfind('/');
      const auto key = byHistory.find(kv.key.substr(0, idStart + 1));
      const std::string other = kv.key.substr(idStart + 1);
      ChangeSet summary;
      std::string error;
      if (key == byHistory.end() || other == id || !decodeChangeSet(kv.value, summary, error)) {
        continue;
      }
      for (const std::string& name : summary.values) {
        const auto value = key->second.find(name);
        if (value == key->second.end()) continue;
        touched.insert(value->second);
        if (kv.modRevision > newestRevision) {
          newestRevision = kv.modRevision;
          newest = value->second;
          newestId = other;
        }
      }
    }
    if (newest != nullptr) {
      ChangeSet after;
      std::string by = newestId;
      if (readChangeSet(etcd, prefix, newestId, revision, after, nullptr).ok()) {
        by = shownChangeSet(after);
      }
      return {Code::kRefused, "later change sets touched " + std::to_string(touched.size()) +
                                  " of its values; the newest, " + by + ", changed " +
                                  valueShown(prefix, *newest) +
                                  "; nothing was changed: roll that back first, or give --force "
                                  "to put back what " +
                                  id + " found anyway"};
    }
    for (const KeyChange& change : set.changes) {
      if (heldBy(current, change.key) != change.after) {
        return {Code::kRefused, valueShown(prefix, change) + " was changed since " + id +
                                    " by a write that made no change set; nothing was changed: "
                                    "give --force to put back what " +
                                    id + " found anyway"};
      }
    }
  }
  planFrom(current, wanted, plan);
  return {};
}

EtcdStatus planPromotion(EtcdClient& etcd, std::string_view prefix, const std::string& id,
                         const Scope& to, int64_t revision, WritePlan& plan) {
  ChangeSet set;
  if (EtcdStatus read = readChangeSet(etcd, prefix, id, revision, set, nullptr); !read.ok()) {
    return read;
  }
  if (set.scope == to) return {Code::kRefused, id + " was made in " + scopeText(to) + " already"};
  std::map<std::string, std::optional<std::string>> wanted;
  for (const KeyChange& change : set.changes) {
    SettingPlace place;
    if (!placeOfKey(prefix, change.key, place) || !(place.scope == set.scope)) {
      return {Code::kRefused, id + " changed " + change.key +
                                  ", which is not a setting of its scope; only settings are "
                                  "promoted, and nothing was changed"};
    }
    place.scope = to;
    wanted[settingKey(prefix, place)] = change.after;
  }
  return planKeys(etcd, prefix, revision, wanted, plan);
}

std::string changeSetDiff(std::string_view prefix, const ChangeSet& set) {
  std::string text = "; change set " + set.id + " in " + scopeText(set.scope) + ", by " + set.who +
                     (set.authenticated ? "" : " (unauthenticated)") + " at " +
                     shownTime(set.time) + "\n";
  text += "; " + tool::printableText(set.command) + "\n";
  if (!set.origin.empty()) text += "; made from " + set.origin + "\n";
  if (!set.comment.empty()) text += "; comment: " + tool::printableText(set.comment) + "\n";
  std::string lastKey;
  const std::string members = membersPrefix(prefix);
  for (const KeyChange& change : set.changes) {
    if (change.key.compare(0, members.size(), members) == 0) {
      auto groups = [](const std::optional<std::string>& record) {
        if (!record.has_value()) return std::string("(no record)");
        std::string shown;
        for (const char c : *record) shown += c == '\n' ? ' ' : c;
        while (!shown.empty() && shown.back() == ' ') shown.pop_back();
        return shown.empty() ? std::string("(no group)") : shown;
      };
      text += "; groups of " + change.key.substr(members.size()) + ": " + groups(change.before) +
              " -> " + groups(change.after) + "\n";
      lastKey.clear();
      continue;
    }
    SettingPlace place;
    RegistryValue before;
    RegistryValue after;
    std::string error;
    const bool hasBefore = change.before.has_value() &&
                           decodeSetting(prefix, change.key, *change.before, place, before, error);
    const bool hasAfter = change.after.has_value() &&
                          decodeSetting(prefix, change.key, *change.after, place, after, error);
    if ((change.before.has_value() && !hasBefore) || (change.after.has_value() && !hasAfter)) {
      text += "; " + change.key + ": not a setting\n";
      lastKey.clear();
      continue;
    }
    const std::string fileKey = tool::fileKeyOf(place.fullKeyPath);
    if (fileKey != lastKey) text += "[" + fileKey + "]\n";
    lastKey = fileKey;
    if (hasBefore) text += "-" + tool::regedit4ValueLine(before) + "\n";
    if (hasAfter) text += "+" + tool::regedit4ValueLine(after) + "\n";
  }
  return text;
}

}  // namespace morvix::fleet
