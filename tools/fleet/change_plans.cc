/*
 * Plans fleet writes against etcd: each kind of command reads the keys it involves at one
 * revision, records in plan.read the revision that last changed each key (0 when it was absent),
 * and puts in plan.changes only the keys whose value would differ. The shared helpers readKeys and
 * planFrom give every plan that shape. Rollback and promotion first load a stored change set
 * through readChangeSet and then decide per value what to put back or move. When a rollback is
 * refused, the message names who last wrote the first conflicting value. changeSetDiff renders a
 * stored change set as commented, regedit4-style text.
 */
#include "change_plans.h"

#include <algorithm>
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

// A key as the plan read it: its value, and the revision that last changed it.
struct Held {
  std::string value;
  // The modRevision of the key as read, kept so that plan.read can carry it.
  int64_t modified = 0;
};
using Current = std::map<std::string, Held>;

// What the keys held at the revision, each recorded as read by the plan
// (with the revision that last changed it, or 0 when it was not there).
EtcdStatus readKeys(EtcdClient& etcd, std::string_view prefix, int64_t revision,
                    const std::vector<std::string>& keys, Current& current, WritePlan& plan) {
  // Scope prefixes to read whole, gathered only when there are more than kKeysReadOneByOne keys:
  // 40 keys spread over two scopes become two paged range reads instead of 40 single reads.
  std::set<std::string> ranges;
  for (const std::string& key : keys) {
    SettingPlace place;
    // A key that placeOfKey cannot place is still read on its own, even in a large batch.
    if (keys.size() > kKeysReadOneByOne && placeOfKey(prefix, key, place)) {
      ranges.insert(scopePrefix(prefix, place.scope));
      continue;
    }
    KeyValue kv;
    bool found = false;
    if (EtcdStatus read = etcd.read(key, kv, &found, revision); !read.ok()) return read;
    if (found) current[key] = {kv.value, kv.modRevision};
  }
  const std::set<std::string> wanted(keys.begin(), keys.end());
  for (const std::string& range : ranges) {
    EtcdStatus read = etcd.readPages(
        range, revision,
        [&](const std::vector<KeyValue>& page) {
          for (const KeyValue& kv : page) {
            // A range read returns the whole scope; only the keys asked for enter current, so
            // nothing else in the scope reaches the plan or plan.read.
            if (wanted.count(kv.key) != 0) current[kv.key] = {kv.value, kv.modRevision};
          }
          return true;
        },
        nullptr);
    if (!read.ok()) return read;
  }
  // Every requested key gets an entry, whether it was read singly or through a range, and 0 stands
  // for a key absent at the revision.
  for (const std::string& key : keys) {
    const auto held = current.find(key);
    plan.read[key] = held == current.end() ? 0 : held->second.modified;
  }
  return {};
}

std::optional<std::string> heldBy(const Current& current, const std::string& key) {
  const auto it = current.find(key);
  if (it == current.end()) return std::nullopt;
  return it->second.value;
}

void planFrom(const Current& current,
              const std::map<std::string, std::optional<std::string>>& wanted, WritePlan& plan) {
  for (const auto& [key, after] : wanted) {
    std::optional<std::string> before = heldBy(current, key);
    // Comparison of optionals: removing a key that was never there (nullopt against nullopt) adds
    // nothing, and neither does putting a value equal to the one already held.
    if (before != after) plan.changes.push_back({key, std::move(before), after});
  }
}

// "Width in App (group/canary)", from whichever of its texts there is, or
// "the groups of HOST".
std::string valueShown(std::string_view prefix, const KeyChange& change) {
  const std::string members = membersPrefix(prefix);
  // A membership key names a host right after the members prefix, so it is shown by that host
  // rather than decoded as a setting.
  if (change.key.compare(0, members.size(), members) == 0) {
    return "the groups of " + tool::printableText(change.key.substr(members.size()));
  }
  SettingPlace place;
  RegistryValue value;
  std::string error;
  // The new text is tried first, then the old one, because a removal has no new text and an
  // addition no old one; a key that neither decodes falls back to its printable form.
  for (const auto* text : {&change.after, &change.before}) {
    if (text->has_value() && decodeSetting(prefix, change.key, **text, place, value, error)) {
      return shownPlace(place);
    }
  }
  return tool::printableText(change.key);
}

// Which write left `key` as it is now, after the change set made at
// `since`: "change set ID by WHO at TIME", or "a write that made no change
// set". A key that is there names the revision that put it, which a change
// set's made/ID key shares; one that is not is looked for in its value's
// history.
std::string lastWriter(EtcdClient& etcd, std::string_view prefix, const std::string& key,
                       const Current& current, const std::string& since, int64_t sinceRevision,
                       int64_t revision) {
  std::string by;
  const auto held = current.find(key);
  // A key still present: its modRevision is looked for among the made/ keys read from just before
  // that revision, and a made key with the same modRevision names the change set that wrote it.
  if (held != current.end()) {
    std::vector<KeyValue> made;
    if (etcd.readSince(madePrefix(prefix), held->second.modified - 1, made, true).ok()) {
      for (const KeyValue& kv : made) {
        if (kv.modRevision == held->second.modified) by = kv.key.substr(madePrefix(prefix).size());
      }
    }
  } else if (SettingPlace place; placeOfKey(prefix, key, place)) {
    std::vector<KeyValue> later;
    const std::string history = historyKey(prefix, place.fullKeyPath, place.scope, "");
    int64_t newest = 0;
    if (etcd.readSince(history, sinceRevision, later, false).ok()) {
      for (const KeyValue& kv : later) {
        ChangeSet summary;
        std::string error;
        const std::string id = kv.key.substr(history.size());
        // History entries that are newer than the plan's revision, older than the best found so
        // far, the change set being undone, undecodable, or not listing this value are passed
        // over, so the newest remaining entry wins.
        if (kv.modRevision > revision || kv.modRevision < newest || id == since ||
            !decodeChangeSet(kv.value, summary, error) ||
            std::find(summary.values.begin(), summary.values.end(),
                      historyValueName(place.name)) == summary.values.end()) {
          continue;
        }
        newest = kv.modRevision;
        by = id;
      }
    }
    // The newest change set that touched it must also be the one that
    // removed it.
    ChangeSet set;
    bool removed = false;
    if (!by.empty() && readChangeSet(etcd, prefix, by, revision, set, nullptr).ok()) {
      for (const KeyChange& change : set.changes) {
        removed = removed || (change.key == key && !change.after.has_value());
      }
    }
    // Without a confirmed removal the writer stays unknown and is reported as a write that made no
    // change set.
    if (!removed) by.clear();
  }
  if (by.empty()) return "a write that made no change set";
  ChangeSet set;
  // A change set that reads back is shown in full; otherwise only its ID is given.
  if (readChangeSet(etcd, prefix, by, revision, set, nullptr).ok()) {
    return "change set " + shownChangeSet(set);
  }
  return "change set " + by;
}

}  // namespace

EtcdStatus planKeys(EtcdClient& etcd, std::string_view prefix, int64_t revision,
                    const std::map<std::string, std::optional<std::string>>& wanted,
                    WritePlan& plan) {
  std::vector<std::string> keys;
  for (const auto& [key, after] : wanted) keys.push_back(key);
  Current current;
  if (EtcdStatus read = readKeys(etcd, prefix, revision, keys, current, plan); !read.ok()) {
    return read;
  }
  planFrom(current, wanted, plan);
  return {};
}

EtcdStatus planRemovedRanges(EtcdClient& etcd, int64_t revision,
                             const std::vector<std::string>& ranges, WritePlan& plan) {
  // Every key under each range at the revision is planned for removal, with its old value and its
  // revision recorded; the range itself is also listed in plan.unchangedRanges.
  for (const std::string& range : ranges) {
    std::vector<KeyValue> read;
    if (EtcdStatus status = etcd.readPrefix(range, revision, read, nullptr); !status.ok()) {
      return status;
    }
    for (KeyValue& kv : read) {
      plan.read[kv.key] = kv.modRevision;
      plan.changes.push_back({kv.key, std::move(kv.value), std::nullopt});
    }
    plan.unchangedRanges.push_back(range);
  }
  return {};
}

EtcdStatus planImport(EtcdClient& etcd, std::string_view prefix, const Scope& scope,
                      const std::vector<tool::RegChange>& file, int64_t revision, WritePlan& plan) {
  // What the file names, and the ranges its [-KEY] lines empty: those are
  // read, not the rest of the scope.
  const FleetImport named = planFleetImport(prefix, scope, file, {});
  Current current;
  std::vector<std::string> existing;
  // The set removes duplicates, so a range emptied by two [-KEY] lines is read once.
  for (const std::string& range : std::set<std::string>(named.emptiedPrefixes.begin(),
                                                        named.emptiedPrefixes.end())) {
    EtcdStatus read = etcd.readPages(
        range, revision,
        [&](const std::vector<KeyValue>& page) {
          for (const KeyValue& kv : page) {
            current[kv.key] = {kv.value, kv.modRevision};
            existing.push_back(kv.key);
          }
          return true;
        },
        nullptr);
    if (!read.ok()) return read;
  }
  // A plan of its own, so that only keys with a nonzero revision, the ones that exist, are added
  // to existing rather than every name the file gave.
  WritePlan namedRead;
  if (EtcdStatus read = readKeys(etcd, prefix, revision, named.named, current, namedRead);
      !read.ok()) {
    return read;
  }
  for (const auto& [key, modified] : namedRead.read) {
    if (modified != 0) existing.push_back(key);
  }
  const FleetImport imported = planFleetImport(prefix, scope, file, existing);
  std::map<std::string, std::optional<std::string>> wanted;
  for (const EtcdChange& change : imported.changes) {
    wanted[change.key] = change.kind == EtcdChange::Kind::kPut
                             ? std::optional<std::string>(change.value)
                             : std::nullopt;
  }
  // plan.read takes the second pass's named keys, looked up in current, which holds both the
  // emptied ranges and the named keys read one by one.
  for (const std::string& key : imported.named) {
    const auto held = current.find(key);
    plan.read[key] = held == current.end() ? 0 : held->second.modified;
  }
  planFrom(current, wanted, plan);
  // Replaces any earlier ranges with those of the second pass.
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
  // A missing change-set key is a refusal rather than a read failure; when asked for, madeAt
  // receives the revision the change set was stored at.
  if (!found) return {Code::kRefused, "there is no change set " + id};
  std::string error;
  if (!decodeChangeSet(kv.value, set, error)) {
    return {Code::kRefused, kv.key + " is not a change set: " + error};
  }
  if (madeAt != nullptr) *madeAt = kv.modRevision;
  return {};
}

EtcdStatus planRollback(EtcdClient& etcd, std::string_view prefix, const std::string& id,
                        LaterChanges later, int64_t revision, WritePlan& plan,
                        std::vector<std::string>* left) {
  ChangeSet set;
  int64_t madeAt = 0;
  if (EtcdStatus read = readChangeSet(etcd, prefix, id, revision, set, &madeAt); !read.ok()) {
    return read;
  }
  std::vector<std::string> keys;
  for (const KeyChange& change : set.changes) keys.push_back(change.key);
  Current current;
  if (EtcdStatus read = readKeys(etcd, prefix, revision, keys, current, plan); !read.ok()) {
    return read;
  }
  // A value that holds what the change set left is put back; one that holds
  // what it found is back already. Any other was changed since: someone's
  // later work, which only --force undoes.
  std::map<std::string, std::optional<std::string>> wanted;
  std::vector<const KeyChange*> changedSince;
  size_t toUndo = 0;
  for (const KeyChange& change : set.changes) {
    const std::optional<std::string> now = heldBy(current, change.key);
    // Example: a change set turned Width from 1 to 2. If Width is now 2, it is put back to 1 and
    // counted in toUndo. If it is now 1, it is already back: it stays in wanted, planFrom drops
    // it, and toUndo is unchanged. If it is now 3, it was changed since, unless kOverwrite puts
    // every value back to what the set found.
    if (now == change.after || now == change.before || later == LaterChanges::kOverwrite) {
      toUndo += now == change.before ? 0 : 1;
      wanted[change.key] = change.before;
    } else {
      changedSince.push_back(&change);
    }
  }
  // Under kRefuse, a single value changed since stops the whole rollback. The message names the
  // first such value and its last writer, and tells how many other values could still be put back.
  if (!changedSince.empty() && later == LaterChanges::kRefuse) {
    const KeyChange& first = *changedSince.front();
    const std::string by = lastWriter(etcd, prefix, first.key, current, id, madeAt, revision);
    std::string message =
        changedSince.size() == 1
            ? valueShown(prefix, first) + " was changed since " + id + ", by " + by
            : std::to_string(changedSince.size()) + " of the values " + id +
                  " changed were changed since; " + valueShown(prefix, first) + " by " + by;
    message += "; nothing was changed. ";
    const char* them = changedSince.size() == 1 ? "it" : "them";
    if (toUndo > 0) {
      message += "Give --keep-later to put back the " + std::to_string(toUndo) + " other " +
                 (toUndo == 1 ? "value" : "values") + " " + id + " changed and leave " +
                 (changedSince.size() == 1 ? "that one as it is" : "those as they are") +
                 ", or --force to put back what " + id + " found over " + them +
                 " too, undoing that later work";
    } else {
      message += "Nothing else of " + id + " is left to put back; --force would put back what " +
                 id + " found over " + them + ", undoing that later work";
    }
    return {Code::kRefused, message};
  }
  // Under the other modes the values changed since stay out of wanted; they are only reported, in
  // their shown form, through left.
  if (left != nullptr) {
    for (const KeyChange* change : changedSince) left->push_back(valueShown(prefix, *change));
  }
  planFrom(current, wanted, plan);
  return {};
}

EtcdStatus planPromotion(EtcdClient& etcd, std::string_view prefix, const std::string& id,
                         const Scope& to, bool keep, int64_t revision, WritePlan& plan,
                         std::vector<std::string>* left) {
  ChangeSet set;
  if (EtcdStatus read = readChangeSet(etcd, prefix, id, revision, set, nullptr); !read.ok()) {
    return read;
  }
  // Promoting a change set into the scope it was made in is refused.
  if (set.scope == to) return {Code::kRefused, id + " was made in " + scopeText(to) + " already"};
  std::map<std::string, std::optional<std::string>> wanted;
  std::vector<std::string> keys;
  for (const KeyChange& change : set.changes) {
    SettingPlace place;
    // Every change must be a setting of the change set's own scope; a membership record or a key
    // of another scope refuses the whole promotion before anything is read.
    if (!placeOfKey(prefix, change.key, place) || !(place.scope == set.scope)) {
      return {Code::kRefused, id + " changed " + tool::printableText(change.key) +
                                  ", which is not a setting of its scope; only settings are "
                                  "promoted, and nothing was changed"};
    }
    place.scope = to;
    const std::string target = settingKey(prefix, place);
    // The target scope gets what the set left, so a value the set removed is removed in the target
    // scope too.
    wanted[target] = change.after;
    keys.push_back(target);
    // Moved, not copied: the value it set leaves its scope, so that the
    // machines there follow the wider scope again.
    if (!keep && change.after.has_value()) keys.push_back(change.key);
  }
  Current current;
  if (EtcdStatus read = readKeys(etcd, prefix, revision, keys, current, plan); !read.ok()) {
    return read;
  }
  // A source value that still holds what the set left is removed. One changed since stays and is
  // reported through left. One already gone needs nothing.
  for (const KeyChange& change : set.changes) {
    if (keep || !change.after.has_value()) continue;
    const std::optional<std::string> now = heldBy(current, change.key);
    if (now == change.after) {
      wanted[change.key] = std::nullopt;
    } else if (now.has_value() && left != nullptr) {
      left->push_back(valueShown(prefix, change));  // changed since: someone's later work
    }
  }
  planFrom(current, wanted, plan);
  return {};
}

std::string changeSetDiff(std::string_view prefix, const ChangeSet& set) {
  std::string text = "; change set " + set.id + " in " + scopeText(set.scope) + ", by " + set.who +
                     (set.authenticated ? "" : " (unauthenticated)") + " at " +
                     shownTime(set.time) + "\n";
  text += "; " + tool::printableText(set.command) + "\n";
  if (!set.origin.empty()) text += "; made from " + set.origin + "\n";
  if (!set.comment.empty()) text += "; comment: " + tool::printableText(set.comment) + "\n";
  std::string lastKey;
  std::string lastScope = scopeText(set.scope);
  const std::string members = membersPrefix(prefix);
  for (const KeyChange& change : set.changes) {
    if (change.key.compare(0, members.size(), members) == 0) {
      // Shows a member record as its group names separated by spaces; "(no group)" for an empty
      // list and "(no record)" when the key was absent on that side.
      auto groups = [](const std::optional<std::string>& record) {
        if (!record.has_value()) return std::string("(no record)");
        std::vector<std::string> names;
        std::string error;
        if (!decodeMembers(*record, names, error)) return "(not a member record: " + error + ")";
        std::string shown;
        for (const std::string& name : names) shown += (shown.empty() ? "" : " ") + name;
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
    // A side that is present but fails to decode turns the whole change into a "not a setting"
    // line; lastKey is reset so that the next setting prints its [KEY] header again.
    if ((change.before.has_value() && !hasBefore) || (change.after.has_value() && !hasAfter)) {
      text += "; " + change.key + ": not a setting\n";
      lastKey.clear();
      continue;
    }
    // A change set that changed more than its own scope (a promotion moves
    // values out of the scope it came from) says where each part is.
    if (const std::string scope = scopeText(place.scope); scope != lastScope) {
      text += "; in " + scope + "\n";
      lastScope = scope;
      lastKey.clear();
    }
    // Consecutive changes under the same registry key share one [KEY] header. Each value then gets
    // a "-" line for what it was and a "+" line for what it became, so a changed value shows both.
    const std::string fileKey = tool::fileKeyOf(place.fullKeyPath);
    if (fileKey != lastKey) text += "[" + fileKey + "]\n";
    lastKey = fileKey;
    if (hasBefore) text += "-" + tool::regedit4ValueLine(before) + "\n";
    if (hasAfter) text += "+" + tool::regedit4ValueLine(after) + "\n";
  }
  return text;
}

}  // namespace morvix::fleet
