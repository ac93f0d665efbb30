// Registry files read back: the "REGEDIT4" form and the "Windows Registry
// Editor Version 5.00" form, as UTF-16LE with a byte-order mark or as 8-bit
// text, with CRLF or LF line ends.
//
// A file is parsed whole before anything is applied, so a file with a syntax
// error, or one that names a key outside the library's root, changes nothing.
#ifndef MORVIX_TOOLS_REG_IMPORT_H_
#define MORVIX_TOOLS_REG_IMPORT_H_

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "registry.h"
#include "registry_reason.h"

namespace morvix::tool {

struct RegChange {
  enum class Kind { kKey, kRemoveKey, kValue, kRemoveValue };
  Kind kind;
  int line;             // where the file says it
  std::string keyPath;  // full path below HKEY_LOCAL_MACHINE
  std::string name;     // values: the value's name, empty for the default value
  DWORD type = REG_NONE;
  std::string data;
};

// Parses a whole file. False with `error` set to "line N: reason" when the
// file is refused.
bool parseRegFile(const std::string& bytes, std::vector<RegChange>& changes, std::string& error);

struct ImportCounts {
  int keysWritten = 0;
  int valuesWritten = 0;
  int keysRemoved = 0;
  int valuesRemoved = 0;
};

// Applies parsed changes in order, as one registry transaction where the
// registry has them (`transacted` says whether it did): then a change the
// registry refuses, or anything that stops the program, leaves the registry
// as it was. Not done, with the reason, when the registry refuses a change.
// `progress`, when given, is told now and then how many changes are done.
Outcome applyChanges(const std::vector<RegChange>& changes, ImportCounts& counts, bool* transacted,
                     const std::function<void(size_t done, size_t total)>& progress = nullptr);

}  // namespace morvix::tool

#endif  // MORVIX_TOOLS_REG_IMPORT_H_
