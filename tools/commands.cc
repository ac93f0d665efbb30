/*
 * Runs one command from its words. runCommand finds the command's row in kCommands, sorts the
 * other words into flags, valued options and positional words by that row's option lists, checks
 * the number of positional words, and calls the row's run function. Every run function shares the
 * Session: its results go to session.out, its complaints to session.diagnostics, and it returns a
 * status. The value commands call the library first; when it fails they ask examineValue,
 * examineChange or examineRemoval why, without changing anything. ls, tree and export check their
 * start key with openStart, then walk it or export it.
 */
#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "command_line.h"
#include "json_output.h"
#include "morvix.h"
#include "printable_text.h"
#include "reg_export.h"
#include "registry_text.h"
#include "registry_tree.h"
#include "value_origin.h"

namespace morvix::tool {

namespace {

// True when `word` is one of the space-separated `options`.
bool isOneOf(const std::string& word, const char* options) {
  // A null list means the command has no options of that kind. The list is cut at each space and
  // only whole parts are compared: in "--json -q --quiet", "-q" matches the second part and "-"
  // matches none.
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

// Lets a unique_ptr hand an Item from the library back to itemKill.
struct KillItem {
  void operator()(Item* item) const { itemKill(item); }
};

// --- reading a value ---------------------------------------------------------

// What a get-* command reads: the key, the value's name, and whether its
// failures are told (not with --quiet).
struct ValueRead {
  KeyPath key;
  std::string name;
  FILE* told;  // the library's line and the reason go here; null: quiet
};

// Needs two positional words, which the get-* rows of kCommands require. A bad key is a usage
// error, printed to the diagnostics whatever -q says.
bool startRead(Session& session, const Command& command, const Arguments& a, ValueRead& read,
               int* status) {
  read.name = a.positional[1];
  read.told = a.has("--quiet") || a.has("-q") ? nullptr : session.diagnostics;
  return keyArgument(session, command, a.positional[0], read.key, status);
}

// After the library's read: done when it read a value of the kind the
// command wants; otherwise the reason, and the status that says which.
int finishRead(const ValueRead& read, bool libraryRead, ValueKind kind, DWORD* type) {
  // examineValue judges the value as the registry holds it, for the kind asked, and fills `type`.
  // If it finds nothing wrong but the library's read failed, the outcome becomes kRefused, so
  // kDone means both agree the value was read.
  Outcome outcome = examineValue(read.key.full, read.name, kind, type);
  if (outcome.status == kDone && !libraryRead) {
    outcome = {kRefused, "cannot read " + shownValueName(read.name) + " in " +
                             shownKey(read.key.full) + ": the registry refused it"};
  }
  if (read.told != nullptr && !outcome.reason.empty()) {
    std::fprintf(read.told, "morvix: %s\n", outcome.reason.c_str());
  }
  return outcome.status;
}

// A value read for get-* --json: where it lies, what it is, what it holds,
// the scope that gives it when the fleet manages it ("managed"), and its
// layer when the process reads two ("origin"). A value the fleet does not
// manage, read from one hive, has neither member: its document is as it
// always was.
void printValueJson(Session& session, const ValueRead& read, DWORD type, Json data) {
  Json document{{"key", read.key.full},
                {"path", callerPathOf(read.key.full)},
                {"name", read.name},
                {"type", typeName(type)},
                {"data", std::move(data)}};
  KeyOrigins(read.key.full, read.name).addTo(document, read.name);
  std::fputs(jsonText(document).c_str(), session.out);
}

int runGetDword(Session& session, const Command& command, const Arguments& a) {
  ValueRead read;
  int status = kDone;
  if (!startRead(session, command, a, read, &status)) return status;
  int failed = 0;
  // The int alone cannot tell a failure from a stored value, so success is read from `failed`
  // being 0.
  const int value = cfgGetDword(read.key.caller.c_str(), read.name.c_str(), &failed, read.told);
  DWORD type = REG_NONE;
  if ((status = finishRead(read, failed == 0, ValueKind::kNumber, &type)) != kDone) return status;
  if (a.has("--json")) {
    printValueJson(session, read, type, value);
  } else {
    std::fprintf(session.out, "%d\n", value);
  }
  return kDone;
}

int runGetString(Session& session, const Command& command, const Arguments& a) {
  ValueRead read;
  int status = kDone;
  if (!startRead(session, command, a, read, &status)) return status;
  char* text = cfgGetString(read.key.caller.c_str(), read.name.c_str(), read.told);
  // The text is copied before allocmFreeFixed releases the library's buffer. A null result reads
  // as empty here, and finishRead judges it a failure.
  const std::string value(text != nullptr ? text : "");
  allocmFreeFixed(text);
  DWORD type = REG_NONE;
  if ((status = finishRead(read, text != nullptr, ValueKind::kText, &type)) != kDone) return status;
  if (a.has("--json")) {
    printValueJson(session, read, type, value);
  } else {
    // In a batch every answer is one line: a text that holds a line end or
    // a backslash is printed escaped, so that it cannot pass for another.
    std::fprintf(session.out, "%s\n", session.batch ? printableText(value).c_str() : value.c_str());
  }
  return kDone;
}

int runGetItem(Session& session, const Command& command, const Arguments& a) {
  if (a.has("--raw") && a.has("--json")) {
    return usageError(session, command, "give --raw or --json, not both");
  }
  ValueRead read;
  int status = kDone;
  if (!startRead(session, command, a, read, &status)) return status;
  // The unique_ptr releases the item on every return below.
  const std::unique_ptr<Item, KillItem> item(
      cfgGetItem(read.key.caller.c_str(), read.name.c_str(), read.told));
  DWORD type = REG_NONE;
  if ((status = finishRead(read, item != nullptr, ValueKind::kBytes, &type)) != kDone) {
    return status;
  }
  // item is non-null here, because finishRead returns kDone only when the library read the value.
  if (a.has("--json")) {
    printValueJson(session, read, type, hexOf(item->data, item->length));
  } else if (a.has("--raw")) {
    // --raw writes the bytes alone, with no line feed, so binary data comes out unchanged.
    std::fwrite(item->data, 1, item->length, session.out);
  } else {
    std::fprintf(session.out, "%s\n", hexOf(item->data, item->length).c_str());
  }
  return kDone;
}

// --- changing a value --------------------------------------------------------

// After the library refused a change: why, found without changing anything.
int changeRefused(Session& session, const KeyPath& key, const std::string& name, size_t size) {
  // `size` is the size of the data that was to be stored, passed so examineChange can judge it: 4
  // for a number, or a text's length plus its terminating null.
  return report(session, examineChange(key.full, &name, size));
}

int runSetDword(Session& session, const Command& command, const Arguments& a) {
  int32_t value = 0;
  // VALUE is checked before PATH, so a bad number is reported even when the path is bad too.
  if (!parseNumber(a.positional[2], value)) {
    return usageError(session, command,
                      "VALUE must be a number from -2147483648 to 4294967295, not '" +
                          shownName(a.positional[2]) + "'");
  }
  KeyPath key;
  int status = kDone;
  if (!keyArgument(session, command, a.positional[0], key, &status)) return status;
  const std::string& name = a.positional[1];
  if (cfgSetDword(key.caller.c_str(), name.c_str(), value, session.diagnostics) != 0) {
    return changeRefused(session, key, name, sizeof value);
  }
  return kDone;
}

// set-string and set-item without data do not delete: an empty shell
// variable would do it unseen. --delete asks for the library's own deletion
// by a null pointer, as a C caller would.
bool checkData(Session& session, const Command& command, const Arguments& a, bool hasData,
               int* status) {
  // Between them the two checks cover every mix. Data together with --delete is a usage error, and
  // so is neither. Exactly one of the two passes.
  if (a.has("--delete") && hasData) {
    *status = usageError(session, command, "give the data or --delete, not both");
    return false;
  }
  if (!a.has("--delete") && !hasData) {
    *status = usageError(session, command,
                         "no data given (an empty one is \"\"); 'morvix remove PATH NAME' "
                         "deletes a value");
    return false;
  }
  return true;
}

int runSetString(Session& session, const Command& command, const Arguments& a) {
  // set-string takes two or three positional words. A third word, even an empty one, is the text.
  const bool hasText = a.positional.size() > 2;
  int status = kDone;
  if (!checkData(session, command, a, hasText, &status)) return status;
  KeyPath key;
  if (!keyArgument(session, command, a.positional[0], key, &status)) return status;
  const std::string& name = a.positional[1];
  // A null text asks the library to delete the value; checkData allows it only with --delete.
  const char* text = hasText ? a.positional[2].c_str() : nullptr;
  if (cfgSetString(key.caller.c_str(), name.c_str(), text, session.diagnostics) != 0) {
    // A failed deletion is explained as a removal. A failed store passes the text's size with its
    // terminating null, so "abc" gives 4.
    if (!hasText) return report(session, examineRemoval(key.full, &name));
    return changeRefused(session, key, name, a.positional[2].size() + 1);
  }
  // The warning follows only a successful store: the value is now in the registry, but get-string
  // cannot read it back.
  if (hasText && a.positional[2].size() > kLongestReadableText) {
    std::fprintf(session.diagnostics,
                 "morvix: warning: the text of %zu characters was stored, but the library reads "
                 "texts only up to %zu characters: get-string will not read it back\n",
                 a.positional[2].size(), kLongestReadableText);
  }
  return kDone;
}

int runSetItem(Session& session, const Command& command, const Arguments& a) {
  std::string bytes;
  const bool hasHex = a.positional.size() > 2;
  const std::string* file = a.value("--file");
  // HEX and --file are both data, so this check comes before checkData, which counts either one as
  // given.
  if (hasHex && file != nullptr)
    return usageError(session, command, "give HEX or --file, not both");
  int status = kDone;
  if (!checkData(session, command, a, hasHex || file != nullptr, &status)) return status;
  if (hasHex && !parseHex(a.positional[2], bytes)) {
    return usageError(session, command, "HEX must be pairs of hexadecimal digits");
  }
  if (std::string error; file != nullptr && !readFile(*file, bytes, error)) {
    return usageError(session, command, error);
  }
  // Item holds its length in 32 bits, so a larger block would be cut short by the cast below.
  if (bytes.size() > UINT32_MAX) return usageError(session, command, "the block is too large");
  KeyPath key;
  if (!keyArgument(session, command, a.positional[0], key, &status)) return status;
  const std::string& name = a.positional[1];
  // item points into the buffer of `bytes`, which lives until this function returns.
  Item item{static_cast<uint32_t>(bytes.size()), reinterpret_cast<unsigned char*>(bytes.data())};
  const Item* stored = a.has("--delete") ? nullptr : &item;
  if (cfgSetItem(key.caller.c_str(), name.c_str(), stored, session.diagnostics) != 0) {
    if (stored == nullptr) return report(session, examineRemoval(key.full, &name));
    return changeRefused(session, key, name, bytes.size());
  }
  return kDone;
}

int runRemove(Session& session, const Command& command, const Arguments& a) {
  KeyPath key;
  int status = kDone;
  if (!keyArgument(session, command, a.positional[0], key, &status)) return status;
  // Without NAME, the key itself is removed with everything below it.
  const std::string* name = a.positional.size() > 1 ? &a.positional[1] : nullptr;
  // A path of separators only, or an unset shell variable, names the root:
  // every setting there is.
  if (name == nullptr && key.full == kRootKey && !a.has("--force")) {
    return usageError(session, command,
                      "refusing to remove the root " + std::string(kRootKey) +
                          " and every setting below it; give --force to remove it");
  }
  if (cfgRemoveValue(key.caller.c_str(), name != nullptr ? name->c_str() : nullptr,
                     session.diagnostics) != 0) {
    // examineRemoval gets the same name the library got, null when a whole key was to go.
    return report(session, examineRemoval(key.full, name));
  }
  return kDone;
}

// --- keys and trees ----------------------------------------------------------

// A key of a listing or a tree that could not be read, by its full path.
Outcome unreadable(const std::string& fullPath, LONG status) {
  return outcomeOf(status, "cannot read " + shownKey(fullPath), false);
}

// Where a listing, a tree or an export starts. The root of an empty store
// exists as far as they are concerned: it lists as empty.
bool openStart(Session& session, const Command& command, const Arguments& a, KeyPath& path,
               int* status) {
  // An absent PATH is passed as an empty word, which names the root just as an empty PATH does for
  // remove.
  if (!keyArgument(session, command, a.positional.empty() ? "" : a.positional[0], path, status)) {
    return false;
  }
  RegistryKey key;
  // The key is opened only to check that it can be read; nothing is read through it here.
  const LONG opened = key.open(path.full, KEY_READ);
  // A missing root is accepted, because a store where nothing was written yet lists as empty. Any
  // other missing key is kNotSet, and other errors name the key that failed.
  if (opened == ERROR_SUCCESS || (opened == ERROR_FILE_NOT_FOUND && path.full == kRootKey)) {
    return true;
  }
  *status = report(session, opened == ERROR_FILE_NOT_FOUND
                                ? Outcome{kNotSet, "no key " + shownKey(path.full)}
                                : unreadable(path.full, opened));
  return false;
}

// A value as ls and tree show it, marked with its origin (`origins`: those
// of its key's values): " [fleet SCOPE]" when the fleet manages it, and
// " [user]" or " [machine]" when the process reads both layers.
std::string valueLine(const RegistryValue& value, const KeyOrigins& origins) {
  // A value with an empty name is the key's default value, shown as "(default)".
  return (value.name.empty() ? std::string("(default)") : printableText(value.name, false)) +
         " = " + typeName(value.type) + " " + describeValue(value) + origins.mark(value.name);
}

// A key in JSON, the same shape for ls and at every level of tree: where it
// lies, its values (each with its origin, from `origins`), its subkeys by
// name, and those of them shown in full.
Json keyJson(const KeyVisit& visit, const KeyOrigins& origins) {
  Json values = Json::array();
  for (const RegistryValue& value : visit.values) {
    origins.addTo(values.emplace_back(valueJson(value)), value.name);
  }
  // At depth 0 the name is the path's last part, so "A\B" gives "B". A path without a backslash
  // gives itself, since rfind's npos plus one is 0.
  const std::string name =
      visit.depth > 0 ? visit.name : visit.path.substr(visit.path.rfind('\\') + 1);
  // children starts empty; showTree fills it with the keys shown below this one.
  return Json{{"key", visit.path},
              {"path", callerPathOf(visit.path)},
              {"name", name},
              {"values", std::move(values)},
              {"subkeys", visit.subkeys},
              {"children", Json::array()}};
}

// Walks the tree from `start`, `deepest` levels down (-1: all), printing it
// as text or JSON. The first key that could not be read, for a reason other
// than its removal meanwhile, is shown by name and makes the outcome.
Outcome showTree(Session& session, const std::string& start, long deepest, bool json,
                 bool listing) {
  Json document;
  std::vector<Json*> levels;  // where each open level's children go
  Outcome outcome;
  // The JSON form needs walkTree to visit each key after its parent and to finish one subtree
  // before the next sibling. levels then holds the children arrays of the current key's ancestors.
  // Example: visits at depths 0, 1, 2 and 1 cut levels back to 1 for the last one, which goes into
  // the root's children.
  walkTree(start, [&](const KeyVisit& visit) {
    const bool gone = visit.status == ERROR_FILE_NOT_FOUND || visit.status == ERROR_KEY_DELETED;
    // Only the first failure is kept. A key gone at depth > 0 was removed during the walk and is
    // passed over. A start at the root that is gone is the empty store that openStart accepted.
    if (visit.status != ERROR_SUCCESS && !(gone && visit.depth > 0) &&
        !(gone && start == kRootKey) && outcome.status == kDone) {
      outcome = unreadable(visit.path, visit.status);
    }
    // Example: with deepest 1, the keys at depth 1 are the deepest shown and their subkeys are not
    // walked. With deepest -1, the walk never stops early.
    const bool deepestShown = deepest >= 0 && visit.depth >= deepest;
    // Asked only of a key with values: most keys of a deep tree hold none.
    const KeyOrigins origins(visit);
    if (json) {
      // Cutting levels to this key's depth drops the arrays of finished subtrees. Their pointers
      // may have gone stale once an emplace_back into a parent's array moved its elements.
      levels.resize(static_cast<size_t>(visit.depth));
      Json& placed = levels.empty() ? (document = keyJson(visit, origins))
                                    : levels.back()->emplace_back(keyJson(visit, origins));
      levels.push_back(&placed["children"]);
    } else if (listing) {
      std::fprintf(session.out, "%s\\\n", printableText(visit.path, false).c_str());
      for (const std::string& name : visit.subkeys) {
        std::fprintf(session.out, "  %s\\\n", printableText(name, false).c_str());
      }
    } else if (visit.depth == 0) {
      std::fprintf(session.out, "%s\\\n", printableText(visit.path, false).c_str());
    } else {
      // A key at depth d > 0 is indented 2d spaces and its values 2d + 2: at depth 1, that is 2
      // and 4.
      std::fprintf(session.out, "%s%s\\\n", std::string(2 * (visit.depth - 1) + 2, ' ').c_str(),
                   printableText(visit.name, false).c_str());
    }
    if (!json) {
      const std::string indent(2 * static_cast<size_t>(visit.depth) + 2, ' ');
      for (const RegistryValue& value : visit.values) {
        std::fprintf(session.out, "%s%s\n", indent.c_str(), valueLine(value, origins).c_str());
      }
      // The deepest keys shown name their subkeys, as in JSON, each with
      // "..." for what is not shown of it.
      if (deepestShown && !listing) {
        for (const std::string& name : visit.subkeys) {
          std::fprintf(session.out, "%s%s\\ ...\n", indent.c_str(),
                       printableText(name, false).c_str());
        }
      }
    }
    return deepestShown ? Walk::kSkipSubkeys : Walk::kOn;
  });
  // The JSON document is printed once, after the walk has built it whole.
  if (json) std::fputs(jsonText(document).c_str(), session.out);
  return outcome;
}

// ls --names: the names alone, as they are, one a line: each subkey's with a
// backslash after it, then each value's. For completion and scripts; a name
// that holds a line end cannot be told on one line and is left out.
Outcome listNames(Session& session, const std::string& fullPath) {
  RegistryKey key;
  std::vector<std::string> subkeys;
  std::vector<RegistryValue> values;
  LONG status = key.open(fullPath, KEY_READ);
  // A missing root prints nothing, because an empty store holds no names.
  if (status == ERROR_FILE_NOT_FOUND && fullPath == kRootKey) return {};
  if (status == ERROR_SUCCESS) status = key.subkeys(subkeys);
  if (status == ERROR_SUCCESS) status = key.values(values);
  if (status != ERROR_SUCCESS) return unreadable(fullPath, status);
  auto oneLine = [](const std::string& name) {
    return name.find_first_of("\r\n") == std::string::npos;
  };
  for (const std::string& name : subkeys) {
    // Names are printed as stored, not through printableText, so a script gets them unchanged.
    if (oneLine(name)) std::fprintf(session.out, "%s\\\n", name.c_str());
  }
  for (const RegistryValue& value : values) {
    if (oneLine(value.name)) std::fprintf(session.out, "%s\n", value.name.c_str());
  }
  return {};
}

int runList(Session& session, const Command& command, const Arguments& a) {
  if (a.has("--names") && a.has("--json")) {
    return usageError(session, command, "give --names or --json, not both");
  }
  KeyPath path;
  int status = kDone;
  if (!openStart(session, command, a, path, &status)) return status;
  // --names skips showTree. Plain ls is a walk of depth 0 in listing form, which names the subkeys
  // and stops there.
  if (a.has("--names")) return report(session, listNames(session, path.full));
  return report(session, showTree(session, path.full, 0, a.has("--json"), true));
}

int runTree(Session& session, const Command& command, const Arguments& a) {
  long deepest = -1;  // levels below PATH to show; -1: all
  // parseCount refuses a sign, so -1 can only be the default and cannot be asked for.
  if (const std::string* depth = a.value("--depth");
      depth != nullptr && !parseCount(*depth, &deepest)) {
    return usageError(session, command,
                      "--depth takes a number of 0 or more, not '" + shownName(*depth) + "'");
  }
  KeyPath path;
  int status = kDone;
  if (!openStart(session, command, a, path, &status)) return status;
  return report(session, showTree(session, path.full, deepest, a.has("--json"), false));
}

int runExport(Session& session, const Command& command, const Arguments& a) {
  if (a.has("--regedit4") && a.has("--version5")) {
    return usageError(session, command, "give --regedit4 or --version5, not both");
  }
  const ExportForm form = a.has("--regedit4")   ? ExportForm::kRegedit4
                          : a.has("--version5") ? ExportForm::kVersion5
                                                : ExportForm::kChosen;
  // A user who reads two layers backs up their own settings; --machine
  // exports what the machine holds.
  useOwnLayerFor(session, "exporting", session.diagnostics);
  KeyPath path;
  int status = kDone;
  if (!openStart(session, command, a, path, &status)) return status;
  std::string file;
  ExportProblem problem;
  // A registry error (problem.status set) names the key that could not be read. Any other problem
  // is kRefused with exportTree's reason.
  if (!exportTree(path.full, form, file, problem)) {
    if (problem.status != ERROR_SUCCESS)
      return report(session, unreadable(problem.key, problem.status));
    return report(session,
                  {kRefused, "cannot export " + shownKey(problem.key) + ": " + problem.reason});
  }
  // The file is written only after the whole export succeeded, so a failed export writes nothing
  // to out.
  std::fwrite(file.data(), 1, file.size(), session.out);
  return kDone;
}

int runVersion(Session& session, const Command&, const Arguments&) {
  std::fprintf(session.out, "%s\n", morvixGetLibraryVersion());
  return kDone;
}

// Each row holds the command's name, usage, help, its range of positional words, its flags, its
// valued options and its run function. The run functions index positional words within that range:
// set-string reads positional[2] only when there are three. help and batch have no run function.
// runCommand answers help itself and rejects batch as nested.
const Command kCommands[] = {
    {"version", "version", "Prints the library's version; --version prints the program's name too.",
     0, 0, nullptr, nullptr, runVersion},
    {"get-dword", "get-dword [-q] [--json] PATH NAME",
     "Prints a number (a REG_DWORD) in signed decimal; with --json, a JSON document of the key, "
     "the value's name, its type, the number and, when the fleet manages the value, its scope "
     "(\"managed\"), and where it comes from (\"origin\") when you read two layers. With -q "
     "(--quiet), says nothing when it fails: the exit status tells why.",
     2, 2, "--json -q --quiet", nullptr, runGetDword},
    {"set-dword", "set-dword PATH NAME VALUE",
     "Stores a number: VALUE in decimal or 0x hexadecimal, from -2147483648 to 4294967295.", 3, 3,
     nullptr, nullptr, runSetDword},
    {"get-string", "get-string [-q] [--json] PATH NAME",
     "Prints a text (a REG_SZ or REG_EXPAND_SZ) and a line feed; with --json, a JSON document of "
     "the key, the value's name, its type, the text and, when the fleet manages the value, its "
     "scope (\"managed\"), and its \"origin\" as get-dword gives it. With -q, says nothing "
     "when it fails.",
     2, 2, "--json -q --quiet", nullptr, runGetString},
    {"set-string", "set-string PATH NAME TEXT",
     "Stores a text; \"\" stores an empty one. The library reads texts of up to 511 characters: "
     "a longer one is stored with a warning. 'morvix remove PATH NAME' deletes a value; "
     "set-string --delete PATH NAME deletes it as the library does when given no text.",
     2, 3, "--delete", nullptr, runSetString},
    {"get-item", "get-item [-q] [--raw | --json] PATH NAME",
     "Prints a block of bytes (a REG_BINARY) in lower-case hexadecimal; with --raw writes the "
     "bytes; with --json, a JSON document of the key, the value's name, its type, the bytes "
     "in hexadecimal and, when the fleet manages the value, its scope (\"managed\"), and its "
     "\"origin\" as get-dword gives it. With -q, says nothing when it fails.",
     2, 2, "--raw --json -q --quiet", nullptr, runGetItem},
    {"set-item", "set-item PATH NAME HEX | --file F",
     "Stores a block of bytes given in hexadecimal (\"\" for none) or read from file F (- for "
     "standard input). set-item --delete PATH NAME deletes the value as the library does when "
     "given no block.",
     2, 3, "--delete", "--file", runSetItem},
    {"remove", "remove [--force] PATH [NAME]",
     "Deletes the value NAME; without NAME, the key and everything below it. The root itself (an "
     "empty PATH, or separators only) is removed only with --force.",
     1, 2, "--force", nullptr, runRemove},
    {"ls", "ls [--json | --names] [PATH]",
     "Lists one key: its subkeys, then its values with their types and data; a value the fleet "
     "manages ends with [fleet SCOPE] (in JSON, \"managed\": SCOPE). When you read your own "
     "layer over the machine's hive, every value ends with where it comes from: [user], "
     "[machine] or [fleet SCOPE] (in JSON, \"origin\"). With --names, only "
     "the names as they are, one a line: each subkey's with a backslash after it, then each "
     "value's (names that hold a line end are left out).",
     0, 1, "--json --names", nullptr, runList},
    {"tree", "tree [--depth N] [--json] [PATH]",
     "Shows the keys below PATH as a tree, with every value, marked as ls marks them; with "
     "--depth, only the keys at most N levels below PATH, the deepest of them naming their "
     "subkeys (\"NAME\\ ...\").",
     0, 1, "--json", "--depth", runTree},
    {"export", "export [--regedit4 | --version5] [PATH]",
     "Writes the key tree below PATH (default: the whole root) as a registry file: REGEDIT4 when "
     "every name and text is ASCII, otherwise the UTF-16 \"Windows Registry Editor Version "
     "5.00\" form, which every registry editor reads as the same characters. --regedit4 writes "
     "names and texts byte for byte, --version5 always in UTF-16. A user who reads their own "
     "layer over the machine's hive exports their own layer ('morvix --machine export' exports "
     "the machine's hive).",
     0, 1, "--regedit4 --version5", nullptr, runExport},
    {"import", "import [--replace] [--dry-run] FILE",
     "Applies a registry file (REGEDIT4 or version 5.00; - for standard input). Only keys under "
     "HKEY_LOCAL_MACHINE\\Software\\Quillmar may be named; a file with any error is refused "
     "whole. With --replace, every key the file names is made to hold exactly what the file "
     "says: values and subkeys it does not name are removed (a restore). The file is applied as "
     "one registry transaction: a change the registry refuses, or the program being stopped, "
     "leaves everything as it was. Where the registry has no transactions (Wine), the file is "
     "checked whole first, then applied change by change. With --dry-run, lists what would "
     "change, changing nothing. A user who reads their own layer over the machine's hive "
     "imports into their own layer.",
     1, 1, "--dry-run --replace", nullptr, runImport},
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
    {"help", "help [COMMAND]",
     "Tells what COMMAND does (as 'morvix COMMAND --help' does), or lists the commands.", 0, 1,
     nullptr, nullptr, nullptr},
};

const Command* findCommand(const std::string& name) {
  // An exact, case-sensitive match in table order; null when no row has the name.
  for (const Command& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// `text` broken into lines of at most 79 columns, at spaces.
void printWrapped(FILE* out, std::string_view text) {
  // A line ends at the last space within the first 79 characters, and that space is dropped. With
  // no such space, or one only at the start, the text is cut at 79. Example: 100 characters with
  // spaces at 30 and 75 give a line of 75, then one of 24.
  constexpr size_t kWidth = 79;
  while (!text.empty()) {
    size_t end = text.size();
    if (end > kWidth) {
      end = text.rfind(' ', kWidth);
      if (end == std::string_view::npos || end == 0) end = kWidth;
    }
    std::fprintf(out, "%.*s\n", static_cast<int>(end), text.data());
    text.remove_prefix(std::min(text.size(), end + (end < text.size() && text[end] == ' ')));
  }
}

void printCommandHelp(FILE* out, const Command& command) {
  std::fprintf(out, "usage: morvix %s\n", command.usage);
  printWrapped(out, command.help);
  // The paragraph on PATH is added for each command whose usage names PATH.
  if (std::strstr(command.usage, "PATH") != nullptr) {
    printWrapped(out,
                 "PATH names a key below HKEY_LOCAL_MACHINE\\Software\\Quillmar, its parts "
                 "separated by slashes or backslashes, or in full as the program prints it "
                 "(Software\\Quillmar\\..., HKLM\\... or HKEY_LOCAL_MACHINE\\...).");
  }
}

int unknownCommand(Session& session, const std::string& name) {
  // The name goes through printableText, so a word that holds a line end cannot break the
  // message's lines.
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
  // Each row's usage in table order, help and batch included.
  for (const Command& command : kCommands) std::fprintf(out, "  morvix %s\n", command.usage);
  std::fputc('\n', out);
  printWrapped(out,
               "Before the command, --machine or --user makes it read and write one layer "
               "alone: the machine's hive, or your own layer over it (Linux). A user who does "
               "not own the machine's hive otherwise reads both, and writes their own.");
  printWrapped(out,
               "'morvix help COMMAND' or 'morvix COMMAND --help' tells more of each; "
               "'morvix --version' (-V) prints the version.");
  printWrapped(out,
               "Exit status: 0 done; 1 the key or value is not there; 2 the command line, or a "
               "file it names, is wrong; 3 refused or broken (access denied, a damaged or full "
               "hive, a value of another type, output that cannot be written).");
}

int runCommand(Session& session, const std::vector<std::string>& words) {
  // words must hold at least the command's name, since words[0] is read unchecked.
  const Command* command = findCommand(words[0]);
  if (command == nullptr) return unknownCommand(session, words[0]);
  Arguments arguments;
  bool optionsEnded = false;
  // Only words before "--" are options. A "--help" among them prints the help at once, before any
  // later word is checked. After "--", even "--help" or "--depth" is a positional word.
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
    } else if (!optionsEnded && (word == "--machine" || word == "--user")) {
      return usageError(session, *command, word + " goes before the command: morvix " + word +
                                               " " + command->name + " ...");
    } else if (!optionsEnded && word.size() > 2 && word.compare(0, 2, "--") == 0) {
      return usageError(session, *command, "unknown option " + printableText(word));
    } else {
      arguments.positional.push_back(word);
    }
  }
  // The count is checked after every word is sorted, so a wrong option is reported before a wrong
  // count.
  if (arguments.positional.size() < command->minimum) {
    return usageError(session, *command, "too few arguments");
  }
  if (arguments.positional.size() > command->maximum) {
    return usageError(session, *command, "too many arguments");
  }
  // help is answered here, since its row has no run function.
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
  // import given "-" would read standard input, which already holds a batch's commands.
  // positional[0] exists because import requires one word.
  if (session.batch && command->run == runImport && arguments.positional[0] == "-") {
    return usageError(session, *command, "in batch mode standard input holds the commands");
  }
  return command->run(session, *command, arguments);
}

}  // namespace morvix::tool
