// Registry files as the program writes them: keys and values in
// case-insensitive order, CRLF line ends, the same bytes for the same store
// on every platform.
//
// A store whose names and texts are all ASCII is written in the "REGEDIT4"
// form, 8-bit text. One that holds other characters is written, by default,
// in the "Windows Registry Editor Version 5.00" form, UTF-16LE with a
// byte-order mark, which every registry editor reads as the same
// characters; REGEDIT4 is read in the reader's own code page. Names or
// texts that are not valid text in the registry's 8-bit encoding can only
// be written byte for byte, as REGEDIT4.
#ifndef MORVIX_TOOLS_REG_EXPORT_H_
#define MORVIX_TOOLS_REG_EXPORT_H_

#include <string>
#include <vector>

#include "registry.h"
#include "registry_tree.h"

namespace morvix::tool {

struct ExportProblem {
  std::string key;              // the first key that could not be exported
  LONG status = ERROR_SUCCESS;  // the registry's reason; ERROR_SUCCESS: see `reason`
  std::string reason;
};


enum class ExportForm {
  kChosen,    // REGEDIT4 for ASCII, otherwise version 5.00 where the texts allow it
  kRegedit4,  // REGEDIT4, byte for byte
  kVersion5,  // version 5.00; refused when a name or text is not valid text
};

// Keys and their values, in the order they are to be written.
struct ExportedKey {
  std::string path;  // full, below HKEY_LOCAL_MACHINE
  std::vector<RegistryValue> values;
};

// The keys as a registry file, in `form`; false when version 5.00 is
// forced and a name or text is not valid text.
bool registryFile(const std::vector<ExportedKey>& keys, ExportForm form, std::string& file);

// One value as a line of a REGEDIT4 file, without its line end:
// "Width"=dword:00000500.
std::string regedit4ValueLine(const RegistryValue& value);

// The key at `fullPath` below HKEY_LOCAL_MACHINE and everything below it, as
// a registry file that the import reads back to the same keys and values.
// False, with `problem` set, when a key cannot be exported.
bool exportTree(const std::string& fullPath, ExportForm form, std::string& file,
                ExportProblem& problem);

}  // namespace morvix::tool

#endif  // MORVIX_TOOLS_REG_EXPORT_H_
