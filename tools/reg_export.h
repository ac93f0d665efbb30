// Registry files in the "REGEDIT4" text form, as the program writes them:
// keys and values in case-insensitive order, CRLF line ends, the same bytes
// for the same store on every platform.
#ifndef MORVIX_TOOLS_REG_EXPORT_H_
#define MORVIX_TOOLS_REG_EXPORT_H_

#include <string>

#include "registry.h"

namespace morvix::tool {

struct ExportProblem {
  std::string key;            // the first key that could not be exported
  LONG status = ERROR_SUCCESS;  // the registry's reason; ERROR_SUCCESS: its name holds a line end,
                                // which a key line of a registry file cannot hold
};

// The key at `fullPath` below HKEY_LOCAL_MACHINE and everything below it, as
// a registry file that the import reads back to the same keys and values.
// False, with `problem` set, when a key cannot be exported.
bool exportTree(const std::string& fullPath, std::string& file, ExportProblem& problem);

}  // namespace morvix::tool

#endif  // MORVIX_TOOLS_REG_EXPORT_H_
