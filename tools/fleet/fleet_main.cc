// morvix-fleet: the settings of a fleet of machines, kept in etcd. The
// administrator's commands write them; each machine's agent (to come) applies
// them to its hive.

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "change_plans.h"
#include "change_set.h"
#include "change_writer.h"
#include "command_line.h"
#include "etcd_client.h"
#include "fleet_agent.h"
#include "fleet_config.h"
#include "fleet_identity.h"
#include "fleet_layout.h"
#include "fleet_prune.h"
#include "key_paths.h"
#include "morvix.h"
#include "printable_text.h"
#include "reg_export.h"
#include "registry_names.h"
#include "registry_reason.h"
#include "registry_text.h"
#include "service_manager.h"
#include "shell_words.h"

using namespace morvix;
using namespace morvix::fleet;

namespace {

constexpr char kUsage[] =
    "usage: morvix-fleet [--endpoints URL,...] [--cacert F --cert F --key F] [--prefix P]\n"
    "                    [--timeout SECONDS] [--config F] COMMAND [ARGUMENTS]\n"
    "  set-dword [--scope S] PATH NAME VALUE          each write: [--comment TEXT]\n"
    "  set-string [--scope S] PATH NAME TEXT            [--expect ID] [--id ID]\n"
    "  set-item [--scope S] PATH NAME HEX\n"
    "  remove [--scope S] PATH [NAME]\n"
    "  import [--scope S] FILE\n"
    "  members set HOST [GROUP...]\n"
    "  rollback [--keep-later | --force] ID\n"
    "  promote [--keep] ID --to S\n"
    "  export [--scope S]\n"
    "  watch [--scope S] [--from REVISION] [--count N]\n"
    "  members show HOST\n"
    "  history [--scope S] [PATH [NAME]]\n"
    "  diff ID\n"
    "  status [--max-lag N] [HOST]\n"
    "  explain HOST PATH NAME\n"
    "  show KEY\n"
    "  agent [--host ID] [--once] [--verbose] [--lease-ttl SECONDS] [--metrics-file F]\n"
    "  prune [--before DATE] [--keep N]\n"
    "Settings not given come from a configuration file: --config F, else $MORVIX_FLEET_CONFIG,\n"
    "else ~/.config/morvix/fleet.conf, else /etc/morvix/fleet.conf, the first that exists.\n"
    "A scope S is all (the default), group/NAME or host/ID. A write prints the id of its\n"
    "change set.\n"
    "Exit status:\n"
    "  0  done (a write with nothing to change too)\n"
    "  1  not there: the value to remove, the machine, the change set asked for\n"
    "  2  usage, configuration (its file, its mode, a certificate or key) or a bad file\n"
    "  3  refused by etcd (a permission, a limit), or no endpoint reachable\n"
    "  4  unknown: a write timed out and may have been made; give the same command\n"
    "     with the --id it names\n"
    "  5  status: a machine offline or lagging past --max-lag\n"
    "  6  etcd holds something that is not the fleet's (a setting or record that does\n"
    "     not read); it was left out, the rest was done\n";

// The exit statuses, as the usage above and the manual's EXIT STATUS list
// them (0 to 3 are tool::kDone, kNotSet, kBadUsage and kRefused).
constexpr int kUnknownOutcome = 4;
constexpr int kLagging = 5;              // status: a machine is offline or lags past --max-lag
constexpr int kBadData = 6;              // etcd holds a setting or record that does not read
constexpr size_t kLongestComment = 500;  // kept in every history key of a change set

struct Invocation {
  EtcdOptions etcd;
  std::string prefix{kDefaultPrefix};
  Scope scope;
  bool scopeGiven = false;
  std::string comment;  // a write's comment
  std::string id;       // a write's change set id, to make sure it is made once
  std::string expect;   // a write: the scope's newest change set must be this one
  Scope to;             // promote: the scope to copy to
  bool toGiven = false;
  bool force = false;              // rollback: over later changes too
  bool keepLater = false;          // rollback: leave later changes, put back the rest
  bool keep = false;               // promote: copy, leaving the values in their scope too
  int64_t from = 0;                // watch: the first revision to show; 0: what comes next
  long count = -1;                 // watch: changes to show before leaving; -1: no end
  std::string host;                // agent: this machine's id; /etc/machine-id when empty
  bool once = false;               // agent: stop once the hive holds the newest revision
  bool verbose = false;            // agent: a line for every local commit
  long leaseTtl = 30;              // agent: seconds its alive key outlives it
  std::string metricsFile;         // agent: where to write its metrics
  int64_t pruneBefore = -1;        // prune: change sets made before this time (Unix seconds)
  long keepNewest = -1;            // prune: the newest change sets of each scope to keep
  long maxLag = -1;                // status: revisions a machine may lag; -1: no limit
  std::vector<std::string> words;  // the command and its positional arguments
};

// The command being run, for a usage error's pointer to its own line.
std::string& commandGiven() {
  static std::string* const command = new std::string();
  return *command;
}

// A usage error: why, the command's own line of the usage, and where the
// rest is.
int usage(const std::string& reason) {
  std::string lines;
  const std::string usageText = kUsage;
  if (!commandGiven().empty()) {
    for (size_t start = 0; start < usageText.size();) {
      const size_t end = std::min(usageText.find('\n', start), usageText.size());
      const std::string line = usageText.substr(start, end - start);
      start = end + 1;
      if (line.rfind("  " + commandGiven() + " ", 0) == 0) {
        lines += "usage: morvix-fleet " + line.substr(2, line.find("   ", 2) - 2) + "\n";
      }
    }
  }
  std::fprintf(stderr,
               "morvix-fleet: %s\n%sSee 'morvix-fleet --help' for every command and option.\n",
               reason.c_str(), lines.c_str());
  return tool::kBadUsage;
}

// What to say when etcd refused a client: who it took the client for, and
// the grant the command needs (set once the command is known).
std::string& grantNeeded() {
  static std::string* const grant = new std::string();
  return *grant;
}
std::string& identityText() {
  static std::string* const identity = new std::string();
  return *identity;
}

std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find(',', start), text.size());
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// What etcd's answer means to the person who asked.
int reportEtcd(const EtcdStatus& status) {
  if (status.ok()) return tool::kDone;
  if (status.code == EtcdStatus::Code::kDenied) {
    std::fprintf(stderr, "morvix-fleet: %s: etcd refused %s; this command needs %s\n",
                 status.message.c_str(), identityText().c_str(), grantNeeded().c_str());
    return tool::kRefused;
  }
  std::fprintf(stderr, "morvix-fleet: %s\n", status.message.c_str());
  return status.code == EtcdStatus::Code::kUnknown ? kUnknownOutcome : tool::kRefused;
}

std::string valuesCounted(size_t count) {
  return std::to_string(count) + (count == 1 ? " value" : " values");
}

bool isChangeSetId(const std::string& id) { return timeOfChangeSetId(id) >= 0; }

// Makes the change set that `plan` plans, in `scope`, and prints its id;
// `done` says on standard error what was done. Nothing to change is no
// change set: `nothing` says so, and the command ends with `nothingStatus`.
int writeChangeSet(const Invocation& call, const Scope& scope, const std::string& origin,
                   const Planner& plan, const std::function<std::string(const WriteOutcome&)>& done,
                   const std::string& nothing, int nothingStatus = tool::kDone) {
  EtcdClient etcd(call.etcd);
  WriteRequest request;
  request.scope = scope;
  request.command = tool::joinShellWords(call.words);
  request.comment = call.comment;
  request.origin = origin;
  request.id = call.id;
  request.expect = call.expect;
  WriteOutcome outcome;
  const EtcdStatus status =
      writeChangeSet(etcd, call.prefix, request, identityOf(call.etcd), plan, outcome);
  if (!status.ok()) return reportEtcd(status);
  if (outcome.id.empty()) {
    std::fprintf(stderr, "morvix-fleet: %s; no change set was made\n", nothing.c_str());
    return nothingStatus;
  }
  std::printf("%s\n", outcome.id.c_str());
  if (outcome.madeBefore) {
    std::fprintf(stderr,
                 "morvix-fleet: change set %s was made already, at revision %lld; it was not "
                 "made again\n",
                 outcome.id.c_str(), static_cast<long long>(outcome.revision));
  } else {
    std::fprintf(stderr, "morvix-fleet: %s; change set %s at revision %lld\n",
                 done(outcome).c_str(), outcome.id.c_str(),
                 static_cast<long long>(outcome.revision));
  }
  return tool::kDone;
}

// The keys to hold the values given, or (none) not to be there.
int writeKeys(const Invocation& call, const Scope& scope,
              const std::map<std::string, std::optional<std::string>>& wanted,
              const std::string& what, const std::string& nothing, int nothingStatus) {
  return writeChangeSet(
      call, scope, "",
      [&](EtcdClient& etcd, int64_t revision, WritePlan& plan) {
        return planKeys(etcd, call.prefix, revision, wanted, plan);
      },
      [&](const WriteOutcome&) { return what; }, nothing, nothingStatus);
}

// Every setting of the command's scope, all at one revision.
EtcdStatus readScope(EtcdClient& etcd, const Invocation& call, std::vector<KeyValue>& read,
                     int64_t* revision) {
  return etcd.readPrefix(scopePrefix(call.prefix, call.scope), 0, read, revision);
}

bool keyPathOf(const std::string& given, std::string& fullPath) {
  tool::KeyPath path;
  if (!tool::readKeyPath(given, path)) return false;
  fullPath = path.full;
  return true;
}

int setValue(const Invocation& call) {
  const std::vector<std::string>& w = call.words;
  if (w.size() != 4) return usage(w[0] + " takes PATH NAME and the data");
  std::string fullPath;
  if (!keyPathOf(w[1], fullPath)) return usage("only keys below Software\\Quillmar may be named");
  RegistryValue value{w[2], REG_NONE, ""};
  if (w[0] == "set-dword") {
    int32_t number = 0;
    if (!tool::parseNumber(w[3], number)) {
      return usage("VALUE must be a number from -2147483648 to 4294967295");
    }
    const auto bits = static_cast<uint32_t>(number);
    value.type = REG_DWORD;
    for (int i = 0; i < 4; ++i) value.data += static_cast<char>((bits >> (8 * i)) & 0xFF);
  } else if (w[0] == "set-string") {
    value.type = REG_SZ;
    value.data = w[3] + std::string(1, '\0');
  } else {
    value.type = REG_BINARY;
    if (!tool::parseHex(w[3], value.data)) return usage("HEX must be pairs of hexadecimal digits");
  }
  const SettingPlace place{call.scope, fullPath, value.name};
  const std::string where = shownPlace(place);
  return writeKeys(call, call.scope,
                   {{settingKey(call.prefix, place), encodeSetting(fullPath, value)}},
                   "set " + where, where + " holds that already", tool::kDone);
}

int remove(const Invocation& call) {
  const std::vector<std::string>& w = call.words;
  if (w.size() < 2 || w.size() > 3) return usage("remove takes PATH and, for a value, NAME");
  std::string fullPath;
  if (!keyPathOf(w[1], fullPath)) return usage("only keys below Software\\Quillmar may be named");
  if (w.size() == 3) {
    const SettingPlace place{call.scope, fullPath, w[2]};
    const std::string where = shownPlace(place);
    return writeKeys(call, call.scope, {{settingKey(call.prefix, place), std::nullopt}},
                     "removed " + where, where + " is not set", tool::kNotSet);
  }
  const std::string where = tool::shownKey(fullPath) + " (" + scopeText(call.scope) + ")";
  return writeChangeSet(
      call, call.scope, "",
      [&](EtcdClient& etcd, int64_t revision, WritePlan& plan) {
        return planRemovedRanges(etcd, revision, settingRanges(call.prefix, call.scope, fullPath),
                                 plan);
      },
      [&](const WriteOutcome& outcome) {
        return "removed " + valuesCounted(outcome.changed) + " of " + where;
      },
      where + " holds no value", tool::kNotSet);
}

// A registry file into a scope, as one transaction. The scope's keys are
// read first, for the file's [-KEY] lines; the transaction holds only if
// the ranges those lines empty did not change meanwhile.
int importFile(const Invocation& call) {
  if (call.words.size() != 2) return usage("import takes FILE");
  const std::string& name = call.words[1];
  std::string bytes;
  std::string error;
  if (!tool::readFile(name, bytes, error)) {
    std::fprintf(stderr, "morvix-fleet: %s\n", error.c_str());
    return tool::kBadUsage;
  }
  std::vector<tool::RegChange> file;
  if (!tool::parseRegFile(bytes, file, error)) {
    std::fprintf(stderr, "morvix-fleet: %s: %s; nothing was imported\n", name.c_str(),
                 error.c_str());
    return tool::kBadUsage;
  }
  int written = 0;
  int removed = 0;
  const int status = writeChangeSet(
      call, call.scope, "",
      [&](EtcdClient& etcd, int64_t revision, WritePlan& plan) {
        EtcdStatus planned = planImport(etcd, call.prefix, call.scope, file, revision, plan);
        written = removed = 0;
        for (const KeyChange& change : plan.changes) ++(change.after ? written : removed);
        return planned;
      },
      [&](const WriteOutcome&) {
        return "imported " + name + " into " + scopeText(call.scope) + ": " +
               std::to_string(written) + " values written, " + std::to_string(removed) + " removed";
      },
      name + " changes nothing in " + scopeText(call.scope));
  return status;
}

int exportScope(const Invocation& call) {
  if (call.words.size() != 1) return usage("export takes no arguments but --scope");
  EtcdClient etcd(call.etcd);
  std::vector<KeyValue> read;
  int64_t revision = 0;
  if (EtcdStatus status = readScope(etcd, call, read, &revision); !status.ok()) {
    return reportEtcd(status);
  }
  // Keys in the order of an export: part by part, case-insensitively.
  auto keyOrder = [](const std::string& a, const std::string& b) {
    return registry_names::lessIgnoringCase(a, b);
  };
  std::map<std::string, tool::ExportedKey, decltype(keyOrder)> keys(keyOrder);
  int status = tool::kDone;
  for (const KeyValue& kv : read) {
    SettingPlace place;
    RegistryValue value;
    std::string error;
    if (!decodeSetting(call.prefix, kv.key, kv.value, place, value, error)) {
      std::fprintf(stderr, "morvix-fleet: %s: %s; left out\n", kv.key.c_str(), error.c_str());
      status = kBadData;
      continue;
    }
    tool::ExportedKey& key = keys[registry_names::folded(place.fullKeyPath)];
    key.path = place.fullKeyPath;
    key.values.push_back(std::move(value));
  }
  std::vector<tool::ExportedKey> ordered;
  for (auto& [folded, key] : keys) {
    std::sort(key.values.begin(), key.values.end(),
              [](const RegistryValue& a, const RegistryValue& b) {
                return registry_names::lessIgnoringCase(a.name, b.name);
              });
    ordered.push_back(std::move(key));
  }
  std::string file;
  tool::registryFile(ordered, tool::ExportForm::kChosen, file);
  std::fwrite(file.data(), 1, file.size(), stdout);
  return status;
}

// The scope's changes as they arrive (from REVISION on, when given): one
// line for each, "REVISION put KEY" or "REVISION removed KEY".
int watchScope(const Invocation& call) {
  const std::vector<std::string>& w = call.words;
  if (w.size() != 1) return usage("watch takes no arguments but its options");
  EtcdClient etcd(call.etcd);
  int64_t from = call.from;
  if (from == 0) {
    // Asked with a key of the scope: a role that may read the prefix alone
    // may ask.
    const std::string probe = scopePrefix(call.prefix, call.scope);
    if (EtcdStatus status = etcd.revisionNow(&from, probe); !status.ok()) {
      return reportEtcd(status);
    }
    ++from;  // what comes after now
  }
  long left = call.count;
  const EtcdStatus status =
      etcd.watch(scopePrefix(call.prefix, call.scope), from, [&](const WatchBatch& batch) {
        for (const WatchEvent& event : batch.events) {
          std::printf("%lld %s %s\n", static_cast<long long>(event.kv.modRevision),
                      event.removed ? "removed" : "put", event.kv.key.c_str());
          if (left > 0 && --left == 0) break;
        }
        std::fflush(stdout);
        return left != 0;
      });
  return reportEtcd(status);
}

// The change sets that touched PATH (its values and those of every key
// below it), or PATH NAME, or (neither) any, of --scope alone when given:
// newest first, with who made each, when and why.
int history(const Invocation& call) {
  const std::vector<std::string>& w = call.words;
  if (w.size() > 3) return usage("history takes [PATH [NAME]]");
  std::string fullPath;
  if (w.size() > 1 && !keyPathOf(w[1], fullPath)) {
    return usage("only keys below Software\\Quillmar may be named");
  }
  EtcdClient etcd(call.etcd);
  struct Entry {
    ChangeSet set;
    int64_t revision = 0;
  };
  std::map<std::string, Entry> byId;
  int result = tool::kDone;
  auto take = [&](const std::string& key, const std::string& text, int64_t revision) {
    ChangeSet set;
    std::string error;
    if (!decodeChangeSet(text, set, error)) {
      std::fprintf(stderr, "morvix-fleet: %s: %s; left out\n", key.c_str(), error.c_str());
      result = kBadData;
      return;
    }
    if (call.scopeGiven) {
      // A change set belongs to its scope, and is in the history of every
      // other scope it changed (a promotion moves values out of the one it
      // came from): a history key names the scope, a record its changes.
      Scope in = set.scope;
      std::string id;
      bool touched = historyEntryOf(call.prefix, key, in, id) ? in == call.scope
                                                              : set.scope == call.scope;
      for (const KeyChange& change : set.changes) {
        SettingPlace place;
        touched = touched || (placeOfKey(call.prefix, change.key, place) &&
                              place.scope == call.scope);
      }
      if (!touched) return;
    }
    if (w.size() == 3 && std::find(set.values.begin(), set.values.end(), historyValueName(w[2])) ==
                             set.values.end()) {
      return;  // it touched other values of the key
    }
    const std::string id = set.id;
    byId[id] = {std::move(set), revision};
  };
  std::vector<std::string> ranges{changesPrefix(call.prefix)};
  if (w.size() > 1) {
    ranges = historyRanges(call.prefix, fullPath, w.size() == 2);
  }
  int64_t revision = 0;
  for (const std::string& range : ranges) {
    const EtcdStatus read = etcd.readPages(
        range, revision,
        [&](const std::vector<KeyValue>& page) {
          for (const KeyValue& kv : page) take(kv.key, kv.value, kv.modRevision);
          return true;
        },
        &revision);
    if (!read.ok()) return reportEtcd(read);
  }
  std::vector<const Entry*> newestFirst;
  for (const auto& [id, entry] : byId) newestFirst.push_back(&entry);
  std::sort(newestFirst.begin(), newestFirst.end(),
            [](const Entry* a, const Entry* b) { return a->revision > b->revision; });
  if (newestFirst.empty()) {
    const std::string what = w.size() == 1   ? "the fleet"
                             : w.size() == 2 ? tool::shownKey(fullPath)
                                             : tool::shownValueIn(w[2], fullPath);
    std::fprintf(stderr, "morvix-fleet: no change set touched %s%s\n", what.c_str(),
                 call.scopeGiven ? (" in " + scopeText(call.scope)).c_str() : "");
    return result == tool::kDone ? tool::kNotSet : result;
  }
  std::printf("%-22s  %-23s  %-24s  %-16s  %s\n", "CHANGE SET", "WHEN", "WHO", "SCOPE", "WHAT");
  for (const Entry* entry : newestFirst) {
    const ChangeSet& set = entry->set;
    std::string what = tool::printableText(set.command);
    if (!set.comment.empty()) what += "  # " + tool::printableText(set.comment);
    const std::string who =
        tool::printableText(set.who) + (set.authenticated ? "" : " (unauthenticated)");
    std::printf("%-22s  %-23s  %-24s  %-16s  %s\n", tool::printableText(set.id).c_str(),
                shownTime(set.time).c_str(), who.c_str(), scopeText(set.scope).c_str(),
                what.c_str());
  }
  return result;
}

// A change set as the differences of a registry file.
int diff(const Invocation& call) {
  const std::vector<std::string>& w = call.words;
  if (w.size() != 2 || !isChangeSetId(w[1])) return usage("diff takes a change set's ID");
  EtcdClient etcd(call.etcd);
  ChangeSet set;
  if (EtcdStatus read = readChangeSet(etcd, call.prefix, w[1], 0, set, nullptr); !read.ok()) {
    return reportEtcd(read);
  }
  const std::string text = changeSetDiff(call.prefix, set);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return tool::kDone;
}

// The change set ID undone, as a change set of its own in its scope.
int rollback(const Invocation& call) {
  const std::vector<std::string>& w = call.words;
  if (w.size() != 2 || !isChangeSetId(w[1])) return usage("rollback takes a change set's ID");
  if (call.force && call.keepLater) return usage("rollback takes --keep-later or --force");
  Scope scope;
  {
    EtcdClient etcd(call.etcd);
    ChangeSet set;
    if (EtcdStatus read = readChangeSet(etcd, call.prefix, w[1], 0, set, nullptr); !read.ok()) {
      return reportEtcd(read);
    }
    scope = set.scope;
  }
  const LaterChanges later = call.force       ? LaterChanges::kOverwrite
                             : call.keepLater ? LaterChanges::kKeep
                                              : LaterChanges::kRefuse;
  std::vector<std::string> left;
  std::string nothing = "what " + w[1] + " changed is back already";
  const int status = writeChangeSet(
      call, scope, "rollback of " + w[1],
      [&](EtcdClient& etcd, int64_t revision, WritePlan& plan) {
        left.clear();
        const EtcdStatus planned =
            planRollback(etcd, call.prefix, w[1], later, revision, plan, &left);
        if (!left.empty()) {
          nothing = "every value " + w[1] + " changed was changed since, or is back already";
        }
        return planned;
      },
      [&](const WriteOutcome& outcome) {
        return "rolled back " + w[1] + ": " + valuesCounted(outcome.changed) + " put back";
      },
      nothing);
  for (const std::string& value : left) {
    std::fprintf(stderr, "morvix-fleet: left %s as a later write made it\n", value.c_str());
  }
  return status;
}

// The change set ID, made in one scope (a canary group), made again in a
// wider one; moved, unless --keep: its values leave the scope it was made
// in, so that the machines there follow the wider scope again.
int promote(const Invocation& call) {
  const std::vector<std::string>& w = call.words;
  if (w.size() != 2 || !isChangeSetId(w[1]) || !call.toGiven) {
    return usage("promote takes a change set's ID and --to SCOPE");
  }
  std::string from;
  {
    EtcdClient etcd(call.etcd);
    ChangeSet set;
    if (EtcdStatus read = readChangeSet(etcd, call.prefix, w[1], 0, set, nullptr); !read.ok()) {
      return reportEtcd(read);
    }
    from = scopeText(set.scope);
  }
  std::vector<std::string> left;
  size_t moved = 0;
  const int status = writeChangeSet(
      call, call.to, "promotion of " + w[1] + " from " + from,
      [&](EtcdClient& etcd, int64_t revision, WritePlan& plan) {
        left.clear();
        const EtcdStatus planned =
            planPromotion(etcd, call.prefix, w[1], call.to, call.keep, revision, plan, &left);
        const std::string source = valuesPrefix(call.prefix) + from + "/";
        moved = static_cast<size_t>(
            std::count_if(plan.changes.begin(), plan.changes.end(), [&](const KeyChange& change) {
              return change.key.compare(0, source.size(), source) == 0;
            }));
        return planned;
      },
      [&](const WriteOutcome& outcome) {
        return "promoted " + w[1] + " from " + from + " to " + scopeText(call.to) + ": " +
               valuesCounted(outcome.changed - moved) + ", " +
               (call.keep ? "kept in " + from
                          : valuesCounted(moved) + " removed from " + from);
      },
      scopeText(call.to) + " holds what " + w[1] + " made already");
  for (const std::string& value : left) {
    std::fprintf(stderr, "morvix-fleet: left %s: it was changed since %s\n", value.c_str(),
                 w[1].c_str());
  }
  return status;
}

// The etcd key KEY (below the prefix, or whole) decoded: a record of the
// fleet in its text form (one of an earlier form shown in this one), a
// setting as the lines of a registry file, anything else as it is.
int show(const Invocation& call) {
  const std::vector<std::string>& w = call.words;
  if (w.size() != 2 || w[1].empty()) return usage("show takes an etcd KEY");
  const std::string key = w[1].compare(0, call.prefix.size(), call.prefix) == 0
                              ? w[1]
                              : call.prefix + w[1];
  EtcdClient etcd(call.etcd);
  KeyValue kv;
  bool found = false;
  if (EtcdStatus read = etcd.read(key, kv, &found); !read.ok()) return reportEtcd(read);
  if (!found) {
    std::fprintf(stderr, "morvix-fleet: there is no key %s\n", tool::printableText(key).c_str());
    return tool::kNotSet;
  }
  auto below = [&](const std::string& start) { return key.compare(0, start.size(), start) == 0; };
  std::string text = kv.value;
  std::string error;
  bool fine = true;
  if (below(changesPrefix(call.prefix)) || below(historyPrefix(call.prefix))) {
    ChangeSet set;
    fine = decodeChangeSet(kv.value, set, error);
    if (fine) text = encodeChangeSet(set, below(changesPrefix(call.prefix)));
  } else if (below(agentsPrefix(call.prefix))) {
    AgentReport report;
    fine = decodeReport(kv.value, report, error);
    if (fine) text = encodeReport(report);
  } else if (below(membersPrefix(call.prefix))) {
    std::vector<std::string> groups;
    fine = decodeMembers(kv.value, groups, error);
    if (fine) text = encodeMembers(groups);
  } else if (below(valuesPrefix(call.prefix))) {
    SettingPlace place;
    RegistryValue value;
    fine = decodeSetting(call.prefix, key, kv.value, place, value, error);
    if (fine) text = "; " + shownPlace(place) + "\n" + kv.value;
  }
  if (!fine) {
    std::fprintf(stderr, "morvix-fleet: %s: %s\n", tool::printableText(key).c_str(),
                 error.c_str());
    return kBadData;
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  return tool::kDone;
}

// Which scope gives HOST the value PATH NAME, and which it covers: every
// scope the machine reads, the winner first, as etcd holds them now.
int explain(const Invocation& call) {
  const std::vector<std::string>& w = call.words;
  if (w.size() != 4) return usage("explain takes HOST PATH NAME");
  if (!isPlainName(w[1])) return usage("a HOST is 1 to 64 letters, digits, '.', '_' or '-'");
  std::string fullPath;
  if (!keyPathOf(w[2], fullPath)) return usage("only keys below Software\\Quillmar may be named");
  EtcdClient etcd(call.etcd);
  int64_t revision = 0;
  KeyValue kv;
  bool found = false;
  EtcdStatus read = etcd.read(memberKey(call.prefix, w[1]), kv, &found, 0, &revision);
  if (!read.ok()) return reportEtcd(read);
  if (!found) {
    // A machine the fleet knows has a member record, has reported, or has
    // settings of its own; any other name is a mistake, not a machine.
    KeyValue other;
    bool reported = false;
    bool ownSettings = false;
    read = etcd.read(agentKey(call.prefix, w[1]), other, &reported, revision);
    if (read.ok() && !reported) {
      read = etcd.readPages(
          scopePrefix(call.prefix, {Scope::Kind::kHost, w[1]}), revision,
          [&](const std::vector<KeyValue>& page) {
            ownSettings = !page.empty();
            return false;  // one is enough
          },
          nullptr, 1);
    }
    if (!read.ok()) return reportEtcd(read);
    if (!reported && !ownSettings) {
      std::fprintf(stderr,
                   "morvix-fleet: no machine %s in the fleet: no member record, no report of its "
                   "agent, no setting of its own\n",
                   w[1].c_str());
      return tool::kNotSet;
    }
  }
  std::vector<std::string> groups;
  std::string error;
  if (found && !decodeMembers(kv.value, groups, error)) {
    std::fprintf(stderr, "morvix-fleet: the member record of %s: %s\n", w[1].c_str(),
                 error.c_str());
    return kBadData;
  }
  std::string in = groups.empty() ? "no group" : "groups";
  for (size_t i = 0; i < groups.size(); ++i) in += (i == 0 ? " " : ", ") + groups[i];
  std::printf("%s in %s for %s, in %s, at revision %lld:\n", tool::shownValueName(w[3]).c_str(),
              tool::shownKey(fullPath).c_str(), w[1].c_str(), in.c_str(),
              static_cast<long long>(revision));
  bool given = false;
  for (const Scope& scope : scopesOf(w[1], groups)) {
    const std::string key = settingKey(call.prefix, {scope, fullPath, w[3]});
    if (read = etcd.read(key, kv, &found, revision); !read.ok()) return reportEtcd(read);
    SettingPlace place;
    RegistryValue value;
    std::string line = "not set";
    if (found && decodeSetting(call.prefix, kv.key, kv.value, place, value, error)) {
      line = tool::regedit4ValueLine(value) + (given ? "  (covered)" : "  (gives the value)");
      given = true;
    } else if (found) {
      line = "not a setting, skipped: " + error;
    }
    std::printf("  %-20s %s\n", scopeText(scope).c_str(), line.c_str());
  }
  if (!given) {
    std::printf("no scope sets it: %s reads its own value, if it has one\n", w[1].c_str());
    return tool::kNotSet;
  }
  return tool::kDone;
}

int members(const Invocation& call) {
  const std::vector<std::string>& w = call.words;
  if (w.size() < 3 || (w[1] != "set" && w[1] != "show")) {
    return usage("members set HOST [GROUP...] or members show HOST");
  }
  if (!isPlainName(w[2])) return usage("a HOST is 1 to 64 letters, digits, '.', '_' or '-'");
  if (w[1] == "show") {
    if (w.size() != 3) return usage("members show takes HOST alone");
    EtcdClient etcd(call.etcd);
    KeyValue kv;
    bool found = false;
    std::vector<std::string> groups;
    std::string error;
    if (EtcdStatus read = etcd.read(memberKey(call.prefix, w[2]), kv, &found); !read.ok()) {
      return reportEtcd(read);
    }
    if (!found) {
      std::fprintf(stderr, "morvix-fleet: %s belongs to no group\n", w[2].c_str());
      return tool::kNotSet;
    }
    if (!decodeMembers(kv.value, groups, error)) {
      std::fprintf(stderr, "morvix-fleet: the member record of %s: %s\n", w[2].c_str(),
                   error.c_str());
      return kBadData;
    }
    for (const std::string& group : groups) std::printf("%s\n", group.c_str());
    return tool::kDone;
  }
  const std::vector<std::string> groups(w.begin() + 3, w.end());
  for (const std::string& group : groups) {
    if (!isPlainName(group)) return usage("a GROUP is 1 to 64 letters, digits, '.', '_' or '-'");
  }
  // The member record belongs to the host's scope: its history is the host's.
  return writeKeys(call, {Scope::Kind::kHost, w[2]},
                   {{memberKey(call.prefix, w[2]), encodeMembers(groups)}},
                   "set the groups of " + w[2], w[2] + " has those groups already", tool::kDone);
}

// Every machine whose agent has reported (or HOST alone): the revision its
// hive holds and how far that is behind the newest put of a setting or a
// member record (a removal moves no key's revision: one not yet applied
// shows no lag), in revisions and in time, when it last said so, whether
// its agent is alive, and what it skipped or found adrift.
int status(const Invocation& call) {
  const std::vector<std::string>& w = call.words;
  if (w.size() > 2 || (w.size() == 2 && !isPlainName(w[1]))) return usage("status takes [HOST]");
  const std::string only = w.size() == 2 ? w[1] : "";
  EtcdClient etcd(call.etcd);
  std::vector<KeyValue> reports;
  std::vector<KeyValue> alive;
  // A machine lags behind the newest setting or member record, not behind
  // the store's revision, which the agents' own reports move on too.
  int64_t newest = 0;
  int64_t now = 0;
  EtcdStatus read = etcd.newestPut(membersPrefix(call.prefix), prefixEnd(valuesPrefix(call.prefix)),
                                   &newest, &now);
  const std::string reportsFrom =
      only.empty() ? agentsPrefix(call.prefix) : agentKey(call.prefix, only);
  if (read.ok()) read = etcd.readPrefix(reportsFrom, now, reports, nullptr);
  if (read.ok()) read = etcd.readPrefix(alivePrefix(call.prefix), now, alive, nullptr);
  if (!read.ok()) return reportEtcd(read);
  std::set<std::string> online;
  for (const KeyValue& kv : alive) online.insert(kv.key.substr(alivePrefix(call.prefix).size()));
  int result = tool::kDone;
  // A report that cannot be read marks its machine's row, and only that:
  // the others are shown and judged as ever.
  struct Machine {
    std::string host;
    AgentReport report;
    std::string unreadable;  // why the report cannot be read
  };
  std::vector<Machine> machines;
  int64_t oldest = newest;  // the oldest revision a machine holds
  for (const KeyValue& kv : reports) {
    const std::string host = kv.key.substr(agentsPrefix(call.prefix).size());
    if (!only.empty() && host != only) continue;  // a longer name with the same beginning
    Machine machine{host, {}, {}};
    if (!decodeReport(kv.value, machine.report, machine.unreadable)) {
      if (machine.unreadable.empty()) machine.unreadable = "not an agent's report";
    } else {
      oldest = std::min(oldest, machine.report.revision);
    }
    machines.push_back(std::move(machine));
  }
  // How long a machine has lagged: since the first change set it has not
  // applied was made, which its id tells. "-" when the writes it lacks made
  // no change set.
  std::vector<std::pair<int64_t, int64_t>> madeAt;  // revision, time
  if (oldest < newest) {
    std::vector<KeyValue> later;
    if (read = etcd.readSince(madePrefix(call.prefix), oldest, later, true); !read.ok()) {
      return reportEtcd(read);
    }
    for (const KeyValue& kv : later) {
      const int64_t time = timeOfChangeSetId(kv.key.substr(madePrefix(call.prefix).size()));
      if (time >= 0) madeAt.emplace_back(kv.modRevision, time);
    }
    std::sort(madeAt.begin(), madeAt.end());
  }
  const int64_t seconds = static_cast<int64_t>(std::time(nullptr));
  std::printf("%-24s %10s %8s %9s %14s %-8s %7s %s\n", "HOST", "REVISION", "LAG", "LAG TIME",
              "LAST CONTACT", "STATE", "SKIPPED", "DRIFT");
  std::string skippedLines;
  for (const Machine& machine : machines) {
    const AgentReport& report = machine.report;
    const std::string host = tool::printableText(machine.host);
    const bool up = online.count(machine.host) > 0;
    if (!machine.unreadable.empty()) {
      std::printf("%-24s %10s %8s %9s %14s %-8s %7s %s\n", host.c_str(), "-", "-", "-", "-",
                  "unreadable", "-", "-");
      skippedLines += host + ": its report cannot be read (" +
                      tool::printableText(machine.unreadable) + "); its agent is " +
                      (up ? "online" : "offline") + "\n";
      // Not known to hold anything: it lags, as far as anyone can tell.
      if (call.maxLag >= 0 && result == tool::kDone) result = kLagging;
      continue;
    }
    const int64_t lag = std::max<int64_t>(0, newest - report.revision);
    std::string lagTime = "0s";
    if (lag > 0) {
      const auto first = std::upper_bound(madeAt.begin(), madeAt.end(),
                                          std::make_pair(report.revision, INT64_MAX));
      lagTime = first == madeAt.end()
                    ? "-"
                    : std::to_string(std::max<int64_t>(0, seconds - first->second)) + "s";
    }
    std::printf(
        "%-24s %10lld %8lld %9s %13llds %-8s %7zu %lld\n", host.c_str(),
        static_cast<long long>(report.revision), static_cast<long long>(lag), lagTime.c_str(),
        static_cast<long long>(std::max<int64_t>(0, seconds - report.time)),
        up ? "online" : "offline", report.skipped.size(), static_cast<long long>(report.drift));
    for (const SkippedSetting& skipped : report.skipped) {
      skippedLines += host + ": skipped " +
                      (skipped.key.empty() ? "" : tool::printableText(skipped.key, false) +
                                                      " at revision " +
                                                      std::to_string(skipped.revision) + ": ") +
                      tool::printableText(skipped.reason, false) + "\n";
    }
    if (report.drift > 0) {
      skippedLines += host + ": drift in " + std::to_string(report.drift) +
                      " managed values, the first " + tool::printableText(report.firstDrift, false) +
                      "\n";
    }
    if (call.maxLag >= 0 && (!up || lag > call.maxLag) && result == tool::kDone) {
      result = kLagging;
    }
  }
  std::fputs(skippedLines.c_str(), stdout);
  if (!only.empty() && machines.empty()) {
    std::fprintf(stderr, "morvix-fleet: no agent has reported for %s\n", only.c_str());
    return tool::kNotSet;
  }
  return result;
}

// Whether the private key `file` is readable by its owner (this user, or
// root) alone, as the configuration naming it must be.
bool privateToItsOwner(const std::string& file, std::string& error) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) {
    error = "cannot read " + file + ": " + std::strerror(errno);
    return false;
  }
  if ((st.st_mode & 077) != 0 || (st.st_uid != geteuid() && st.st_uid != 0)) {
    error = file + " is a private key, so only its owner may read or change it: chown it to the " +
            "user who runs this program and chmod it 600";
    return false;
  }
  return true;
}

// Old change sets removed (their records and history keys), in bounded
// transactions, never a scope's newest.
int prune(const Invocation& call) {
  if (call.words.size() != 1) return usage("prune takes no arguments but its options");
  if (call.pruneBefore < 0 && call.keepNewest < 0) {
    return usage("prune needs --before DATE, --keep N or both");
  }
  EtcdClient etcd(call.etcd);
  PruneRequest request;
  request.before = call.pruneBefore;
  request.keep = call.keepNewest;
  PruneOutcome outcome;
  const EtcdStatus status = pruneChangeSets(etcd, call.prefix, request, outcome);
  for (const std::string& record : outcome.unreadable) {
    std::fprintf(stderr, "morvix-fleet: %s: not a change set; left alone\n",
                 tool::printableText(record).c_str());
  }
  if (outcome.removed > 0 || !status.ok()) {
    std::fprintf(stderr, "morvix-fleet: removed %zu change sets (%zu keys) in %zu transactions\n",
                 outcome.removed, outcome.keysRemoved, outcome.transactions);
  } else {
    std::fprintf(stderr, "morvix-fleet: no change set to remove; the newest of each scope stays\n");
  }
  if (!status.ok()) return reportEtcd(status);
  return outcome.unreadable.empty() ? tool::kDone : kBadData;
}

// This machine's id: the systemd machine id, unless one was given.
bool machineId(const Invocation& call, std::string& id) {
  if (!call.host.empty()) {
    id = call.host;
    return true;
  }
  std::string text;
  std::string error;
  if (!tool::readFile("/etc/machine-id", text, error)) return false;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  id = text;
  return isPlainName(id);
}

int agent(const Invocation& call) {
  if (call.words.size() != 1) return usage("agent takes no arguments but its options");
  AgentOptions options;
  options.etcd = call.etcd;
  options.prefix = call.prefix;
  options.verbose = call.verbose;
  options.leaseTtl = std::chrono::seconds(call.leaseTtl);
  options.metricsFile = call.metricsFile;
  if (!machineId(call, options.host)) {
    return usage("this machine has no id in /etc/machine-id: give one with --host");
  }
  if (call.once) {
    EtcdClient etcd(call.etcd);
    const std::string probe = memberKey(call.prefix, options.host);
    if (EtcdStatus now = etcd.revisionNow(&options.until, probe); !now.ok()) {
      return reportEtcd(now);
    }
  }
  // SIGTERM (systemctl stop) and SIGINT stop the agent at its next step,
  // its last report written; every thread leaves them to the one that
  // waits for them.
  static std::atomic<bool> stop{false};
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGTERM);
  sigaddset(&stopping, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  std::thread([stopping] {
    int signal = 0;
    if (sigwait(&stopping, &signal) != 0) return;
    stop = true;
    tellStopping(std::string("stopping on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
  }).detach();
  options.stop = &stop;
  // systemd: ready after the first sync, and a watchdog fed by the loop
  // (three times in each of its periods); the metrics want the loop round
  // now and then too.
  const auto watchdog = watchdogInterval();
  if (watchdog.count() > 0) {
    options.aliveEvery = std::chrono::duration_cast<std::chrono::milliseconds>(watchdog / 3);
  } else if (!options.metricsFile.empty()) {
    options.aliveEvery = std::chrono::seconds(15);
  }
  const std::string host = options.host;
  options.ready = [host] { tellReady("in step with etcd for host " + host); };
  if (watchdog.count() > 0) {
    options.alive = [last = std::chrono::steady_clock::time_point{}]() mutable {
      const auto now = std::chrono::steady_clock::now();
      if (now - last < std::chrono::seconds(1)) return;
      last = now;
      tellAlive();
    };
  }
  return runAgent(options);
}

// The configuration file: --config F, else $MORVIX_FLEET_CONFIG (both
// must be there), else the user's own (an administrator's), else the
// machine's (its agent's), the first that exists.
std::string configFile(int argc, char** argv, bool* required) {
  for (int i = argc - 2; i >= 1; --i) {
    if (std::strcmp(argv[i], "--config") == 0) {
      *required = true;
      return argv[i + 1];
    }
  }
  if (const char* named = std::getenv("MORVIX_FLEET_CONFIG"); named != nullptr && *named != '\0') {
    *required = true;
    return named;
  }
  *required = false;
  std::string own;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
    own = std::string(config) + "/morvix/fleet.conf";
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    own = std::string(home) + "/.config/morvix/fleet.conf";
  }
  struct stat st;
  if (!own.empty() && lstat(own.c_str(), &st) == 0) return own;
  return kDefaultConfigFile;
}

// The configuration file's settings, under what the command line gives.
int configure(int argc, char** argv, Invocation& call) {
  bool required = false;
  const std::string path = configFile(argc, argv, &required);
  std::map<std::string, std::string> settings;
  std::string error;
  if (!readFleetConfig(path, required, settings, error)) return usage(error);
  for (const auto& [name, value] : settings) {
    if (name == "endpoints") call.etcd.endpoints = splitCommas(value);
    if (name == "cacert") call.etcd.cacert = value;
    if (name == "cert") call.etcd.cert = value;
    if (name == "key") call.etcd.key = value;
    if (name == "prefix") call.prefix = value;
    if (name == "host") call.host = value;
  }
  if (call.prefix.empty() || call.prefix.back() != '/') {
    return usage(path + ": the prefix must end in /");
  }
  if (!call.host.empty() && !isPlainName(call.host)) {
    return usage(path + ": a host is 1 to 64 letters, digits, '.', '_' or '-'");
  }
  return tool::kDone;
}

int run(int argc, char** argv) {
  Invocation call;
  if (const int status = configure(argc, argv, call); status != tool::kDone) return status;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    auto next = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    std::string value;
    if (word == "--help" || word == "-h") {
      std::fputs(kUsage, stdout);
      return tool::kDone;
    } else if (word == "--version") {
      std::printf("morvix-fleet %s\n", morvixGetLibraryVersion());
      return tool::kDone;
    } else if (word == "--config") {
      if (!next(value)) return usage("--config needs a file");
    } else if (word == "--endpoints") {
      if (!next(value)) return usage("--endpoints needs a value");
      call.etcd.endpoints = splitCommas(value);
    } else if (word == "--cacert") {
      if (!next(call.etcd.cacert)) return usage("--cacert needs a file");
    } else if (word == "--cert") {
      if (!next(call.etcd.cert)) return usage("--cert needs a file");
    } else if (word == "--key") {
      if (!next(call.etcd.key)) return usage("--key needs a file");
    } else if (word == "--prefix") {
      if (!next(call.prefix) || call.prefix.empty() || call.prefix.back() != '/') {
        return usage("--prefix needs a key prefix ending in /");
      }
    } else if (word == "--scope" || word == "--to") {
      std::string error;
      if (!next(value)) return usage(word + " needs a scope");
      if (!parseScope(value, word == "--scope" ? call.scope : call.to, error)) return usage(error);
      (word == "--scope" ? call.scopeGiven : call.toGiven) = true;
    } else if (word == "--comment") {
      if (!next(call.comment) || call.comment.size() > kLongestComment) {
        return usage("--comment takes a text of up to 500 bytes");
      }
    } else if (word == "--id" || word == "--expect") {
      if (!next(value) || (!isChangeSetId(value) && !(word == "--expect" && value == "none"))) {
        return usage(word + " takes a change set's id, as a write printed it" +
                     (word == "--expect" ? std::string(", or none") : std::string()));
      }
      (word == "--id" ? call.id : call.expect) = value;
    } else if (word == "--force") {
      call.force = true;
    } else if (word == "--keep-later") {
      call.keepLater = true;
    } else if (word == "--keep" &&
               (i + 1 >= argc || argv[i + 1][0] == '\0' ||
                std::string(argv[i + 1]).find_first_not_of("0123456789") != std::string::npos)) {
      // promote's --keep stands alone; prune's takes a number.
      call.keep = true;
    } else if (word == "--host") {
      if (!next(call.host) || !isPlainName(call.host)) {
        return usage("--host takes an id of 1 to 64 letters, digits, '.', '_' or '-'");
      }
    } else if (word == "--metrics-file") {
      if (!next(call.metricsFile) || call.metricsFile.empty()) {
        return usage("--metrics-file needs a file");
      }
    } else if (word == "--before") {
      if (!next(value) || (call.pruneBefore = parseUtcDate(value)) < 0) {
        return usage("--before takes a date, YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ (UTC)");
      }
    } else if (word == "--keep") {
      char* end = nullptr;
      if (!next(value) || value.empty() ||
          (errno = 0, call.keepNewest = std::strtol(value.c_str(), &end, 10)) < 1 || *end != '\0' ||
          errno != 0) {
        return usage("--keep takes the number of change sets of each scope to keep, 1 or more");
      }
    } else if (word == "--once") {
      call.once = true;
    } else if (word == "--verbose") {
      call.verbose = true;
    } else if (word == "--timeout") {
      char* end = nullptr;
      double seconds = 0;
      if (!next(value) || value.empty() ||
          !((seconds = std::strtod(value.c_str(), &end)) >= 0.01) || *end != '\0' ||
          seconds > 3600) {
        return usage("--timeout takes the seconds to wait for each answer, 0.01 to 3600");
      }
      call.etcd.timeout = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    } else if (word == "--lease-ttl" || word == "--max-lag") {
      char* end = nullptr;
      const long lowest = word == "--lease-ttl" ? 1 : 0;
      const long highest = word == "--lease-ttl" ? 30 : LONG_MAX;
      if (!next(value) || value.empty() ||
          (errno = 0, std::strtol(value.c_str(), &end, 10)) < lowest || *end != '\0' ||
          errno != 0 || std::strtol(value.c_str(), nullptr, 10) > highest) {
        return usage(word == "--lease-ttl" ? "--lease-ttl takes 1 to 30 seconds"
                                           : "--max-lag takes a number of revisions");
      }
      (word == "--lease-ttl" ? call.leaseTtl : call.maxLag) =
          std::strtol(value.c_str(), nullptr, 10);
    } else if (word == "--from" || word == "--count") {
      char* end = nullptr;
      if (!next(value) || value.empty() || (errno = 0, std::strtoll(value.c_str(), &end, 10)) < 1 ||
          *end != '\0' || errno != 0) {
        return usage(word + " takes a number of 1 or more");
      }
      (word == "--from" ? call.from : call.count) = std::strtoll(value.c_str(), nullptr, 10);
    } else if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
      return usage("unknown option " + word);
    } else {
      call.words.push_back(word);
      if (call.words.size() == 1) commandGiven() = word;
    }
  }
  if (call.words.empty()) return usage("no command given");
  if (call.etcd.endpoints.empty()) return usage("--endpoints names no endpoint");
  for (const std::string* file : {&call.etcd.cacert, &call.etcd.cert, &call.etcd.key}) {
    std::string bytes;
    std::string error;
    if (!file->empty() && !tool::readFile(*file, bytes, error)) return usage(error);
  }
  if (call.etcd.cert.empty() != call.etcd.key.empty()) {
    return usage("--cert and --key go together");
  }
  if (std::string error; !call.etcd.key.empty() && !privateToItsOwner(call.etcd.key, error)) {
    return usage(error);
  }
  const std::string& command = call.words[0];
  // Who etcd takes this client for, and what the command needs of it, for
  // a refusal to name.
  const Identity identity = identityOf(call.etcd);
  identityText() = identity.authenticated
                       ? "the user " + identity.name + " (its certificate's common name)"
                       : "a client without a certificate (" + identity.name + ")";
  const bool writes = command == "set-dword" || command == "set-string" || command == "set-item" ||
                      command == "remove" || command == "import" || command == "rollback" ||
                      command == "promote" || command == "prune" ||
                      (command == "members" && call.words.size() > 1 && call.words[1] == "set");
  if (command == "agent") {
    grantNeeded() = "read on " + membersPrefix(call.prefix) + " to the end of " +
                    valuesPrefix(call.prefix) + ", and readwrite on " + call.prefix +
                    "agents/HOST and " + call.prefix + "alive/HOST (see the manual's SECURITY)";
  } else {
    grantNeeded() = std::string(writes ? "readwrite" : "read") + " on the prefix " + call.prefix +
                    " (etcdctl role grant-permission ROLE " + (writes ? "readwrite" : "read") +
                    " " + call.prefix + " --prefix=true)";
  }
  if (command == "set-dword" || command == "set-string" || command == "set-item") {
    return setValue(call);
  }
  if (command == "remove") return remove(call);
  if (command == "export") return exportScope(call);
  if (command == "import") return importFile(call);
  if (command == "members") return members(call);
  if (command == "watch") return watchScope(call);
  if (command == "status") return status(call);
  if (command == "explain") return explain(call);
  if (command == "history") return history(call);
  if (command == "diff") return diff(call);
  if (command == "rollback") return rollback(call);
  if (command == "promote") return promote(call);
  if (command == "agent") return agent(call);
  if (command == "show") return show(call);
  if (command == "prune") return prune(call);
  return usage("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int status = run(argc, argv);
    if (std::fflush(stdout) != 0) return tool::kRefused;
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "morvix-fleet: %s\n", e.what());
    return tool::kRefused;
  }
}
