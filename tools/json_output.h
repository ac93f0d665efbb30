// The program's output for scripts (--json): keys, values and trees as JSON
// documents, made by a JSON library rather than by hand.
#ifndef MORVIX_TOOLS_JSON_OUTPUT_H_
#define MORVIX_TOOLS_JSON_OUTPUT_H_

#include <nlohmann/json.hpp>
#include <string>

#include "registry_tree.h"

namespace morvix::tool {

using Json = nlohmann::ordered_json;

// {"name", "type", "data"}: a number for a REG_DWORD (signed, as get-dword
// prints it) or a REG_QWORD of the right size, a string for a REG_SZ or
// REG_EXPAND_SZ that ends with its one terminator, otherwise the bytes in
// lower-case hexadecimal.
Json valueJson(const RegistryValue& value);

// A document as the program prints it: indented, one line feed at the end.
// Bytes that are not UTF-8 are shown as U+FFFD.
std::string jsonText(const Json& document);

}  // namespace morvix::tool

#endif  // MORVIX_TOOLS_JSON_OUTPUT_H_
