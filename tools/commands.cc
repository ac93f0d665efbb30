#include "commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "hive_problem.h"
#include "json_output.h"
#include "morvix.h"
#include "printable_text.h"
#include "reg_export.h"
#include "reg_import.h"
#include "registry_text.h"
#include "registry_tree.h"

namespace morvix::tool {
namespace {

struct Arguments {
  std::vector<std::string> positional;
  std::set<std::string> flags;                // the command's options given (--raw, --json)
  std::map<std::string, std::string> values;  // its options with a value (--file F)

  bool has(const char* flag) const { return flags.count(flag) != 0; }
  const std::string* value(const char* option) const {
    const auto found = values.find(option);
    return found != values.end() ? &found->second : nullptr;
  }
};

struct Command {
  const char* name;
  const char* usage;
  const char* help;
  size_t minimum;  // positional arguments
  size_t maximum;
  const char* flags;         // the command's own options, separated by spaces
  const char* valueOptions;  // its options that take a value, separated by spaces
  bool writes;               // changes the registry
  int (*run)(Session&, const Arguments&);
};

// True when `word` is one of the space-separated `options`.
bool isOneOf(const std::string& word, const char* options) {
  if (options == nullptr) return false;
  std::string_view rest(options);
  while (!rest.empty()) {
    const size_t space = rest.find(' ');
    if (rest.substr(0, space) == word) return true;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return false;
}

const Command* findCommand(const std::string& name);

int usageError(Session& session, const Command& command, const std::string& reason) {
  std::fprintf(session.diagnostics, "morvix: %s\nusage: morvix %s\n", reason.c_str(),
               command.usage);
  return kBadUsage;
}

int failure(Session& session, const std::string& reason) {
  std::fprintf(session.diagnostics, "morvix: %s\n", reason.c_str());
  return kFailed;
}

// The library reads texts into a buffer of this many bytes, terminator
// included.
constexpr size_t kLongestReadableText = 511;

// A number of 0 or more, for --depth and --count.
bool parseCount(const std::string& text, long* count) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  *count = std::strtol(text.c_str(), nullptr, 10);
  return errno == 0;
}

// A value read for get-* --json: where it lies and what it holds.
void printValueJson(Session& session, const Arguments& a, Json data) {
  const Json document{{"key", fullKeyPath(a.positional[0])},
                      {"name", a.positional[1]},
                      {"data", std::move(data)}};
  std::fputs(jsonText(document).c_str(), session.out);
}

bool parseHex(const std::string& text, std::string& bytes) {
  if (text.size() % 2 != 0) return false;
  bytes.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const std::string pair = text.substr(i, 2);
    if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    bytes += static_cast<char>(std::strtoul(pair.c_str(), nullptr, 16));
  }
  return true;
}

// A number from -2147483648 to 4294967295, in decimal or 0x hexadecimal;
// those past 2147483647 are stored as the same 32 bits.
bool parseNumber(const std::string& text, int32_t& value) {
  if (text.empty()) return false;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  const size_t signLength = (!hex && digits[0] == '-') ? 1 : 0;
  if (digits.size() == signLength) return false;
  if (digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789", signLength) !=
      std::string::npos) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
  if (errno != 0 || *end != '\0' || parsed < INT32_MIN || parsed > int64_t{UINT32_MAX}) return false;
  value = static_cast<int32_t>(static_cast<uint32_t>(parsed));
  return true;
}

bool readFile(const std::string& name, std::string& bytes) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(name == "-" ? nullptr : std::fopen(name.c_str(), "rb"),
                                             &std::fclose);
  FILE* in = name == "-" ? stdin : file.get();
  if (in == nullptr) return false;
  bytes.clear();
  char buffer[65536];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) bytes.append(buffer, got);
  return !std::ferror(in);
}

struct KillItem {
  void operator()(Item* item) const { itemKill(item); }
};

// --- the commands ----------------------------------------------------------

int runVersion(Session& session, const Arguments&) {
  std::fprintf(session.out, "%s\n", morvixGetLibraryVersion());
  return kDone;
}

int runGetDword(Session& session, const Arguments& a) {
  int failed = 0;
  const int value =
      cfgGetDword(a.positional[0].c_str(), a.positional[1].c_str(), &failed, session.diagnostics);
  if (failed) return kFailed;
  if (a.has("--json")) {
    printValueJson(session, a, value);
  } else {
    std::fprintf(session.out, "%d\n", value);
  }
  return kDone;
}

int runSetDword(Session& session, const Arguments& a);
int runGetString(Session& session, const Arguments& a) {
  char* text = cfgGetString(a.positional[0].c_str(), a.positional[1].c_str(), session.diagnostics);
  if (text == nullptr) return kFailed;
  const std::string value(text);
  allocmFreeFixed(text);
  if (a.has("--json")) {
    printValueJson(session, a, value);
  } else {
    // In a batch every answer is one line: a text that holds a line end or
    // a backslash is printed escaped, so that it cannot pass for another.
    std::fprintf(session.out, "%s\n", session.batch ? printableText(value).c_str() : value.c_str());
  }
  return kDone;
}

int runSetString(Session& session, const Arguments& a) {
  const char* text = a.positional.size() > 2 ? a.positional[2].c_str() : nullptr;
  if (cfgSetString(a.positional[0].c_str(), a.positional[1].c_str(), text, session.diagnostics) !=
      0) {
    return kFailed;
  }
  if (text != nullptr && a.positional[2].size() > kLongestReadableText) {
    std::fprintf(session.diagnostics,
                 "morvix: warning: the text of %zu characters was stored, but the library reads "
                 "texts only up to %zu characters: get-string will not read it back\n",
                 a.positional[2].size(), kLongestReadableText);
  }
  return kDone;
}

int runGetItem(Session& session, const Arguments& a) {
  if (a.has("--raw") && a.has("--json")) {
    return usageError(session, *findCommand("get-item"), "give --raw or --json, not both");
  }
  const std::unique_ptr<Item, KillItem> item(
      cfgGetItem(a.positional[0].c_str(), a.positional[1].c_str(), session.diagnostics));
  if (!item) return kFailed;
  if (a.has("--json")) {
    printValueJson(session, a, hexOf(item->data, item->length));
  } else if (a.has("--raw")) {
    std::fwrite(item->data, 1, item->length, session.out);
  } else {
    std::fprintf(session.out, "%s\n", hexOf(item->data, item->length).c_str());
  }
  return kDone;
}

int runSetItem(Session& session, const Arguments& a);
int runRemove(Session& session, const Arguments& a) {
  const char* name = a.positional.size() > 1 ? a.positional[1].c_str() : nullptr;
  // A path of separators only, or an unset shell variable, names the root:
  // every setting there is.
  if (name == nullptr && fullKeyPath(a.positional[0]) == kRootKey && !a.has("--force")) {
    return usageError(session, *findCommand("remove"),
                      "refusing to remove the root " + std::string(kRootKey) +
                          " and every setting below it; give --force to remove it");
  }
  return cfgRemoveValue(a.positional[0].c_str(), name, session.diagnostics) == 0 ? kDone : kFailed;
}

// A key removed by another program while it was being read.
bool isGone(LONG status) { return status == ERROR_FILE_NOT_FOUND || status == ERROR_KEY_DELETED; }

// A key of a tree or watch that could not be read: the registry's reason.
int cannotRead(Session& session, const std::string& path, LONG status) {
  return failure(session, "cannot read " + printableText(path, false) + " (registry error " +
                              std::to_string(status) + ")");
}

// A key the listing and the tree show: refused with the registry's reason.
int cannotOpen(Session& session, const std::string& path, LONG status) {
  if (status == ERROR_FILE_NOT_FOUND) return failure(session, "no key " + printableText(path, false));
  return failure(session, "cannot open " + printableText(path, false) + " (registry error " +
                              std::to_string(status) + ")");
}

std::string valueLine(const RegistryValue& value) {
  return (value.name.empty() ? std::string("(default)") : printableText(value.name, false)) +
         " = " + typeName(value.type) + " " + describeValue(value);
}

Json keyJson(const std::string& path, const std::vector<RegistryValue>& values) {
  Json listed = Json::array();
  for (const RegistryValue& value : values) listed.push_back(valueJson(value));
  return Json{{"key", path}, {"values", std::move(listed)}};
}

int runList(Session& session, const Arguments& a) {
  const std::string path = fullKeyPath(a.positional.empty() ? "" : a.positional[0]);
  RegistryKey key;
  std::vector<std::string> subkeys;
  std::vector<RegistryValue> values;
  LONG status = key.open(path, KEY_READ);
  if (status == ERROR_SUCCESS) status = key.subkeys(subkeys);
  if (status == ERROR_SUCCESS) status = key.values(values);
  if (status != ERROR_SUCCESS) return cannotOpen(session, path, status);
  if (a.has("--json")) {
    Json document = keyJson(path, values);
    document["subkeys"] = subkeys;
    std::fputs(jsonText(document).c_str(), session.out);
    return kDone;
  }
  std::fprintf(session.out, "%s\\\n", printableText(path, false).c_str());
  for (const std::string& name : subkeys) {
    std::fprintf(session.out, "  %s\\\n", printableText(name, false).c_str());
  }
  for (const RegistryValue& value : values) {
    std::fprintf(session.out, "  %s\n", valueLine(value).c_str());
  }
  return kDone;
}

int runTree(Session& session, const Arguments& a) {
  const std::string path = fullKeyPath(a.positional.empty() ? "" : a.positional[0]);
  long deepest = -1;  // levels below PATH to show; -1: all
  if (const std::string* depth = a.value("--depth"); depth != nullptr &&
                                                     !parseCount(*depth, &deepest)) {
    return usageError(session, *findCommand("tree"),
                      "--depth takes a number of 0 or more, not '" + *depth + "'");
  }
  RegistryKey key;
  if (const LONG status = key.open(path, KEY_READ); status != ERROR_SUCCESS) {
    return cannotOpen(session, path, status);
  }
  const bool json = a.has("--json");
  // For --json: the document being built, and where each open level's
  // subkeys go.
  Json document;
  std::vector<Json*> levels;
  // A subkey that cannot be read is shown by name, without its contents,
  // and the tree ends in a failure that names it; one removed meanwhile
  // is just not there.
  std::string unread;
  LONG unreadStatus = ERROR_SUCCESS;
  walkTree(path, [&](const KeyVisit& visit) {
    const bool deepestShown = deepest >= 0 && visit.depth >= deepest;
    if (!isGone(visit.status) && visit.status != ERROR_SUCCESS && unread.empty()) {
      unread = visit.path;
      unreadStatus = visit.status;
    }
    if (json) {
      levels.resize(static_cast<size_t>(visit.depth));
      Json node = keyJson(visit.path, visit.values);
      if (visit.status != ERROR_SUCCESS) node["error"] = visit.status;
      node["subkeys"] = Json::array();
      Json& placed = levels.empty() ? (document = std::move(node))
                                    : levels.back()->emplace_back(std::move(node));
      if (deepestShown) {
        placed["subkeys"] = visit.subkeys;  // by name only
      } else {
        levels.push_back(&placed["subkeys"]);
      }
      return deepestShown ? kSkipSubkeys : ERROR_SUCCESS;
    }
    const std::string indent(2 * static_cast<size_t>(visit.depth), ' ');
    if (visit.depth == 0) {
      std::fprintf(session.out, "%s\\\n", printableText(path, false).c_str());
    } else {
      std::fprintf(session.out, "%.*s  %s\\\n", static_cast<int>(indent.size()) - 2,
                   indent.c_str(), printableText(visit.name, false).c_str());
    }
    for (const RegistryValue& value : visit.values) {
      std::fprintf(session.out, "%s  %s\n", indent.c_str(), valueLine(value).c_str());
    }
    return deepestShown ? kSkipSubkeys : ERROR_SUCCESS;
  });
  if (json) std::fputs(jsonText(document).c_str(), session.out);
  if (!unread.empty()) return cannotRead(session, unread, unreadStatus);
  return kDone;
}

// What a watch compares: each key's values, by full path.
using Snapshot = std::map<std::string, std::map<std::string, std::pair<DWORD, std::string>>>;

// `unread` receives the first key that could not be read, for a reason
// other than its removal, and `status` why.
Snapshot snapshotOf(const std::string& path, bool subtree, std::string* unread, LONG* status) {
  constexpr LONG kStopTheWalk = -1;  // not a registry error: what the walk should see is seen
  Snapshot snapshot;
  walkTree(path, [&](const KeyVisit& key) {
    if (isGone(key.status)) return ERROR_SUCCESS;  // gone meanwhile: not there
    if (key.status != ERROR_SUCCESS) {
      *unread = key.path;
      *status = key.status;
      return key.status;
    }
    auto& values = snapshot[key.path];
    for (const RegistryValue& value : key.values) values[value.name] = {value.type, value.data};
    if (!subtree && key.depth == 0) {
      // The watched key's subkeys are part of it: their names, not their values.
      for (const std::string& name : key.subkeys) snapshot[key.path + "\\" + name];
      return kStopTheWalk;
    }
    return ERROR_SUCCESS;
  });
  return snapshot;
}

// One line for each change between two snapshots; how many.
long printChanges(FILE* out, const Snapshot& before, const Snapshot& after) {
  long lines = 0;
  auto print = [&](const char* what, const std::string& key, const std::string* value,
                   const std::string& rest) {
    std::fprintf(out, "%s %s%s%s%s\n", what, printableText(key, false).c_str(),
                 value != nullptr ? " " : "",
                 value != nullptr ? printableText(value->empty() ? "@" : *value).c_str() : "",
                 rest.c_str());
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

#if defined(_WIN32)
BOOL WINAPI leaveOnControlC(DWORD) { ExitProcess(0); }
#else
void leaveOnControlC(int) { _exit(0); }  // every line was flushed already
#endif

int runWatch(Session& session, const Arguments& a) {
  const std::string path = fullKeyPath(a.positional[0]);
  const bool subtree = a.has("--subtree");
  long remaining = -1;  // changes (lines) to report before leaving; -1: no end
  if (const std::string* count = a.value("--count");
      count != nullptr && (!parseCount(*count, &remaining) || remaining < 1)) {
    return usageError(session, *findCommand("watch"),
                      "--count takes a number of 1 or more, not '" + *count + "'");
  }
  RegistryKey key;
  if (key.open(path, KEY_READ) != ERROR_SUCCESS) return failure(session, "no key " + path);
#if defined(_WIN32)
  SetConsoleCtrlHandler(leaveOnControlC, TRUE);
#else
  std::signal(SIGINT, leaveOnControlC);
#endif
  std::string unread;
  LONG unreadStatus = ERROR_SUCCESS;
  Snapshot before = snapshotOf(path, subtree, &unread, &unreadStatus);
  if (!unread.empty()) return cannotRead(session, unread, unreadStatus);
  // On standard error: what a script reads from the watch is its changes.
  std::fprintf(session.diagnostics, "watching %s%s\n", path.c_str(), subtree ? " and below" : "");
  std::fflush(session.diagnostics);
  while (remaining != 0) {
    const LONG status = RegNotifyChangeKeyValue(
        key.get(), subtree ? TRUE : FALSE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
        nullptr, FALSE);
    if (status != ERROR_SUCCESS) {
      return failure(session, "cannot watch " + path + " (registry error " +
                                  std::to_string(status) + ")");
    }
    Snapshot after = snapshotOf(path, subtree, &unread, &unreadStatus);
    if (!unread.empty()) return cannotRead(session, unread, unreadStatus);
    const long changes = printChanges(session.out, before, after);
    if (std::fflush(session.out) != 0) return kFailed;  // the reader has gone
    before = std::move(after);
    if (before.find(path) == before.end()) {
      return failure(session, "the key " + path + " was removed");
    }
    if (remaining > 0) remaining = std::max(0L, remaining - changes);
  }
  return kDone;
}

int runExport(Session& session, const Arguments& a) {
  const std::string path = fullKeyPath(a.positional.empty() ? "" : a.positional[0]);
  std::string file;
  const LONG status = exportTree(path, file);
  if (status == kKeyNameWithALineEnd) {
    return failure(session, "cannot export " + path +
                                ": a key name holds a line end, which a registry file cannot hold");
  }
  if (status != ERROR_SUCCESS) {
    return failure(session, "cannot export " + path + " (registry error " +
                                std::to_string(status) + ")");
  }
  std::fwrite(file.data(), 1, file.size(), session.out);
  return kDone;
}

int runImport(Session& session, const Arguments& a) {
  const std::string& name = a.positional[0];
  std::string bytes;
  if (!readFile(name, bytes)) return failure(session, "cannot read " + name);
  std::vector<RegChange> changes;
  std::string error;
  if (!parseRegFile(bytes, changes, error)) {
    return failure(session, name + ": " + error + "; nothing was imported");
  }
  ImportCounts counts;
  if (a.has("--dry-run")) {
    describeChanges(changes, session.out, counts);
    std::fprintf(session.out,
                 "would import %s: %d keys and %d values written, %d keys and %d values removed\n",
                 name.c_str(), counts.keysWritten, counts.valuesWritten, counts.keysRemoved,
                 counts.valuesRemoved);
    return kDone;
  }
  // A long import shows how far it got, on a terminal that is watching.
  const auto started = std::chrono::steady_clock::now();
  bool shown = false;
  auto progress = [&](size_t done, size_t total) {
    if (std::chrono::steady_clock::now() - started < std::chrono::seconds(1)) return;
    std::fprintf(session.diagnostics, "\rimporting: %zu of %zu changes", done, total);
    std::fflush(session.diagnostics);
    shown = true;
  };
  const bool watched = !session.batch && isatty(fileno(session.diagnostics)) != 0;
  bool transacted = false;
  const bool applied = applyChanges(changes, counts, error, &transacted,
                                    watched ? std::function<void(size_t, size_t)>(progress)
                                            : nullptr);
  if (shown) std::fprintf(session.diagnostics, "\n");
  if (!applied) {
    return failure(session, name + ": " + error +
                                (transacted ? "; nothing was imported"
                                            : "; the changes before it were made"));
  }
  std::fprintf(session.out,
               "imported %s: %d keys and %d values written, %d keys and %d values removed\n",
               name.c_str(), counts.keysWritten, counts.valuesWritten, counts.keysRemoved,
               counts.valuesRemoved);
  return kDone;
}

const Command kCommands[] = {
    {"version", "version", "Prints the library's version; --version prints the program's name too.", 0, 0, nullptr,
     nullptr, false, runVersion},
    {"get-dword", "get-dword [--json] PATH NAME",
     "Prints a number in signed decimal; with --json, a JSON document of the key, the name and "
     "the number.",
     2, 2, "--json", nullptr, false, runGetDword},
    {"set-dword", "set-dword PATH NAME VALUE",
     "Stores a number: VALUE in decimal or 0x hexadecimal, from -2147483648 to 4294967295.", 3, 3,
     nullptr, nullptr, true, runSetDword},
    {"get-string", "get-string [--json] PATH NAME",
     "Prints a text and a line feed; with --json, a JSON document of the key, the name and the "
     "text.",
     2, 2, "--json", nullptr, false, runGetString},
    {"set-string", "set-string PATH NAME [TEXT]",
     "Stores a text; without TEXT the value is deleted. An empty TEXT stores an empty text. The "
     "library reads texts of up to 511 characters: a longer one is stored with a warning.",
     2, 3, nullptr, nullptr, true, runSetString},
    {"get-item", "get-item [--raw | --json] PATH NAME",
     "Prints a block of bytes in lower-case hexadecimal; with --raw writes the bytes; with "
     "--json, a JSON document of the key, the name and the bytes in hexadecimal.",
     2, 2, "--raw --json", nullptr, false, runGetItem},
    {"set-item", "set-item PATH NAME [HEX | --file F]",
     "Stores a block of bytes given in hexadecimal or read from file F; with neither, the value "
     "is deleted.",
     2, 3, nullptr, "--file", true, runSetItem},
    {"remove", "remove [--force] PATH [NAME]",
     "Deletes the value NAME; without NAME, the key and everything below it. The root itself (an "
     "empty PATH, or separators only) is removed only with --force.",
     1, 2, "--force", nullptr, true, runRemove},
    {"ls", "ls [--json] [PATH]",
     "Lists one key: its subkeys, then its values with their types and data.", 0, 1, "--json",
     nullptr, false, runList},
    {"tree", "tree [--depth N] [--json] [PATH]",
     "Shows the keys below PATH as a tree, with every value; with --depth, only the keys at most "
     "N levels below PATH (--json lists the subkeys of the deepest by name).",
     0, 1, "--json", "--depth", false, runTree},
    {"export", "export [PATH]",
     "Writes the key tree below PATH (default: the whole root) as a REGEDIT4 registry file.", 0,
     1, nullptr, nullptr, false, runExport},
    {"import", "import [--dry-run] FILE",
     "Applies a registry file (REGEDIT4 or version 5.00; - for standard input). Only keys under "
     "HKEY_LOCAL_MACHINE\\Software\\Quillmar may be named; a file with any error is refused "
     "whole. The file is applied as one registry transaction: a change the registry refuses, or "
     "the program being stopped, leaves everything as it was. Where the registry has no "
     "transactions (Wine), the file is checked whole first, then applied change by change. "
     "With --dry-run, checks the file and lists what it would change, changing nothing.",
     1, 1, "--dry-run", nullptr, true, runImport},
    {"watch", "watch [--subtree] [--count N] PATH",
     "Waits for changes to the key PATH (with --subtree, to any key below it too) and prints a "
     "line for each value set or removed and each key added or removed; with --count, leaves "
     "after N changes, otherwise on Ctrl-C.",
     1, 1, "--subtree", "--count", false, runWatch},
    {"batch", "batch",
     "Reads commands from standard input, one per line, quoted as a POSIX shell quotes; prints "
     "each command's output in order, the library's lines included, and \"! N\" after each "
     "command that ended with status N.",
     0, 0, nullptr, nullptr, false, nullptr},
    {"help", "help [COMMAND]", "Tells what COMMAND does (as 'morvix COMMAND --help' does), or "
     "lists the commands.", 0, 1, nullptr, nullptr, false, nullptr},
};

const Command* findCommand(const std::string& name) {
  for (const Command& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

int runSetDword(Session& session, const Arguments& a) {
  int32_t value = 0;
  if (!parseNumber(a.positional[2], value)) {
    return usageError(session, *findCommand("set-dword"),
                      "VALUE must be a number from -2147483648 to 4294967295, not '" +
                          a.positional[2] + "'");
  }
  return cfgSetDword(a.positional[0].c_str(), a.positional[1].c_str(), value,
                     session.diagnostics) == 0
             ? kDone
             : kFailed;
}

int runSetItem(Session& session, const Arguments& a) {
  const Command& command = *findCommand("set-item");
  std::string bytes;
  const bool hasHex = a.positional.size() > 2;
  const std::string* file = a.value("--file");
  if (hasHex && file != nullptr) return usageError(session, command, "give HEX or --file, not both");
  if (hasHex && !parseHex(a.positional[2], bytes)) {
    return usageError(session, command, "HEX must be pairs of hexadecimal digits");
  }
  if (file != nullptr && !readFile(*file, bytes)) {
    return usageError(session, command, "cannot read " + *file);
  }
  if (bytes.size() > UINT32_MAX) return usageError(session, command, "the block is too large");
  Item item{static_cast<uint32_t>(bytes.size()),
            reinterpret_cast<unsigned char*>(bytes.data())};
  const Item* stored = hasHex || file != nullptr ? &item : nullptr;
  return cfgSetItem(a.positional[0].c_str(), a.positional[1].c_str(), stored,
                    session.diagnostics) == 0
             ? kDone
             : kFailed;
}

void printCommandHelp(FILE* out, const Command& command) {
  std::fprintf(out, "usage: morvix %s\n%s\n", command.usage, command.help);
  if (std::strstr(command.usage, "PATH") != nullptr) {
    std::fprintf(out,
                 "PATH names a key below HKEY_LOCAL_MACHINE\\Software\\Quillmar, its parts "
                 "separated by slashes or backslashes.\n");
  }
}

int unknownCommand(Session& session, const std::string& name) {
  std::fprintf(session.diagnostics,
               "morvix: unknown command '%s'\nusage: morvix COMMAND [ARGUMENTS] "
               "('morvix --help' lists the commands)\n",
               printableText(name).c_str());
  return kBadUsage;
}

}  // namespace

void printProgramHelp(FILE* out) {
  std::fprintf(out,
               "usage: morvix COMMAND [ARGUMENTS]\n"
               "Reads and writes the settings kept below "
               "HKEY_LOCAL_MACHINE\\Software\\Quillmar.\n\n");
  for (const Command& command : kCommands) std::fprintf(out, "  morvix %s\n", command.usage);
  std::fprintf(out,
               "\n'morvix help COMMAND' or 'morvix COMMAND --help' tells more of each; "
               "'morvix --version' prints the version. Exit status: 0 done, 1 the library, the "
               "registry or the output refused, 2 the command line was wrong.\n");
}

int runCommand(Session& session, const std::vector<std::string>& words) {
  const Command* command = findCommand(words[0]);
  if (command == nullptr) return unknownCommand(session, words[0]);
  Arguments arguments;
  bool optionsEnded = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!optionsEnded && word == "--help") {
      printCommandHelp(session.out, *command);
      return kDone;
    }
    if (!optionsEnded && word == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && isOneOf(word, command->flags)) {
      arguments.flags.insert(word);
    } else if (!optionsEnded && isOneOf(word, command->valueOptions)) {
      if (++i == words.size()) {
        return usageError(session, *command, word + " needs a value");
      }
      arguments.values[word] = words[i];
    } else if (!optionsEnded && word.size() > 2 && word.compare(0, 2, "--") == 0) {
      return usageError(session, *command, "unknown option " + printableText(word));
    } else {
      arguments.positional.push_back(word);
    }
  }
  if (arguments.positional.size() < command->minimum) {
    return usageError(session, *command, "too few arguments");
  }
  if (arguments.positional.size() > command->maximum) {
    return usageError(session, *command, "too many arguments");
  }
  if (std::strcmp(command->name, "help") == 0) {
    if (arguments.positional.empty()) {
      printProgramHelp(session.out);
      return kDone;
    }
    const Command* asked = findCommand(arguments.positional[0]);
    if (asked == nullptr) return unknownCommand(session, arguments.positional[0]);
    printCommandHelp(session.out, *asked);
    return kDone;
  }
  if (command->run == nullptr) return usageError(session, *command, "batch cannot be nested");
  if (session.batch && command->run == runImport && arguments.positional[0] == "-") {
    return usageError(session, *command, "in batch mode standard input holds the commands");
  }
  const int status = command->run(session, arguments);
  if (status == kFailed) reportHiveProblem(session.diagnostics, command->writes);
  return status;
}

}  // namespace morvix::tool
