// Registry files in the "REGEDIT4" text form, as the program writes them:
// keys and values in case-insensitive order, CRLF line ends, the same bytes
// for the same store on every platform.
#ifndef MORVIX_TOOLS_REG_EXPORT_H_
#define MORVIX_TOOLS_REG_EXPORT_H_

#include <string>

#include "registry.h"

namespace morvix::tool {

// Not a registry error: a key's name holds a line end, which a key line of
// a registry file cannot hold (it has no escapes).
inline constexpr LONG kKeyNameWithALineEnd = -2;

// The key at `fullPath` below HKEY_LOCAL_MACHINE and everything below it, as
// a registry file that the import reads back to the same keys and values.
// ERROR_SUCCESS, kKeyNameWithALineEnd, or the registry's error for the first
// key that could not be read.
LONG exportTree(const std::string& fullPath, std::string& file);

}  // namespace morvix::tool

#endif  // MORVIX_TOOLS_REG_EXPORT_H_
