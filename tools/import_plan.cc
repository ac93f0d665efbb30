/*
 * Works out what an import would do without writing. readBefore loads every key the file names,
 * with its subtree and its existing parents. applyInMemory applies the file to a copy of that
 * tree. planImport walks both trees together in export order and records each key and value that
 * differs. applyPlan then writes the plan in that order. Keys and value names are compared folded.
 */
#include "import_plan.h"

#include <map>
#include <set>

#include "printable_text.h"
#include "registry_text.h"

namespace morvix::tool {
namespace {

using registry_names::folded;

// Folded key paths in the order of an export: a key before its subkeys,
// subkeys in case-insensitive order. The separator sorts before every other
// byte, so that "a\b" comes before "a b" as "a" does.
struct ExportOrder {
  // Comparing by rank puts a key's subkeys right after it and before any sibling, because no byte
  // ranks below the separator. removeSubtree, readBefore and applyPlan rely on each subtree being
  // contiguous.
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return rank(x) < rank(y); });
  }
  // The separator alone takes rank 0, and every other byte moves up one: in "a\b" against "a b",
  // the second byte ranks 0 against 33.
  static unsigned rank(char c) { return c == '\\' ? 0u : static_cast<unsigned char>(c) + 1u; }
};

struct KeyState {
  std::string path;   // as the registry or the file spells it
  bool known = true;  // false: a parent the file does not name, whose values were not read
  std::map<std::string, RegistryValue> values;  // by folded name: the export's order
};

using Tree = std::map<std::string, KeyState, ExportOrder>;

// Strictly below: "a\b" is below "a", but "a" is not below itself and "ab" is not below "a".
bool isBelow(const std::string& foldedPath, const std::string& foldedKey) {
  return foldedPath.size() > foldedKey.size() && foldedPath[foldedKey.size()] == '\\' &&
         foldedPath.compare(0, foldedKey.size(), foldedKey) == 0;
}

// The parents of a key, nearest last, each as a full path.
std::vector<std::string> parentsOf(const std::string& fullPath) {
  std::vector<std::string> parents;
  // Each backslash ends one parent: "A\B\C" gives "A" and "A\B", and a path with none gives no
  // parents.
  for (size_t at = fullPath.find('\\'); at != std::string::npos; at = fullPath.find('\\', at + 1)) {
    parents.push_back(fullPath.substr(0, at));
  }
  return parents;
}

// Reads every key the file names, with all below it, and which of their
// parents exist.
Outcome readBefore(const std::vector<RegChange>& changes, const RegistryTransaction& transaction,
                   Tree& tree) {
  // emplace keeps the first spelling of each folded path, and export order puts every named key
  // after its named ancestors.
  std::map<std::string, std::string, ExportOrder> named;  // folded -> as spelt
  for (const RegChange& change : changes) named.emplace(folded(change.keyPath), change.keyPath);
  Outcome outcome;
  std::string lastRead;  // the folded key whose tree was read last
  for (const auto& [key, path] : named) {
    // A named key inside the subtree read last was already read with it. Because subtrees are
    // contiguous, checking against the last read key is enough.
    if (!lastRead.empty() && isBelow(key, lastRead)) continue;  // read with it
    lastRead = key;
    walkTree(
        path,
        [&](const KeyVisit& visit) {
          // A named key that does not exist yet is not an error: nothing is recorded for it, and
          // the file's changes make it in the after tree.
          if (visit.status == ERROR_FILE_NOT_FOUND && visit.depth == 0) return Walk::kStop;
          if (visit.status != ERROR_SUCCESS) {
            outcome = outcomeOf(visit.status, "cannot read " + shownKey(visit.path), false);
            return Walk::kStop;
          }
          KeyState& state = tree[folded(visit.path)];
          state.path = visit.path;
          for (const RegistryValue& value : visit.values) state.values[folded(value.name)] = value;
          return Walk::kOn;
        },
        &transaction);
    if (outcome.status != kDone) return outcome;
    // Existing parents are recorded, unread, so they are not planned as added keys when the file's
    // keys are made below them. A missing parent stays absent and is planned as added.
    for (const std::string& parent : parentsOf(path)) {
      if (tree.count(folded(parent)) != 0) continue;
      RegistryKey opened;
      const LONG status = opened.open(parent, KEY_READ, &transaction);
      if (status == ERROR_SUCCESS) {
        tree[folded(parent)] = KeyState{parent, false, {}};
      } else if (status != ERROR_FILE_NOT_FOUND) {
        return outcomeOf(status, "cannot read " + shownKey(parent), false);
      }
    }
  }
  return {};
}

void removeSubtree(Tree& tree, const std::string& foldedKey, bool keyToo,
                   const std::set<std::string>& kept = {}) {
  // lower_bound lands on the key or, if it is absent, on the first entry of its subtree, and the
  // walk stops at the first entry outside it.
  auto at = tree.lower_bound(foldedKey);
  while (at != tree.end() && (at->first == foldedKey || isBelow(at->first, foldedKey))) {
    const bool keep = (at->first == foldedKey && !keyToo) || kept.count(at->first) != 0;
    at = keep ? std::next(at) : tree.erase(at);
  }
}

void makeKey(Tree& tree, const std::string& fullPath) {
  for (const std::string& parent : parentsOf(fullPath)) {
    // try_emplace leaves an existing entry untouched, so a parent recorded as unknown stays
    // unknown.
    tree.try_emplace(folded(parent), KeyState{parent, true, {}});
  }
  tree.try_emplace(folded(fullPath), KeyState{fullPath, true, {}});
}

// The registry as it would be after the file.
Tree applyInMemory(Tree tree, const std::vector<RegChange>& changes, bool replace) {
  // A restore first empties each key the file makes. Its values go, and so do its subkeys, except
  // those the file makes and their parents. Example: with "A" and "A\B\C" named, "A\B" survives
  // with its values, while "A\D" and "A\B\D" are removed.
  if (replace) {
    std::set<std::string> named;  // every key the file makes, and its parents
    for (const RegChange& change : changes) {
      if (change.kind != RegChange::Kind::kKey) continue;
      named.insert(folded(change.keyPath));
      for (const std::string& parent : parentsOf(change.keyPath)) named.insert(folded(parent));
    }
    for (const RegChange& change : changes) {
      if (change.kind != RegChange::Kind::kKey) continue;
      const std::string key = folded(change.keyPath);
      removeSubtree(tree, key, false, named);
      if (auto found = tree.find(key); found != tree.end()) found->second.values.clear();
    }
  }
  // Changes then apply in file order, so a later change to the same key or value overrides an
  // earlier one.
  for (const RegChange& change : changes) {
    const std::string key = folded(change.keyPath);
    switch (change.kind) {
      case RegChange::Kind::kKey: makeKey(tree, change.keyPath); break;
      case RegChange::Kind::kRemoveKey: removeSubtree(tree, key, true); break;
      case RegChange::Kind::kValue:
        makeKey(tree, change.keyPath);
        tree[key].values[folded(change.name)] = {change.name, change.type, change.data};
        break;
      case RegChange::Kind::kRemoveValue:
        if (auto found = tree.find(key); found != tree.end()) {
          found->second.values.erase(folded(change.name));
        }
        break;
    }
  }
  return tree;
}

// Merges two value maps that are both ordered by folded name. A name found only before is a
// removal, one found only after is an addition, and one in both is a change if type or data
// differ. Every entry takes after.path, and an empty before makes every value an addition.
void compareValues(const KeyState& before, const KeyState& after,
                   std::vector<PlannedChange>& plan) {
  auto was = before.values.begin();
  auto now = after.values.begin();
  while (was != before.values.end() || now != after.values.end()) {
    const bool onlyBefore =
        now == after.values.end() || (was != before.values.end() && was->first < now->first);
    const bool onlyAfter =
        was == before.values.end() || (now != after.values.end() && now->first < was->first);
    if (onlyBefore) {
      plan.push_back({PlannedChange::Kind::kRemoveValue, after.path, was->second, {}});
      ++was;
    } else if (onlyAfter) {
      plan.push_back({PlannedChange::Kind::kAddValue, after.path, {}, now->second});
      ++now;
    } else {
      if (was->second.type != now->second.type || was->second.data != now->second.data) {
        plan.push_back({PlannedChange::Kind::kChangeValue, after.path, was->second, now->second});
      }
      ++was;
      ++now;
    }
  }
}

std::string valueText(const RegistryValue& value) {
  return typeName(value.type) + " " + describeValue(value);
}

// The default value, whose name is empty, is shown as @.
std::string valueName(const RegistryValue& value) {
  return value.name.empty() ? std::string("@") : printableText(value.name);
}

}  // namespace

Outcome planImport(const std::vector<RegChange>& changes, bool replace,
                   const RegistryTransaction& transaction, std::vector<PlannedChange>& plan) {
  plan.clear();
  Tree before;
  if (Outcome read = readBefore(changes, transaction, before); read.status != kDone) return read;
  const Tree after = applyInMemory(before, changes, replace);
  auto was = before.begin();
  auto now = after.begin();
  const ExportOrder order;
  while (was != before.end() || now != after.end()) {
    // A key found only before is removed, under the registry's spelling. Any subkeys follow as
    // removals of their own, which applyPlan skips.
    const bool onlyBefore =
        now == after.end() || (was != before.end() && order(was->first, now->first));
    const bool onlyAfter =
        was == before.end() || (now != after.end() && order(now->first, was->first));
    if (onlyBefore) {
      plan.push_back({PlannedChange::Kind::kRemoveKey, was->second.path, {}, {}});
      ++was;
    } else if (onlyAfter) {
      plan.push_back({PlannedChange::Kind::kAddKey, now->second.path, {}, {}});
      compareValues(KeyState{}, now->second, plan);
      ++now;
    } else {
      // An unknown parent's values were never read, so its empty map says nothing about what it
      // holds, and it is not compared.
      if (was->second.known) compareValues(was->second, now->second, plan);
      ++was;
      ++now;
    }
  }
  return {};
}

PlanCounts printPlan(FILE* out, const std::vector<PlannedChange>& plan) {
  // Counts every change even when out is null, so a caller can get a summary without printing.
  PlanCounts counts;
  for (const PlannedChange& change : plan) {
    const std::string key = printableText(fileKeyOf(change.keyPath), false);
    std::string line;
    switch (change.kind) {
      case PlannedChange::Kind::kAddKey:
        line = "add key " + key;
        ++counts.keysAdded;
        break;
      case PlannedChange::Kind::kRemoveKey:
        line = "remove key " + key;
        ++counts.keysRemoved;
        break;
      case PlannedChange::Kind::kAddValue:
        line = "add value " + key + " " + valueName(change.after) + " = " + valueText(change.after);
        ++counts.valuesAdded;
        break;
      case PlannedChange::Kind::kChangeValue:
        line = "change value " + key + " " + valueName(change.after) + " = " +
               valueText(change.after) + ", was " + valueText(change.before);
        ++counts.valuesChanged;
        break;
      case PlannedChange::Kind::kRemoveValue:
        line = "remove value " + key + " " + valueName(change.before) + ", was " +
               valueText(change.before);
        ++counts.valuesRemoved;
        break;
    }
    if (out != nullptr) std::fprintf(out, "%s\n", line.c_str());
  }
  return counts;
}

std::string summaryOf(const PlanCounts& c) {
  if (c.keysAdded + c.keysRemoved + c.valuesAdded + c.valuesChanged + c.valuesRemoved == 0) {
    return "nothing";
  }
  // Only the added counts take a plural: "1 key added, 0 removed; 2 values added, 1 changed, 0
  // removed".
  return std::to_string(c.keysAdded) + (c.keysAdded == 1 ? " key" : " keys") + " added, " +
         std::to_string(c.keysRemoved) + " removed; " + std::to_string(c.valuesAdded) +
         (c.valuesAdded == 1 ? " value" : " values") + " added, " +
         std::to_string(c.valuesChanged) + " changed, " + std::to_string(c.valuesRemoved) +
         " removed";
}

Outcome applyPlan(const std::vector<PlannedChange>& plan, const RegistryTransaction& transaction) {
  RegistryKey current;
  std::string currentPath;
  std::string removed;  // the folded key removed last: what lies below it went with it
  for (const PlannedChange& change : plan) {
    const std::string key = folded(change.keyPath);
    // Entries below the last removed key went with it, and export order keeps them right after it.
    if (!removed.empty() && isBelow(key, removed)) continue;
    const std::string what = "cannot change " + shownKey(change.keyPath);
    LONG status = ERROR_SUCCESS;
    if (change.kind == PlannedChange::Kind::kRemoveKey) {
      current.close();
      currentPath.clear();
      int count = 0;
      if ((status = removeTree(change.keyPath, transaction, &count)) != ERROR_SUCCESS) {
        return outcomeOfChange(status, "cannot remove " + shownKey(change.keyPath),
                               change.keyPath, nullptr);
      }
      removed = key;
      continue;
    }
    // Consecutive changes to one key share one handle, and currentPath holds the folded path. An
    // added key is created here, and nothing else is written for it.
    if (currentPath != key) {
      if ((status = current.create(change.keyPath, &transaction)) != ERROR_SUCCESS) {
        return outcomeOf(status, what, true);
      }
      currentPath = key;
    }
    if (change.kind == PlannedChange::Kind::kAddValue ||
        change.kind == PlannedChange::Kind::kChangeValue) {
      const RegistryValue& value = change.after;
      status = RegSetValueExA(current.get(), value.name.c_str(), 0, value.type,
                              reinterpret_cast<const BYTE*>(value.data.data()),
                              static_cast<DWORD>(value.data.size()));
    } else if (change.kind == PlannedChange::Kind::kRemoveValue) {
      status = RegDeleteValueA(current.get(), change.before.name.c_str());
    }
    if (status != ERROR_SUCCESS) {
      const std::string& name = change.kind == PlannedChange::Kind::kRemoveValue
                                    ? change.before.name
                                    : change.after.name;
      return outcomeOfChange(status, what, change.keyPath, &name);
    }
  }
  return {};
}

}  // namespace morvix::tool
