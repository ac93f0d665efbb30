// Key paths as the program reads and prints them: the one place that knows
// how the library's root is spelt, in each form a person may type.
//
// A command takes a caller path, as the library's entry points do
// ("MyApp/Window"), or any full form the program itself prints:
// "Software\Quillmar\MyApp\Window", "HKLM\Software\Quillmar\MyApp\Window"
// or "HKEY_LOCAL_MACHINE\Software\Quillmar\MyApp\Window". A key below the
// root whose own path begins "Software\Quillmar" is named in a full form.
#ifndef MORVIX_TOOLS_KEY_PATHS_H_
#define MORVIX_TOOLS_KEY_PATHS_H_

#include <string>
#include <string_view>

#include "registry_names.h"

namespace morvix::tool {

// Every key the program names lies below this key of HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kRootKey = registry_names::kLibraryRootKey;
inline constexpr std::string_view kMachineKeyName = "HKEY_LOCAL_MACHINE";
inline constexpr std::string_view kMachineKeyShortName = "HKLM";

// A path as a command was given it.
struct KeyPath {
  std::string caller;  // what the library's entry points take: the part below the root
  std::string full;    // below HKEY_LOCAL_MACHINE, parts joined by backslashes
};

// Reads a path in any of the forms above. False when it names a key of
// HKEY_LOCAL_MACHINE outside the root ("HKLM\Software\Other").
bool readKeyPath(const std::string& given, KeyPath& path);

// The full key path below HKEY_LOCAL_MACHINE of a caller path: parts split at
// slashes and backslashes, empty parts dropped.
std::string fullKeyPath(const std::string& callerPath);

// The caller path of a full key path: its parts below the root, joined by
// backslashes; empty for the root itself.
std::string callerPathOf(const std::string& fullPath);

// A key of a registry file ("HKEY_LOCAL_MACHINE\Software\Quillmar\MyApp", or
// with HKLM), as a full key path below HKEY_LOCAL_MACHINE; false when it lies
// outside the root.
bool fullPathOfFileKey(std::string_view fileKey, std::string& fullPath);

// How a registry file names the key at `fullPath`.
std::string fileKeyOf(const std::string& fullPath);

}  // namespace morvix::tool

#endif  // MORVIX_TOOLS_KEY_PATHS_H_
