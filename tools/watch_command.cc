// watch: one line for each change to a key, or to a tree, as it happens.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <thread>

#include "command_line.h"
#include "printable_text.h"
#include "registry_text.h"
#include "registry_tree.h"

namespace morvix::tool {
namespace {

// What a watch compares: each key's values, by full path.
using Snapshot = std::map<std::string, std::map<std::string, std::pair<DWORD, std::string>>>;

// The keys and values below `path` (only the key itself and its subkeys'
// names unless `subtree`); kDone, or why a key could not be read. A key
// removed while it was being read is just not there.
Outcome snapshotOf(const std::string& path, bool subtree, Snapshot& snapshot) {
  Outcome outcome;
  snapshot.clear();
  walkTree(path, [&](const KeyVisit& key) {
    if (key.status == ERROR_FILE_NOT_FOUND || key.status == ERROR_KEY_DELETED) return Walk::kOn;
    if (key.status != ERROR_SUCCESS) {
      outcome = outcomeOf(key.status, "cannot read " + shownKey(key.path), false);
      return Walk::kStop;
    }
    auto& values = snapshot[key.path];
    for (const RegistryValue& value : key.values) values[value.name] = {value.type, value.data};
    if (!subtree && key.depth == 0) {
      // The watched key's subkeys are part of it: their names, not their values.
      for (const std::string& name : key.subkeys) snapshot[key.path + "\\" + name];
      return Walk::kStop;
    }
    return Walk::kOn;
  });
  return outcome;
}

// One line for each change between two snapshots; how many.
long printChanges(FILE* out, const Snapshot& before, const Snapshot& after) {
  long lines = 0;
  auto print = [&](const char* what, const std::string& key, const std::string* value,
                   const std::string& rest) {
    std::fprintf(
        out, "%s %s%s%s%s\n", what, printableText(key, false).c_str(), value != nullptr ? " " : "",
        value != nullptr ? printableText(value->empty() ? "@" : *value).c_str() : "", rest.c_str());
    ++lines;
  };
  const std::map<std::string, std::pair<DWORD, std::string>> none;
  for (const auto& [key, values] : before) {
    const auto now = after.find(key);
    if (now == after.end()) {
      print("removed key", key, nullptr, "");
      continue;
    }
    for (const auto& [value, content] : values) {
      if (now->second.find(value) == now->second.end()) print("removed", key, &value, "");
    }
  }
  for (const auto& [key, values] : after) {
    const auto then = before.find(key);
    if (then == before.end()) print("added key", key, nullptr, "");
    const auto& was = then != before.end() ? then->second : none;
    for (const auto& [value, content] : values) {
      const auto old = was.find(value);
      if (old != was.end() && old->second == content) continue;
      print("set", key, &value,
            " = " + typeName(content.first) + " " +
                describeValue(RegistryValue{value, content.first, content.second}));
    }
  }
  return lines;
}

// Waits until the key at `fullPath` exists, watching its nearest existing
// ancestor (and below it) for keys being added; `announce` is told once
// which key is watched. kDone once it exists, or why it cannot be waited for.
Outcome waitUntilMade(const std::string& fullPath,
                      const std::function<void(const std::string&)>& announce) {
  bool announced = false;
  for (;;) {
    // The nearest ancestor that exists, opened before the key is looked for
    // again, so that a key made meanwhile wakes the wait.
    RegistryKey ancestor;
    std::string watched = fullPath;
    LONG opened = ERROR_FILE_NOT_FOUND;
    while (opened == ERROR_FILE_NOT_FOUND && !watched.empty()) {
      const size_t separator = watched.rfind('\\');
      watched.resize(separator == std::string::npos ? 0 : separator);
      opened = ancestor.open(watched, KEY_NOTIFY);
    }
    if (opened != ERROR_SUCCESS) {
      return outcomeOf(opened, "cannot watch " + shownKey(fullPath), false);
    }
    RegistryKey key;
    const LONG found = key.open(fullPath, KEY_READ);
    if (found == ERROR_SUCCESS) return {};
    if (found != ERROR_FILE_NOT_FOUND) {
      return outcomeOf(found, "cannot read " + shownKey(fullPath), false);
    }
    if (!announced) announce(watched);
    announced = true;
    const LONG notified = RegNotifyChangeKeyValue(ancestor.get(), TRUE, REG_NOTIFY_CHANGE_NAME,
                                                  nullptr, FALSE);
    if (notified == ERROR_FILE_NOT_FOUND || notified == ERROR_NOT_SUPPORTED) {
      // Our hive has no files to watch until its first write: it is looked
      // at again now and then.
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    } else if (notified != ERROR_SUCCESS && notified != ERROR_KEY_DELETED) {
      return outcomeOf(notified, "cannot watch " + shownKey(fullPath), false);
    }
  }
}

#if defined(_WIN32)
BOOL WINAPI leaveOnControlC(DWORD) { ExitProcess(0); }
#else
void leaveOnControlC(int) { _exit(0); }  // every line was flushed already
#endif

}  // namespace

int runWatch(Session& session, const Command& command, const Arguments& a) {
  const bool subtree = a.has("--subtree");
  long remaining = -1;  // changes (lines) to report before leaving; -1: no end
  if (const std::string* count = a.value("--count");
      count != nullptr && (!parseCount(*count, &remaining) || remaining < 1)) {
    return usageError(session, command,
                      "--count takes a number of 1 or more, not '" + shownName(*count) + "'");
  }
  KeyPath path;
  int status = kDone;
  if (!keyArgument(session, command, a.positional[0], path, &status)) return status;
#if defined(_WIN32)
  SetConsoleCtrlHandler(leaveOnControlC, TRUE);
#else
  std::signal(SIGINT, leaveOnControlC);
#endif
  // A key not made yet is waited for; what it holds once made is its
  // first changes.
  Snapshot before;
  Snapshot after;
  RegistryKey key;
  LONG opened = key.open(path.full, KEY_READ);
  if (opened == ERROR_FILE_NOT_FOUND) {
    const Outcome made = waitUntilMade(path.full, [&](const std::string& watched) {
      const std::string shown =
          watched.empty() ? std::string(kMachineKeyName) : printableText(watched, false);
      std::fprintf(session.diagnostics, "waiting for %s to be made (watching %s and below)\n",
                   printableText(path.full, false).c_str(), shown.c_str());
      std::fflush(session.diagnostics);
    });
    if (made.status != kDone) return report(session, made);
    opened = key.open(path.full, KEY_READ);
    if (opened == ERROR_SUCCESS) {
      if (Outcome read = snapshotOf(path.full, subtree, after); read.status != kDone) {
        return report(session, read);
      }
      const long changes = printChanges(session.out, before, after);
      if (std::fflush(session.out) != 0) return kRefused;
      before.swap(after);
      if (remaining > 0) remaining = std::max(0L, remaining - changes);
    }
  }
  if (opened != ERROR_SUCCESS) {
    return report(session, opened == ERROR_FILE_NOT_FOUND
                               ? Outcome{kNotSet, "the key " + shownKey(path.full) + " was removed"}
                               : outcomeOf(opened, "cannot read " + shownKey(path.full), false));
  }
  if (before.empty()) {
    if (Outcome read = snapshotOf(path.full, subtree, before); read.status != kDone) {
      return report(session, read);
    }
  }
  // On standard error: what a script reads from the watch is its changes.
  std::fprintf(session.diagnostics, "watching %s%s\n", printableText(path.full, false).c_str(),
               subtree ? " and below" : "");
  std::fflush(session.diagnostics);
  while (remaining != 0) {
    const LONG notified = RegNotifyChangeKeyValue(
        key.get(), subtree ? TRUE : FALSE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
        nullptr, FALSE);
    if (notified != ERROR_SUCCESS) {
      return report(session, outcomeOf(notified, "cannot watch " + shownKey(path.full), false));
    }
    if (Outcome read = snapshotOf(path.full, subtree, after); read.status != kDone) {
      return report(session, read);
    }
    const long changes = printChanges(session.out, before, after);
    if (std::fflush(session.out) != 0) return kRefused;  // the reader has gone
    before.swap(after);
    if (before.find(path.full) == before.end()) {
      return report(session, {kNotSet, "the key " + shownKey(path.full) + " was removed"});
    }
    if (remaining > 0) remaining = std::max(0L, remaining - changes);
  }
  return kDone;
}

}  // namespace morvix::tool
