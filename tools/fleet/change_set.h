// A change set: one administrator's write to the fleet, recorded in the same
// etcd transaction as the write itself, so that the record and the change
// are made together or not at all. etcd keeps no record of who changed what
// and forgets its history at each compaction; these records stay.
//
// The record is a ChangeSet of fleet_records.proto, in its text form, which
// `etcdctl get` shows as it is:
//
//   # morvix.fleet.records.ChangeSet
//   id: "20261214-103400-3fa9c1"
//   who: "alice"
//   authenticated: true
//   time: 1765708440
//   scope: "group/canary"
//   command: "set-dword App Width 5"
//   comment: "wider windows for the canaries"
//   change {
//     key: "/morvix/v1/values/group/canary/app/width"
//     before: "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App]\r\n\"Width\"=dword:00000004\r\n"
//     after: "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App]\r\n\"Width\"=dword:00000005\r\n"
//   }
//
// A change without "before" or "after" says the key was not there. The
// summary, which the history keys hold, is the same without its changes,
// with a field "value" for each value of its key that the change set
// touched. Records of the earlier form (one field a line, every text
// percent-encoded) are read too.
#ifndef MORVIX_TOOLS_FLEET_CHANGE_SET_H_
#define MORVIX_TOOLS_FLEET_CHANGE_SET_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet_layout.h"

namespace morvix::fleet {

// One etcd key that a change set changed: its value before and after; none
// where it was not there.
struct KeyChange {
  std::string key;
  std::optional<std::string> before;
  std::optional<std::string> after;
};

struct ChangeSet {
  std::string id;
  std::string who;             // the identity that wrote it
  bool authenticated = false;  // whether etcd checked that identity (a client certificate)
  int64_t time = 0;            // seconds since 1970, by the writer's clock
  Scope scope;
  std::string command;  // the command as given
  std::string comment;
  std::string origin;  // "rollback of ID" or "promotion of ID from S": what it was made from
  std::vector<KeyChange> changes;
  // In a history key's summary: the values of that key it touched, as
  // historyValueName spells them.
  std::vector<std::string> values;
};

// The record (with its changes) or the summary (without, with its values).
std::string encodeChangeSet(const ChangeSet& set, bool withChanges);
// False, with `error`, when `text` is neither.
bool decodeChangeSet(std::string_view text, ChangeSet& set, std::string& error);

// A new id: the time it was made, UTC, then six random hexadecimal digits,
// "20261214-103400-3fa9c1", so that ids sort by time and say it.
std::string newChangeSetId(int64_t time, uint32_t random);
// The time an id was made; -1 when `id` is not one.
int64_t timeOfChangeSetId(std::string_view id);

// "ID by WHO at TIME", for messages.
std::string shownChangeSet(const ChangeSet& set);

// "2026-12-14 10:34:00 UTC".
std::string shownTime(int64_t time);

}  // namespace morvix::fleet

#endif  // MORVIX_TOOLS_FLEET_CHANGE_SET_H_
