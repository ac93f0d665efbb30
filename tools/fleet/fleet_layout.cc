/*
 * Maps the fleet's settings and records to etcd keys and values and back. Key paths and value
 * names are folded and percent-escaped, so each setting has one key text without stray separators;
 * placeOfKey reads such a key back to its scope and folded path. A setting's value is two REGEDIT4
 * lines that decodeSetting reparses and checks against its key. Agent reports and member records
 * are protobuf text, and their decoders fall back to an earlier line form.
 */
#include "fleet_layout.h"

#include <cstdlib>
#include <set>

#include "fleet_records.h"
#include "fleet_records.pb.h"
#include "key_paths.h"
#include "printable_text.h"
#include "reg_export.h"
#include "reg_import.h"
#include "registry_names.h"
#include "registry_reason.h"

namespace morvix::fleet {
namespace {

using registry_names::folded;
using tool::RegChange;

constexpr size_t kLongestPlainName = 64;
constexpr std::string_view kValues = "values/";
constexpr std::string_view kMembers = "members/";

}  // namespace

// Each byte is judged as unsigned, so bytes past ASCII are escaped, along with space, control
// bytes, DEL, '%' and each byte of `alsoThese`; digits are uppercase. A space becomes "%20", and
// the bytes C3 A9 become "%C3%A9".
std::string percentEncoded(std::string_view bytes, std::string_view alsoThese) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '%' || alsoThese.find(c) != std::string_view::npos) {
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// Only the uppercase hexadecimal that percentEncoded writes is accepted, so "%2f" is refused. A
// '%' with fewer than two bytes after it also fails: in "a%2", i is 1, and 1 + 2 is not below the
// size 3.
bool percentDecoded(std::string_view text, std::string& out) {
  out.clear();
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = digit(text[i + 1]);
    const int low = digit(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

namespace {

// A folded name with every byte that could pass for a separator, or that a
// terminal would not show, written %XX.
std::string escaped(std::string_view name) { return percentEncoded(folded(name), "/\\@"); }

bool unescaped(std::string_view text, std::string& out) { return percentDecoded(text, out); }

// Folds and escapes each name that forEachName yields from the path callerPathOf gives, and joins
// the names with backslashes. Because escaped writes a backslash inside a name as %5C, every raw
// backslash in the result is a join. A path with no names gives the empty string.
std::string keyPart(const std::string& fullKeyPath) {
  std::string key;
  registry_names::forEachName(tool::callerPathOf(fullKeyPath), "\\", true,
                              [&](std::string_view part) {
                                if (!key.empty()) key += '\\';
                                key += escaped(part);
                                return true;
                              });
  return key;
}

}  // namespace

// At most 64 ASCII letters, digits, '.', '_' and '-'. No '/' can appear, so a scope's text splits
// at its one slash, and no byte of the name needs escaping.
bool isPlainName(std::string_view name) {
  if (name.empty() || name.size() > kLongestPlainName) return false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

// Only the exact text "all" means the whole fleet. Otherwise, the text before the first slash must
// be group or host, and the rest a plain name. "group/canary" gives a group scope; "group",
// "all/x" and "host/a/b" are refused.
bool parseScope(std::string_view text, Scope& scope, std::string& error) {
  if (text == "all") {
    scope = {Scope::Kind::kAll, ""};
    return true;
  }
  const size_t slash = text.find('/');
  const std::string_view kind = text.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? "" : text.substr(slash + 1);
  if ((kind == "group" || kind == "host") && isPlainName(name)) {
    scope = {kind == "group" ? Scope::Kind::kGroup : Scope::Kind::kHost, std::string(name)};
    return true;
  }
  error =
      "a scope is all, group/NAME or host/ID, a NAME or ID of 1 to 64 letters, digits, '.', "
      "'_' or '-', not '" +
      std::string(text) + "'";
  return false;
}

std::string scopeText(const Scope& scope) {
  switch (scope.kind) {
    case Scope::Kind::kAll: return "all";
    case Scope::Kind::kGroup: return "group/" + scope.name;
    case Scope::Kind::kHost: return "host/" + scope.name;
  }
  return {};
}

// The order is the precedence. explain reports the first scope holding a value as the one that
// gives it: the host's own scope first, then the groups, and all last.
std::vector<Scope> scopesOf(const std::string& host, const std::vector<std::string>& groups) {
  std::vector<Scope> scopes{{Scope::Kind::kHost, host}};
  for (const std::string& group : groups) scopes.push_back({Scope::Kind::kGroup, group});
  scopes.push_back({Scope::Kind::kAll, ""});
  return scopes;
}

std::string scopePrefix(std::string_view prefix, const Scope& scope) {
  return valuesPrefix(prefix) + scopeText(scope) + "/";
}

std::string shownPlace(const SettingPlace& place) {
  return tool::shownValueIn(place.name, place.fullKeyPath) + " (" + scopeText(place.scope) + ")";
}

// The default value is written "@". Because escaped writes any '@' in a real name as %40, a bare
// "@" can only mean the default, and because an escaped name holds no '/', the last slash always
// starts the name.
std::string settingKey(std::string_view prefix, const SettingPlace& place) {
  return scopePrefix(prefix, place.scope) + keyPart(place.fullKeyPath) + "/" +
         (place.name.empty() ? std::string("@") : escaped(place.name));
}

bool placeOfKey(std::string_view prefix, std::string_view etcdKey, SettingPlace& place) {
  const std::string values = valuesPrefix(prefix);
  if (etcdKey.substr(0, values.size()) != values) return false;
  std::string_view rest = etcdKey.substr(values.size());
  const size_t first = rest.find('/');
  if (first == std::string_view::npos) return false;
  // A scope of all takes one segment, and group or host takes two. For "group/canary/APP/Width",
  // the first slash is at 5 and the scope ends at the slash at 12, leaving "APP/Width" for the key
  // and name.
  const size_t scopeEnd = rest.substr(0, first) == "all" ? first : rest.find('/', first + 1);
  std::string error;
  if (scopeEnd == std::string_view::npos ||
      !parseScope(rest.substr(0, scopeEnd), place.scope, error)) {
    return false;
  }
  rest = rest.substr(scopeEnd + 1);
  const size_t nameStart = rest.rfind('/');
  if (nameStart == std::string_view::npos) return false;
  std::string key;
  std::string part;
  size_t start = 0;
  const std::string_view keyText = rest.substr(0, nameStart);
  // The root key leaves keyText empty and skips the loop. An empty part, from two adjacent
  // backslashes or a leading one, is refused.
  while (start < keyText.size()) {
    const size_t end = std::min(keyText.find('\\', start), keyText.size());
    if (end == start || !unescaped(keyText.substr(start, end - start), part)) return false;
    key += "\\" + part;
    start = end + 1;
  }
  const std::string_view name = rest.substr(nameStart + 1);
  if (name.empty()) return false;
  if (name == "@") {
    place.name.clear();
  } else if (!unescaped(name, place.name)) {
    return false;
  }
  // The path rebuilt here is the folded, unescaped one, not the spelling the value was given in;
  // decodeSetting replaces it with that spelling.
  place.fullKeyPath = std::string(tool::kRootKey) + key;
  return true;
}

// Returns two prefixes rather than the bare key text, so that the key "app" does not take in a
// sibling such as "apple".
std::vector<std::string> settingRanges(std::string_view prefix, const Scope& scope,
                                       const std::string& fullKeyPath) {
  if (tool::callerPathOf(fullKeyPath).empty()) return {scopePrefix(prefix, scope)};
  // The key's own values lie at "KEY/NAME", its subkeys' at "KEY\SUB/NAME".
  const std::string key = scopePrefix(prefix, scope) + keyPart(fullKeyPath);
  return {key + "/", key + "\\"};
}

std::string encodeSetting(const std::string& fullKeyPath, const RegistryValue& value) {
  return "[" + tool::fileKeyOf(fullKeyPath) + "]\r\n" + tool::regedit4ValueLine(value) + "\r\n";
}

bool decodeSetting(std::string_view prefix, std::string_view etcdKey, std::string_view etcdValue,
                   SettingPlace& place, RegistryValue& value, std::string& error) {
  if (!placeOfKey(prefix, etcdKey, place)) {
    error = "not a setting's key";
    return false;
  }
  std::vector<RegChange> changes;
  std::string parseError;
  // The text must parse as exactly one key line followed by one value line; anything more or less
  // is refused.
  if (!tool::parseRegFile("REGEDIT4\r\n" + std::string(etcdValue), changes, parseError) ||
      changes.size() != 2 || changes[0].kind != RegChange::Kind::kKey ||
      changes[1].kind != RegChange::Kind::kValue) {
    error = "not one value of a registry file" + (parseError.empty() ? "" : ": " + parseError);
    return false;
  }
  place.fullKeyPath = changes[1].keyPath;
  place.name = changes[1].name;
  value = {changes[1].name, changes[1].type, changes[1].data};
  // The place now carries the value's own spelling, and the key derived from it must equal the
  // etcd key itself. So a value stored under a key it does not name is refused, while another
  // spelling that folds to the same key passes.
  if (settingKey(prefix, place) != etcdKey) {
    error = "it names another key or value than its etcd key";
    return false;
  }
  return true;
}

std::string memberKey(std::string_view prefix, std::string_view host) {
  return std::string(prefix) + std::string(kMembers) + std::string(host);
}

std::string membersPrefix(std::string_view prefix) {
  return std::string(prefix) + std::string(kMembers);
}

std::string valuesPrefix(std::string_view prefix) {
  return std::string(prefix) + std::string(kValues);
}

std::string agentsPrefix(std::string_view prefix) { return std::string(prefix) + "agents/"; }

std::string agentKey(std::string_view prefix, std::string_view host) {
  return agentsPrefix(prefix) + std::string(host);
}

std::string alivePrefix(std::string_view prefix) { return std::string(prefix) + "alive/"; }

std::string aliveKey(std::string_view prefix, std::string_view host) {
  return alivePrefix(prefix) + std::string(host);
}

std::string changesPrefix(std::string_view prefix) { return std::string(prefix) + "changes/"; }

std::string changeKey(std::string_view prefix, std::string_view id) {
  return changesPrefix(prefix) + std::string(id);
}

std::string historyPrefix(std::string_view prefix) { return std::string(prefix) + "history/"; }

// KEY holds no '/' and the id follows the last slash, so historyEntryOf finds the scope, which may
// hold a slash of its own, between the first and last slashes. The root's empty KEY gives
// "history//SCOPE/ID".
std::string historyKey(std::string_view prefix, const std::string& fullKeyPath, const Scope& scope,
                       std::string_view id) {
  return historyPrefix(prefix) + keyPart(fullKeyPath) + "/" + scopeText(scope) + "/" +
         std::string(id);
}

std::string historyValueName(std::string_view name) {
  return name.empty() ? std::string("@") : escaped(name);
}

// Without `below`, only the key's own entries are included. For the root with `below`, every
// history key is included. Otherwise the key's own entries and its subkeys' are included, split as
// in settingRanges so that siblings sharing a beginning stay out.
std::vector<std::string> historyRanges(std::string_view prefix, const std::string& fullKeyPath,
                                       bool below) {
  const std::string key = historyPrefix(prefix) + keyPart(fullKeyPath);
  if (!below) return {key + "/"};
  if (tool::callerPathOf(fullKeyPath).empty()) return {historyPrefix(prefix)};
  return {key + "/", key + "\\"};
}

bool historyEntryOf(std::string_view prefix, std::string_view historyKey, Scope& scope,
                    std::string& id) {
  const std::string start = historyPrefix(prefix);
  if (historyKey.substr(0, start.size()) != start) return false;
  std::string_view rest = historyKey.substr(start.size());
  // KEY/SCOPE/ID, where KEY holds no '/'.
  const size_t keyEnd = rest.find('/');
  const size_t idStart = rest.rfind('/');
  // Fewer than two slashes fails. "APP/group/canary/ID" gives keyEnd 3 and the scope text
  // "group/canary"; "APP/all/ID" gives "all".
  if (keyEnd == std::string_view::npos || idStart <= keyEnd) return false;
  std::string error;
  if (!parseScope(rest.substr(keyEnd + 1, idStart - keyEnd - 1), scope, error)) return false;
  id = std::string(rest.substr(idStart + 1));
  return !id.empty();
}

std::string keyValuesPrefix(std::string_view prefix, const Scope& scope,
                            const std::string& fullKeyPath) {
  return scopePrefix(prefix, scope) + keyPart(fullKeyPath) + "/";
}

std::string madePrefix(std::string_view prefix) { return std::string(prefix) + "made/"; }

std::string madeKey(std::string_view prefix, std::string_view id) {
  return madePrefix(prefix) + std::string(id);
}

std::string latestKey(std::string_view prefix, const Scope& scope) {
  return std::string(prefix) + "latest/" + scopeText(scope);
}

namespace {

// "KEY at revision N: WHY", as the earlier reports wrote a skipped setting.
SkippedSetting earlierSkipped(const std::string& text) {
  static constexpr std::string_view kAt = " at revision ";
  // Tries each occurrence of " at revision " in turn and takes the first one followed by a number
  // and ": ", so a key whose own text holds that phrase still splits right. With no match, the
  // whole text becomes the reason, with an empty key and revision 0.
  for (size_t at = text.find(kAt); at != std::string::npos; at = text.find(kAt, at + 1)) {
    char* stop = nullptr;
    const char* number = text.c_str() + at + kAt.size();
    const long long revision = std::strtoll(number, &stop, 10);
    if (stop != number && stop[0] == ':' && stop[1] == ' ') {
      return {text.substr(0, at), revision, std::string(stop + 2)};
    }
  }
  return {"", 0, text};
}

bool decodeEarlierReport(std::string_view text, AgentReport& report, std::string& error) {
  bool revision = false;
  bool time = false;
  int number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string line(text.substr(0, end));
    // Steps past the newline, or to the end when the last line has none. So a final newline ends
    // the loop, while a blank line inside the text is refused because its word is empty.
    text.remove_prefix(std::min(end + 1, text.size()));
    const size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    char* stop = nullptr;
    bool fine = true;
    if (word == "revision" || word == "time") {
      const long long value = std::strtoll(rest.c_str(), &stop, 10);
      fine = !rest.empty() && *stop == '\0' && value >= 0;
      (word == "revision" ? report.revision : report.time) = value;
      (word == "revision" ? revision : time) = true;
    } else if (word == "skipped") {
      report.skipped.push_back(earlierSkipped(rest));
    } else if (word == "drift") {
      const long long value = std::strtoll(rest.c_str(), &stop, 10);
      // Needs a drift count of at least 1, then, optionally, a space and the first drifted value.
      // "drift 3 APP: Width" gives 3 and "APP: Width"; "drift 3" gives an empty first.
      fine = !rest.empty() && value >= 1 && (*stop == ' ' || *stop == '\0');
      report.drift = value;
      report.firstDrift = fine && *stop == ' ' ? std::string(stop + 1) : std::string();
    } else {
      fine = false;
    }
    if (!fine) {
      error = "line " + std::to_string(number) + " is not part of an agent's report";
      return false;
    }
  }
  if (!revision || !time) {
    error = "an agent's report without its revision or time";
    return false;
  }
  return true;
}

// Empty names are passed over, so blank lines of the earlier form do no harm. A repeated group
// keeps only its first place, and the order is otherwise kept, since scopesOf ranks groups in that
// order.
bool checkedGroups(std::vector<std::string> given, std::vector<std::string>& groups,
                   std::string& error) {
  std::set<std::string> seen;
  for (std::string& group : given) {
    if (group.empty()) continue;
    if (!isPlainName(group)) {
      error = "a group name of 1 to 64 letters, digits, '.', '_' or '-' was expected, not '" +
              tool::printableText(group) + "'";
      return false;
    }
    if (seen.insert(group).second) groups.push_back(std::move(group));
  }
  return true;
}

}  // namespace

std::string encodeReport(const AgentReport& report) {
  records::AgentReport record;
  record.set_revision(report.revision);
  record.set_time(report.time);
  for (const SkippedSetting& skipped : report.skipped) {
    records::Skipped* kept = record.add_skipped();
    kept->set_key(skipped.key);
    kept->set_revision(skipped.revision);
    kept->set_reason(skipped.reason);
  }
  record.set_drift(report.drift);
  record.set_first_drift(report.firstDrift);
  return records::printed(record);
}

bool decodeReport(std::string_view text, AgentReport& report, std::string& error) {
  report = {};
  if (!records::isRecordText(text)) return decodeEarlierReport(text, report, error);
  records::AgentReport record;
  if (!records::parsed(text, record, error)) return false;
  // A negative revision, time or drift is refused with the same message as a missing revision or
  // time.
  if (!record.has_revision() || !record.has_time() || record.revision() < 0 ||
      record.time() < 0 || record.drift() < 0) {
    error = "an agent's report without its revision or time";
    return false;
  }
  report.revision = record.revision();
  report.time = record.time();
  for (const records::Skipped& skipped : record.skipped()) {
    report.skipped.push_back({skipped.key(), skipped.revision(), skipped.reason()});
  }
  report.drift = record.drift();
  report.firstDrift = record.first_drift();
  return true;
}

std::string encodeMembers(const std::vector<std::string>& groups) {
  records::MemberRecord record;
  for (const std::string& group : groups) record.add_group(group);
  return records::printed(record);
}

bool decodeMembers(std::string_view text, std::vector<std::string>& groups, std::string& error) {
  groups.clear();
  std::vector<std::string> given;
  if (records::isRecordText(text)) {
    records::MemberRecord record;
    if (!records::parsed(text, record, error)) return false;
    given.assign(record.group().begin(), record.group().end());
  } else {
    // The earlier form: one group a line.
    while (!text.empty()) {
      const size_t end = text.find('\n');
      given.emplace_back(text.substr(0, end));
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
  }
  return checkedGroups(std::move(given), groups, error);
}

}  // namespace morvix::fleet
