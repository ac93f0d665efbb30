// Values as the program shows them to people: the rules that the tree, the
// listing, watch, export and the JSON output share.
#ifndef MORVIX_TOOLS_REGISTRY_TEXT_H_
#define MORVIX_TOOLS_REGISTRY_TEXT_H_

#include <cstddef>
#include <string>

#include "registry_tree.h"

namespace morvix::tool {

// Data that read back the same from a quoted text: one terminator at the
// end and no other NUL before it.
bool isPlainText(const std::string& data);

// A REG_SZ or REG_EXPAND_SZ whose data are plain text.
bool isPlainText(const RegistryValue& value);

// The bytes in lower-case hexadecimal, two digits each.
std::string hexOf(const unsigned char* data, size_t size);

// A value's data on one line: a text in quotes, a number in decimal and
// hexadecimal, otherwise the first 32 bytes in hexadecimal and the size.
// Control characters are escaped.
std::string describeValue(const RegistryValue& value);

}  // namespace morvix::tool

#endif  // MORVIX_TOOLS_REGISTRY_TEXT_H_
