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

#include "morvix.h"
#include "printable_text.h"
#include "reg_export.h"
#include "reg_import.h"
#include "registry_tree.h"

namespace morvix::tool {
namespace {

struct Arguments {
  std::vector<std::string> positional;
  bool flag = false;  // the command's own option (--raw, --dry-run) was given
  bool hasValue = false;  // the command's option with a value (--file F, --count N) was given
  std::string value;
};

struct Command {
  const char* name;
  const char* usage;
  const char* help;
  size_t minimum;  // positional arguments
  size_t maximum;
  const char* flag;  // an option of the command's own, or null
  const char* valueOption;  // an option of the command's own that takes a value, or null
  int (*run)(Session&, const Arguments&);
};

int usageError(Session& session, const Command& command, const std::string& reason) {
  std::fprintf(session.diagnostics, "morvix: %s\nusage: morvix %s\n", reason.c_str(),
               command.usage);
  return kBadUsage;
}

int failure(Session& session, const std::string& reason) {
  std::fprintf(session.diagnostics, "morvix: %s\n", reason.c_str());
  return kFailed;
}


std::string hexOf(const unsigned char* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xF];
  }
  return out;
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
  std::fprintf(session.out, "%d\n", value);
  return kDone;
}

int runSetDword(Session& session, const Arguments& a);
int runGetString(Session& session, const Arguments& a) {
  char* text = cfgGetString(a.positional[0].c_str(), a.positional[1].c_str(), session.diagnostics);
  if (text == nullptr) return kFailed;
  // In a batch every answer is one line: a text that holds a line end or a
  // backslash is printed escaped, so that it cannot pass for another line.
  std::fprintf(session.out, "%s\n", session.batch ? printableText(text).c_str() : text);
  allocmFreeFixed(text);
  return kDone;
}

int runSetString(Session& session, const Arguments& a) {
  const char* text = a.positional.size() > 2 ? a.positional[2].c_str() : nullptr;
  return cfgSetString(a.positional[0].c_str(), a.positional[1].c_str(), text,
                      session.diagnostics) == 0
             ? kDone
             : kFailed;
}

int runGetItem(Session& session, const Arguments& a) {
  const std::unique_ptr<Item, KillItem> item(
      cfgGetItem(a.positional[0].c_str(), a.positional[1].c_str(), session.diagnostics));
  if (!item) return kFailed;
  if (a.flag) {
    std::fwrite(item->data, 1, item->length, session.out);
  } else {
    std::fprintf(session.out, "%s\n", hexOf(item->data, item->length).c_str());
  }
  return kDone;
}

int runSetItem(Session& session, const Arguments& a);
int runRemove(Session& session, const Arguments& a) {
  const char* name = a.positional.size() > 1 ? a.positional[1].c_str() : nullptr;
  return cfgRemoveValue(a.positional[0].c_str(), name, session.diagnostics) == 0 ? kDone : kFailed;
}

std::string describe(const RegistryValue& value) {
  const std::string& d = value.data;
  const auto* bytes = reinterpret_cast<const unsigned char*>(d.data());
  const bool terminated = !d.empty() && d.back() == '\0' && d.find('\0') == d.size() - 1;
  if ((value.type == REG_SZ || value.type == REG_EXPAND_SZ) && terminated) {
    return "\"" + d.substr(0, d.size() - 1) + "\"";
  }
  if (value.type == REG_DWORD && d.size() == 4) {
    const uint32_t n = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
    char text[48];
    std::snprintf(text, sizeof text, "%" PRId32 " (0x%08" PRIx32 ")", static_cast<int32_t>(n), n);
    return text;
  }
  constexpr size_t kShown = 32;
  std::string text = hexOf(bytes, std::min(d.size(), kShown));
  if (d.size() > kShown) text += "...";
  return text + " (" + std::to_string(d.size()) + (d.size() == 1 ? " byte)" : " bytes)");
}

int runTree(Session& session, const Arguments& a) {
  const std::string path = fullKeyPath(a.positional.empty() ? "" : a.positional[0]);
  RegistryKey key;
  if (key.open(path, KEY_READ) != ERROR_SUCCESS) return failure(session, "no key " + path);
  std::fprintf(session.out, "%s\\\n", path.c_str());
  // A subkey that cannot be read is shown by name, without its contents.
  walkTree(path, [&](const KeyVisit& visit) {
    const std::string indent(2 * static_cast<size_t>(visit.depth), ' ');
    if (visit.depth > 0) {
      std::fprintf(session.out, "%.*s  %s\\\n", static_cast<int>(indent.size()) - 2,
                   indent.c_str(), visit.name.c_str());
    }
    for (const RegistryValue& value : visit.values) {
      std::fprintf(session.out, "%s  %s = %s %s\n", indent.c_str(),
                   value.name.empty() ? "(default)" : value.name.c_str(),
                   typeName(value.type).c_str(), describe(value).c_str());
    }
    return ERROR_SUCCESS;
  });
  return kDone;
}

// What a watch compares: each key's values, by full path.
using Snapshot = std::map<std::string, std::map<std::string, std::pair<DWORD, std::string>>>;

Snapshot snapshotOf(const std::string& path, bool subtree) {
  constexpr LONG kStopTheWalk = -1;  // not a registry error: what the walk should see is seen
  Snapshot snapshot;
  walkTree(path, [&](const KeyVisit& key) {
    if (key.status != ERROR_SUCCESS) return ERROR_SUCCESS;  // gone meanwhile: not there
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
                printableText(describe(RegistryValue{value, content.first, content.second})));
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
  const bool subtree = a.flag;
  long remaining = -1;  // changes (lines) to report before leaving; -1: no end
  if (a.hasValue) {
    char* end = nullptr;
    remaining = std::strtol(a.value.c_str(), &end, 10);
    if (a.value.empty() || *end != '\0' || remaining < 1) {
      return failure(session, "--count takes a number of 1 or more, not '" + a.value + "'");
    }
  }
  RegistryKey key;
  if (key.open(path, KEY_READ) != ERROR_SUCCESS) return failure(session, "no key " + path);
#if defined(_WIN32)
  SetConsoleCtrlHandler(leaveOnControlC, TRUE);
#else
  std::signal(SIGINT, leaveOnControlC);
#endif
  Snapshot before = snapshotOf(path, subtree);
  std::fprintf(session.out, "watching %s%s\n", path.c_str(), subtree ? " and below" : "");
  std::fflush(session.out);
  while (remaining != 0) {
    const LONG status = RegNotifyChangeKeyValue(
        key.get(), subtree ? TRUE : FALSE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
        nullptr, FALSE);
    if (status != ERROR_SUCCESS) {
      return failure(session, "cannot watch " + path + " (registry error " +
                                  std::to_string(status) + ")");
    }
    Snapshot after = snapshotOf(path, subtree);
    const long changes = printChanges(session.out, before, after);
    std::fflush(session.out);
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
  if (a.flag) {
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
    {"version", "version", "Prints the library's version.", 0, 0, nullptr, nullptr, runVersion},
    {"get-dword", "get-dword PATH NAME", "Prints a number in signed decimal.", 2, 2, nullptr, nullptr,
     runGetDword},
    {"set-dword", "set-dword PATH NAME VALUE",
     "Stores a number: VALUE in decimal or 0x hexadecimal, from -2147483648 to 4294967295.", 3, 3,
     nullptr, nullptr, runSetDword},
    {"get-string", "get-string PATH NAME", "Prints a text and a line feed.", 2, 2, nullptr, nullptr,
     runGetString},
    {"set-string", "set-string PATH NAME [TEXT]",
     "Stores a text; without TEXT the value is deleted. An empty TEXT stores an empty text.", 2,
     3, nullptr, nullptr, runSetString},
    {"get-item", "get-item [--raw] PATH NAME",
     "Prints a block of bytes in lower-case hexadecimal; with --raw writes the bytes.", 2, 2,
     "--raw", nullptr, runGetItem},
    {"set-item", "set-item PATH NAME [HEX | --file F]",
     "Stores a block of bytes given in hexadecimal or read from file F; with neither, the value "
     "is deleted.",
     2, 3, nullptr, "--file", runSetItem},
    {"remove", "remove PATH [NAME]",
     "Deletes the value NAME; without NAME, the key and everything below it.", 1, 2, nullptr, nullptr,
     runRemove},
    {"tree", "tree [PATH]", "Shows the keys below PATH as a tree, with every value.", 0, 1, nullptr,
     nullptr, runTree},
    {"export", "export [PATH]",
     "Writes the key tree below PATH (default: the whole root) as a REGEDIT4 registry file.", 0,
     1, nullptr, nullptr, runExport},
    {"import", "import [--dry-run] FILE",
     "Applies a registry file (REGEDIT4 or version 5.00; - for standard input). Only keys under "
     "HKEY_LOCAL_MACHINE\\Software\\Quillmar may be named; a file with any error is refused "
     "whole. The file is applied as one registry transaction: a change the registry refuses, or "
     "the program being stopped, leaves everything as it was. Where the registry has no "
     "transactions (Wine), the file is checked whole first, then applied change by change. "
     "With --dry-run, checks the file and lists what it would change, changing nothing.",
     1, 1, "--dry-run", nullptr, runImport},
    {"watch", "watch [--subtree] [--count N] PATH",
     "Waits for changes to the key PATH (with --subtree, to any key below it too) and prints a "
     "line for each value set or removed and each key added or removed; with --count, leaves "
     "after N changes, otherwise on Ctrl-C.",
     1, 1, "--subtree", "--count", runWatch},
    {"batch", "batch",
     "Reads commands from standard input, one per line, quoted as a POSIX shell quotes; prints "
     "each command's output in order, the library's lines included, and \"! N\" after each "
     "command that ended with status N.",
     0, 0, nullptr, nullptr, nullptr},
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
  if (hasHex && a.hasValue) return usageError(session, command, "give HEX or --file, not both");
  if (hasHex && !parseHex(a.positional[2], bytes)) {
    return usageError(session, command, "HEX must be pairs of hexadecimal digits");
  }
  if (a.hasValue && !readFile(a.value, bytes)) {
    return usageError(session, command, "cannot read " + a.value);
  }
  if (bytes.size() > UINT32_MAX) return usageError(session, command, "the block is too large");
  Item item{static_cast<uint32_t>(bytes.size()),
            reinterpret_cast<unsigned char*>(bytes.data())};
  const Item* stored = hasHex || a.hasValue ? &item : nullptr;
  return cfgSetItem(a.positional[0].c_str(), a.positional[1].c_str(), stored,
                    session.diagnostics) == 0
             ? kDone
             : kFailed;
}

void printCommandHelp(FILE* out, const Command& command) {
  std::fprintf(out, "usage: morvix %s\n%s\n", command.usage, command.help);
  if (std::strcmp(command.name, "version") != 0 && std::strcmp(command.name, "batch") != 0) {
    std::fprintf(out,
                 "PATH names a key below HKEY_LOCAL_MACHINE\\Software\\Quillmar, its parts "
                 "separated by slashes or backslashes.\n");
  }
}

}  // namespace

void printProgramHelp(FILE* out) {
  std::fprintf(out,
               "usage: morvix COMMAND [ARGUMENTS]\n"
               "Reads and writes the settings kept below "
               "HKEY_LOCAL_MACHINE\\Software\\Quillmar.\n\n");
  for (const Command& command : kCommands) std::fprintf(out, "  morvix %s\n", command.usage);
  std::fprintf(out,
               "\n'morvix COMMAND --help' tells more of each. Exit status: 0 done, 1 the library "
               "or the registry refused, 2 the command line was wrong.\n");
}

int runCommand(Session& session, const std::vector<std::string>& words) {
  const Command* command = findCommand(words[0]);
  if (command == nullptr) {
    std::fprintf(session.diagnostics,
                 "morvix: unknown command '%s'\nusage: morvix COMMAND [ARGUMENTS] "
                 "('morvix --help' lists the commands)\n",
                 words[0].c_str());
    return kBadUsage;
  }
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
    } else if (!optionsEnded && command->flag != nullptr && word == command->flag) {
      arguments.flag = true;
    } else if (!optionsEnded && command->valueOption != nullptr && word == command->valueOption) {
      if (++i == words.size()) {
        return usageError(session, *command, word + " needs a value");
      }
      arguments.hasValue = true;
      arguments.value = words[i];
    } else if (!optionsEnded && word.size() > 2 && word.compare(0, 2, "--") == 0) {
      return usageError(session, *command, "unknown option " + word);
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
  if (command->run == nullptr) return usageError(session, *command, "batch cannot be nested");
  if (session.batch && command->run == runImport && arguments.positional[0] == "-") {
    return usageError(session, *command, "in batch mode standard input holds the commands");
  }
  return command->run(session, arguments);
}

}  // namespace morvix::tool
