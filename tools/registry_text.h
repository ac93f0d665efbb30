// Values as the program shows them to people: the rules that the tree, the
// listing, watch, export and the JSON output share.
#ifndef MORVIX_TOOLS_REGISTRY_TEXT_H_
#define MORVIX_TOOLS_REGISTRY_TEXT_H_

#include <cstddef>
#include <cstdint>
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

// Values as people type them: a number from -2147483648 to 4294967295 in
// decimal or 0x hexadecimal (those past 2147483647 stored as the same 32
// bits), and bytes as pairs of hexadecimal digits. False when the text is
// not one.
bool parseNumber(const std::string& text, int32_t& value);
bool parseHex(const std::string& text, std::string& bytes);

}  // namespace morvix::tool

#endif  // MORVIX_TOOLS_REGISTRY_TEXT_H_
