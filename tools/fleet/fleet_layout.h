// Where a fleet's settings live in etcd, and how each is written there.
//
//   PREFIX values/all/KEY/NAME           a value for every machine
//   PREFIX values/group/GROUP/KEY/NAME   for the machines of a group
//   PREFIX values/host/HOST/KEY/NAME     for one machine
//   PREFIX members/HOST                  the groups of a machine, in order
//   PREFIX agents/HOST                   how the machine's agent stands
//   PREFIX alive/HOST                    there while its agent keeps a lease
//   PREFIX changes/ID                    a change set: who changed what, and when
//   PREFIX history/KEY/SCOPE/ID          the change sets that touched a key's values
//   PREFIX latest/SCOPE                  the id of the scope's newest change set
//   PREFIX made/ID                       empty: at which revision a change set was made
//
// The agents watch members/ up to the end of values/; what only the
// administrators' commands read lies outside that range, so that it costs
// the agents nothing.
//
// PREFIX is "/morvix/v1/" unless the administrator chose another. KEY is the
// key's path below Software\Quillmar and NAME the value's name, both folded
// by the hive's one folding rule, so that two spellings of one value are one
// etcd key. KEY's parts are joined by backslashes (the root is the empty
// KEY); in KEY and NAME every byte that could be taken for a separator or
// that a terminal would not show ('%', '/', '\' inside a name, '@', space,
// control characters and bytes past ASCII) is written %XX. The default value's
// empty NAME is "@".
//
// The value of an etcd key is the setting as two lines of a REGEDIT4 file,
// in the spelling it was given:
//
//   [HKEY_LOCAL_MACHINE\Software\Quillmar\MyApp\Window]
//   "Width"=dword:00000500
//
// which every registry type survives byte for byte, `etcdctl get` shows as
// it is, and the program's own importer reads.
#ifndef MORVIX_TOOLS_FLEET_FLEET_LAYOUT_H_
#define MORVIX_TOOLS_FLEET_FLEET_LAYOUT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "registry_tree.h"

namespace morvix::fleet {

using tool::RegistryValue;

inline constexpr std::string_view kDefaultPrefix = "/morvix/v1/";

struct Scope {
  enum class Kind { kAll, kGroup, kHost };
  Kind kind = Kind::kAll;
  std::string name;  // the group's or the host's; empty for kAll

  bool operator==(const Scope&) const = default;
};

// "all", "group/NAME" or "host/ID"; a NAME or ID is 1 to 64 letters,
// digits, '.', '_' or '-'. False, with `error`, otherwise.
bool parseScope(std::string_view text, Scope& scope, std::string& error);
std::string scopeText(const Scope& scope);

// Whether `name` may name a group or a host.
bool isPlainName(std::string_view name);

// The scopes a machine reads, the one that wins first: its host, its
// groups in their order, then all.
std::vector<Scope> scopesOf(const std::string& host, const std::vector<std::string>& groups);

// Every etcd key of a scope begins with this.
std::string scopePrefix(std::string_view prefix, const Scope& scope);

// A setting's place: the scope, and the key path and value name as given.
struct SettingPlace {
  Scope scope;
  std::string fullKeyPath;  // below HKEY_LOCAL_MACHINE: Software\Quillmar\...
  std::string name;         // empty: the default value
};

// "Width in App (group/canary)".
std::string shownPlace(const SettingPlace& place);

// The etcd key of a setting.
std::string settingKey(std::string_view prefix, const SettingPlace& place);

// The place an etcd key names, as far as the key tells it: the scope, and
// the key path and value name folded. False when it is not a setting's key.
bool placeOfKey(std::string_view prefix, std::string_view etcdKey, SettingPlace& place);

// The etcd key ranges (prefixes) that hold the values of the key at
// `fullKeyPath` and of every key below it: the whole scope for the root.
std::vector<std::string> settingRanges(std::string_view prefix, const Scope& scope,
                                       const std::string& fullKeyPath);

// A setting as etcd holds it, and back. `decodeSetting` checks that the
// value names the key and value its etcd key folds to; false, with
// `error`, when it does not, or is not a setting at all.
std::string encodeSetting(const std::string& fullKeyPath, const RegistryValue& value);
bool decodeSetting(std::string_view prefix, std::string_view etcdKey, std::string_view etcdValue,
                   SettingPlace& place, RegistryValue& value, std::string& error);

// A machine's member record: its groups, in order (see encodeMembers).
std::string memberKey(std::string_view prefix, std::string_view host);
// Every member record begins with this, and every setting with the
// values prefix.
std::string membersPrefix(std::string_view prefix);
std::string valuesPrefix(std::string_view prefix);

// An agent's status: the revision its hive holds, when it said so, and the
// settings it skipped. It stays when the agent goes; the alive key, under a
// lease the agent keeps, goes with it.
std::string agentKey(std::string_view prefix, std::string_view host);
std::string agentsPrefix(std::string_view prefix);
std::string aliveKey(std::string_view prefix, std::string_view host);
std::string alivePrefix(std::string_view prefix);

// A change set's record, and every change set, by id.
std::string changeKey(std::string_view prefix, std::string_view id);
std::string changesPrefix(std::string_view prefix);

// The history of a key: an etcd key for each change set that touched its
// values in a scope, whose etcd value is the change set's summary with the
// names of those values (as historyValueName spells them).
std::string historyKey(std::string_view prefix, const std::string& fullKeyPath, const Scope& scope,
                       std::string_view id);
std::string historyPrefix(std::string_view prefix);
std::string historyValueName(std::string_view name);
// The history ranges of a key, and (`below`) of every key below it.
std::vector<std::string> historyRanges(std::string_view prefix, const std::string& fullKeyPath,
                                       bool below);
// The scope and change set a history key names; false when it is not one.
bool historyEntryOf(std::string_view prefix, std::string_view historyKey, Scope& scope,
                    std::string& id);

// Every etcd key of the values of one key (not of the keys below it) in a
// scope begins with this.
std::string keyValuesPrefix(std::string_view prefix, const Scope& scope,
                            const std::string& fullKeyPath);

// An empty key for each change set, put with it: its id tells when it was
// made and the key's revision at which, so that a machine's lag is told in
// time without reading the records.
std::string madeKey(std::string_view prefix, std::string_view id);
std::string madePrefix(std::string_view prefix);

// The id of the newest change set of a scope, for a write that expects it.
std::string latestKey(std::string_view prefix, const Scope& scope);

// Bytes as text of one line that a terminal shows: every byte up to space,
// past '~', '%' and each of `alsoThese` written %XX; and back (false when
// an escape is not two hexadecimal digits).
std::string percentEncoded(std::string_view bytes, std::string_view alsoThese = "");
bool percentDecoded(std::string_view text, std::string& out);

// A setting an agent could not apply: its etcd key, the revision that put
// it, and why.
struct SkippedSetting {
  std::string key;
  int64_t revision = 0;
  std::string reason;

  bool operator==(const SkippedSetting&) const = default;
};

struct AgentReport {
  int64_t revision = 0;
  int64_t time = 0;  // seconds since 1970
  std::vector<SkippedSetting> skipped;
  int64_t drift = 0;       // managed values changed behind the agent's back
  std::string firstDrift;  // the first of them, "KEYPATH: NAME"
};
// An AgentReport of fleet_records.proto, in its text form; decodeReport
// reads the earlier form too ("revision N", "time T", a "skipped KEY at
// revision N: WHY" line for each, "drift N FIRST", one a line). False,
// with `error`, when `text` is neither.
std::string encodeReport(const AgentReport& report);
bool decodeReport(std::string_view text, AgentReport& report, std::string& error);
// A MemberRecord of fleet_records.proto, in its text form; decodeMembers
// reads the earlier form too (one group a line) and checks every name.
std::string encodeMembers(const std::vector<std::string>& groups);
bool decodeMembers(std::string_view text, std::vector<std::string>& groups, std::string& error);

}  // namespace morvix::fleet

#endif  // MORVIX_TOOLS_FLEET_FLEET_LAYOUT_H_
