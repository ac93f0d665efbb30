/*
 * Converts between typed paths, caller paths, full paths below HKEY_LOCAL_MACHINE and registry
 * file keys. Every form is split by partsOf, which drops empty parts, and the root's parts are
 * matched without regard to case. fullKeyPath and fullPathOfFileKey rebuild paths from kRootKey
 * with backslashes.
 */
#include "key_paths.h"

#include <vector>

namespace morvix::tool {
namespace {

using registry_names::equalIgnoringCase;

// A path's non-empty parts, each with where it ends in the path.
struct Part {
  std::string_view name;
  size_t end;
};

std::vector<Part> partsOf(std::string_view path, std::string_view separators) {
  std::vector<Part> parts;
  registry_names::forEachName(path, separators, true, [&](std::string_view name) {
    // end is measured from the start of path, so each name must be a view into path itself.
    parts.push_back({name, static_cast<size_t>(name.data() - path.data()) + name.size()});
    return true;
  });
  return parts;
}

bool namesMachineKey(std::string_view name) {
  return equalIgnoringCase(name, kMachineKeyName) || equalIgnoringCase(name, kMachineKeyShortName);
}

// How many leading parts of `parts` spell the root ("Software", "Quillmar"),
// or the machine key and the root; 0 when they do not.
size_t rootPartsAt(const std::vector<Part>& parts, size_t first) {
  const std::vector<Part> root = partsOf(kRootKey, "\\");
  if (parts.size() < first + root.size()) return 0;
  for (size_t i = 0; i < root.size(); ++i) {
    if (!equalIgnoringCase(parts[first + i].name, root[i].name)) return 0;
  }
  // Returns the index just past the root. When first is 1, the machine-key part is counted too, so
  // "HKLM" followed by the root gives 1 plus the root's part count.
  return first + root.size();
}

}  // namespace

bool readKeyPath(const std::string& given, KeyPath& path) {
  const std::vector<Part> parts = partsOf(given, "/\\");
  size_t skipped = 0;
  if (!parts.empty() && namesMachineKey(parts[0].name)) {
    skipped = rootPartsAt(parts, 1);
    if (skipped == 0) return false;
  } else {
    skipped = rootPartsAt(parts, 0);
  }
  if (skipped == 0) {
    path.caller = given;
  } else {
    // The caller part starts after the separators that follow the root's last part, in the given
    // spelling. A path that is only the root gives an empty caller path.
    const size_t below = given.find_first_not_of("/\\", parts[skipped - 1].end);
    path.caller = below == std::string::npos ? std::string() : given.substr(below);
  }
  path.full = fullKeyPath(path.caller);
  return true;
}

std::string fullKeyPath(const std::string& callerPath) {
  std::string path(kRootKey);
  for (const Part& part : partsOf(callerPath, "/\\")) {
    path += '\\';
    path += part.name;
  }
  return path;
}

std::string callerPathOf(const std::string& fullPath) {
  // Expects a path that begins with kRootKey, as fullKeyPath makes, and cuts the root and one
  // backslash.
  return fullPath.size() > kRootKey.size() ? fullPath.substr(kRootKey.size() + 1) : std::string();
}

bool fullPathOfFileKey(std::string_view fileKey, std::string& fullPath) {
  const std::vector<Part> parts = partsOf(fileKey, "\\");
  if (parts.empty() || !namesMachineKey(parts[0].name)) return false;
  const size_t skipped = rootPartsAt(parts, 1);
  if (skipped == 0) return false;
  fullPath = kRootKey;
  for (size_t p = skipped; p < parts.size(); ++p) {
    fullPath += '\\';
    fullPath += parts[p].name;
  }
  return true;
}

std::string fileKeyOf(const std::string& fullPath) {
  return std::string(kMachineKeyName) + "\\" + fullPath;
}

}  // namespace morvix::tool
