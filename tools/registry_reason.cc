#include "registry_reason.h"

#include <cstdlib>
#include <optional>

#if !defined(_WIN32)
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "hive_layers.h"
#endif

#include "managed_scope.h"
#include "printable_text.h"
#include "registry_limits.h"
#include "registry_text.h"
#include "registry_tree.h"
#include "value_origin.h"

namespace morvix::tool {
namespace {

// Longer names are shown by their beginning and their length.
constexpr size_t kLongestShownName = 64;

// The registry's words for a status, as the end of a sentence.
std::string wordsFor(LONG status) {
  switch (status) {
    case ERROR_FILE_NOT_FOUND: return "it does not exist";
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
#if defined(_WIN32)
      return "access is denied; only an administrator may change these settings";
#else
      return "access is denied";
#endif
    case ERROR_DISK_FULL:
#if defined(ERROR_HANDLE_DISK_FULL)
    case ERROR_HANDLE_DISK_FULL:
#endif
      return "the disk is full";
    case ERROR_BADDB:
    case ERROR_REGISTRY_CORRUPT:
    case ERROR_REGISTRY_IO_FAILED: return "the registry's files are damaged or cannot be read";
    case ERROR_BUSY: return "the registry is busy: another program has been writing for too long";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES: return "there is not enough memory";
    case ERROR_KEY_DELETED: return "the key was removed meanwhile";
    case ERROR_MORE_DATA: return "it is too long";
    case ERROR_INVALID_PARAMETER:
    case ERROR_BAD_PATHNAME: return "the registry does not take such a name";
    default: return "the registry refused it (error " + std::to_string(status) + ")";
  }
}

// The hive as the program finds it: where it is, and the sentence that
// says how it stands in the way, with the remedy (empty when it does not).
struct HiveCheck {
  std::string directory;
  std::string sentence;
};

#if defined(_WIN32)
HiveCheck checkHive(bool) { return {}; }
bool diskIsFull(const std::string&, size_t) { return false; }
std::string machineOnly(const std::string&, const std::string*) { return {}; }
#else
// Why a program that runs set-user-ID or set-group-ID (or that the kernel
// otherwise marks secure) neither writes a layer of the user's nor takes a
// hive from the environment; empty for any other program.
std::string secureHint() {
  if (getauxval(AT_SECURE) == 0) return {};
  return "this program runs set-user-ID or set-group-ID, and such a program uses the machine's "
         "hive alone, whatever the environment names";
}

// The hive the user named with MORVIX_HIVE: not the one the program names
// there itself for --machine or --user (value_origin.cc).
const char* hiveGiven() {
  return chosenLayer() == Layer::kBoth && secureHint().empty() ? std::getenv("MORVIX_HIVE")
                                                                : nullptr;
}

// Why a user who does not own the machine's hive cannot write a layer of
// their own, and what they can do, after "may be written only by its owner,
// NAME; ".
std::string ownLayerHint() {
  const std::string layer = printableText(layerDirectory(Layer::kUser), false);
  if (chosenLayer() == Layer::kMachine) {
    return "without --machine, your changes go to your own layer" +
           (layer.empty() ? std::string() : ", " + layer);
  }
  if (hiveGiven() != nullptr) {
    return "to keep settings of your own over it, name it with MORVIX_MACHINE_HIVE instead of "
           "MORVIX_HIVE";
  }
  if (std::string secure = secureHint(); !secure.empty()) return secure;
  const std::string off = layerDirectory(Layer::kMachine) + "/no-user-layers";
  if (struct stat status; lstat(off.c_str(), &status) == 0) {
    return "its owner has turned the users' layers off (" + printableText(off, false) + ")";
  }
  if (layer.empty()) {
    return "set HOME or XDG_DATA_HOME to a directory of your own, where a layer of your own "
           "can be made";
  }
  return "only its owner may change it";
}

// Where a user may keep a hive of their own, unless that is the hive that
// just failed.
std::string ownHiveHint(const std::string& failed) {
  if (std::string secure = secureHint(); !secure.empty()) return secure;
  constexpr char kExample[] = "/.local/share/morvix/hklm";
  const char* home = std::getenv("HOME");
  const char* chosen = hiveGiven();
  const std::string example = std::string(home != nullptr ? home : "") + kExample;
  if (chosen == nullptr && failed == layerDirectory(Layer::kUser)) {
    return "set XDG_DATA_HOME to a directory of your own, where your layer can be made";
  }
  if (home != nullptr && (failed == example || (chosen != nullptr && example == chosen))) {
    return "set MORVIX_HIVE to a directory of your own where a hive can be made";
  }
  return std::string("set MORVIX_HIVE to use a hive of your own, for example MORVIX_HIVE=$HOME") +
         kExample;
}

HiveCheck checkHive(bool forWriting) {
  char directory[4096];
  char reason[512];
  const LONG problem =
      hiveProblem(forWriting ? TRUE : FALSE, directory, sizeof directory, reason, sizeof reason);
  // A change of a user who reads two layers goes to their own layer.
  const bool ownLayer = problem != ERROR_SUCCESS && readsBothLayers() &&
                        directory == layerDirectory(Layer::kUser);
  const std::string hive = (ownLayer ? "your own layer " : "the hive ") +
                           printableText(directory, false) + " " + reason;
  // Such a layer is never read: the machine's settings are.
  constexpr char kUntilMended[] =
      "; until then you read the machine's settings alone, and change none";
  switch (problem) {
    case ERROR_SUCCESS: return {directory, ""};
    case ERROR_ACCESS_DENIED:
      if (ownLayer) return {directory, hive + kUntilMended};
      return {directory, hive +
                             "; give its directory mode 0755 and its files mode 0644, all owned "
                             "by the user who writes it, or set MORVIX_HIVE to use a hive of "
                             "your own"};
    case ERROR_BADDB:
      return {directory, hive +
                             "; move it aside and import a backup made with 'morvix export', or "
                             "set MORVIX_HIVE to use another hive"};
    case ERROR_WRITE_PROTECT:
      if (ownLayer) return {directory, hive + "; it must be yours" + kUntilMended};
      return {directory, hive + "; " + ownLayerHint()};
    default:  // it cannot be made here
      return {directory, hive + "; " + ownHiveHint(directory)};
  }
}

// For a user who reads two layers: the sentence that says the value `name`
// of the key at `fullPath` (without a name, the key) is the machine's
// alone, which a removal of theirs cannot take away; empty when their own
// layer holds it, or when the process reads one layer.
std::string machineOnly(const std::string& fullPath, const std::string* name) {
  if (!readsBothLayers()) return {};
  RegistryKey key;
  if (key.open(fullPath, KEY_READ) != ERROR_SUCCESS) return {};
  DWORD layers = 0;
  const LONG status = name != nullptr ? hiveValueLayer(key.get(), name->c_str(), &layers)
                                      : hiveKeyLayers(key.get(), &layers);
  if (status != ERROR_SUCCESS || (layers & HIVE_LAYER_USER) != 0) return {};
  return "only the machine's hive holds it, and only that hive's owner may remove it";
}

// Whether the disk of the hive in `directory` has no room for a write of
// `dataSize` bytes: a write puts the data in the live store's log and in
// the published databases, and a little more.
bool diskIsFull(const std::string& directory, size_t dataSize) {
  struct statvfs disk;
  if (directory.empty() || statvfs(directory.c_str(), &disk) != 0) return false;
  const unsigned long long needed = 3ull * dataSize + (1 << 20);
  return static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize < needed;
}
#endif

// The sentence that says the fleet keeps the value `name` of the key at
// `fullPath`, or (without a name) a value at or below that key; empty when
// it keeps none of them. Windows has no fleet: no walk for nothing.
#if defined(_WIN32)
std::string fleetHold(const std::string&, const std::string*) { return {}; }
#else
std::string fleetHold(const std::string& fullPath, const std::string* name) {
  auto sentence = [](const std::string& held, const std::string& scope) {
    return "the fleet manages " + held + " (scope " + printableText(scope, false) +
           "); its administrators change it with morvix-fleet";
  };
  if (name != nullptr) {
    const std::optional<std::string> scope = managedScope(fullPath, *name);
    return scope ? sentence("it", *scope) : std::string();
  }
  std::string held;
  walkTree(fullPath, [&](const KeyVisit& key) {
    if (key.values.empty()) return Walk::kOn;
    const ManagedScopes scopes = managedScopesOfKey(key.path);
    for (const RegistryValue& value : key.values) {
      if (const std::optional<std::string> scope = scopeIn(scopes, value.name)) {
        held = sentence(shownValueIn(value.name, key.path), *scope);
        return Walk::kStop;
      }
    }
    return Walk::kOn;
  });
  return held;
}
#endif

const char* kindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kNumber: return "a number (REG_DWORD)";
    case ValueKind::kText: return "a text (REG_SZ)";
    case ValueKind::kBytes: return "a block of bytes (REG_BINARY)";
  }
  return "";
}

bool isA(DWORD type, ValueKind kind) {
  switch (kind) {
    case ValueKind::kNumber: return type == REG_DWORD;
    case ValueKind::kText: return type == REG_SZ || type == REG_EXPAND_SZ;
    case ValueKind::kBytes: return type == REG_BINARY;
  }
  return false;
}

// The deepest key at or above `fullPath` that exists, opened to change it.
LONG openDeepestForChange(const std::string& fullPath, RegistryKey& key) {
  std::string path = fullPath;
  for (;;) {
    const LONG status = key.open(path, KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
    const size_t separator = path.rfind('\\');
    if (status != ERROR_FILE_NOT_FOUND || separator == std::string::npos) return status;
    path.resize(separator);
  }
}

// Why a change that the registry refused was refused: the hive, the
// rights, the name, the disk; as much as can be found without a change.
Outcome whyChangeFailed(const std::string& fullPath, const std::string* name, size_t dataSize,
                        const std::string& what, bool removal) {
  HiveCheck hive = checkHive(true);
  if (!hive.sentence.empty()) return {kRefused, std::move(hive.sentence)};
  if (name != nullptr && name->size() > kMaxValueNameBytes) {
    return {kRefused, what + ": a value name of " + std::to_string(name->size()) +
                          " characters is longer than the registry takes"};
  }
  if (std::string held = fleetHold(fullPath, name); !held.empty()) {
    return {kRefused, what + ": " + held};
  }
  if (std::string machine = removal ? machineOnly(fullPath, name) : std::string();
      !machine.empty()) {
    return {kRefused, what + ": " + machine};
  }
  RegistryKey key;
  if (const LONG status = openDeepestForChange(fullPath, key); status != ERROR_SUCCESS) {
    return outcomeOf(status, what, true);
  }
  if (diskIsFull(hive.directory, dataSize)) return {kRefused, what + ": the disk is full"};
  return {kRefused, what + ": the registry refused it"};
}

}  // namespace

std::string shownName(std::string_view name) {
  const std::string shown = printableText(name.substr(0, kLongestShownName), false);
  if (name.size() <= kLongestShownName) return shown;
  return shown + "... (" + std::to_string(name.size()) + " characters)";
}

std::string shownValueName(std::string_view name) {
  return name.empty() ? std::string("(default)") : shownName(name);
}

std::string shownKey(const std::string& fullPath) {
  const std::string caller = callerPathOf(fullPath);
  return caller.empty() ? "the root " + std::string(kRootKey) : shownName(caller);
}

Outcome outcomeOf(LONG status, const std::string& what, bool forWriting) {
  if (status == ERROR_SUCCESS) return {};
  if (status == ERROR_FILE_NOT_FOUND) return {kNotSet, what + ": " + wordsFor(status)};
  if (HiveCheck hive = checkHive(forWriting); !hive.sentence.empty()) {
    return {kRefused, std::move(hive.sentence)};
  }
  return {kRefused, what + ": " + wordsFor(status)};
}

Outcome outcomeOfChange(LONG status, const std::string& what, const std::string& fullPath,
                        const std::string* name) {
  if (status == ERROR_ACCESS_DENIED) {
    if (std::string held = fleetHold(fullPath, name); !held.empty()) {
      return {kRefused, what + ": " + held};
    }
  }
  return outcomeOf(status, what, true);
}

Outcome examineValue(const std::string& fullPath, const std::string& name, ValueKind wanted,
                     DWORD* foundType) {
  RegistryKey key;
  LONG status = key.open(fullPath, KEY_READ);
  if (status == ERROR_FILE_NOT_FOUND) return {kNotSet, "no key " + shownKey(fullPath)};
  if (status != ERROR_SUCCESS) return outcomeOf(status, "cannot read " + shownKey(fullPath), false);
  DWORD type = REG_NONE;
  DWORD size = 0;
  status = RegQueryValueExA(key.get(), name.c_str(), nullptr, &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return {kNotSet, "no value " + shownValueIn(name, fullPath)};
  if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) {
    return outcomeOf(status, "cannot read " + shownValueIn(name, fullPath), false);
  }
  if (!isA(type, wanted)) {
    return {kRefused,
            shownValueIn(name, fullPath) + " is a " + typeName(type) + ", not " + kindName(wanted)};
  }
  if (wanted == ValueKind::kText && size > kLongestReadableText + 1) {
    return {kRefused, shownValueIn(name, fullPath) + " holds " + std::to_string(size - 1) +
                          " characters; texts are read up to " +
                          std::to_string(kLongestReadableText)};
  }
  if (foundType != nullptr) *foundType = type;
  return {};
}

Outcome examineChange(const std::string& fullPath, const std::string* name, size_t dataSize) {
  const std::string what =
      "cannot change " + (name != nullptr ? shownValueIn(*name, fullPath) : shownKey(fullPath));
  return whyChangeFailed(fullPath, name, dataSize, what, false);
}

Outcome examineRemoval(const std::string& fullPath, const std::string* name) {
  RegistryKey key;
  LONG status = key.open(fullPath, KEY_READ);
  if (status == ERROR_FILE_NOT_FOUND) return {kNotSet, "no key " + shownKey(fullPath)};
  if (status != ERROR_SUCCESS) return outcomeOf(status, "cannot read " + shownKey(fullPath), true);
  if (name != nullptr) {
    status = RegQueryValueExA(key.get(), name->c_str(), nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_FILE_NOT_FOUND)
      return {kNotSet, "no value " + shownValueIn(*name, fullPath)};
  }
  const std::string what =
      "cannot remove " + (name != nullptr ? shownValueIn(*name, fullPath) : shownKey(fullPath));
  return whyChangeFailed(fullPath, name, 0, what, true);
}

std::string shownValueIn(const std::string& name, const std::string& fullPath) {
  return shownValueName(name) + " in " + shownKey(fullPath);
}

}  // namespace morvix::tool
