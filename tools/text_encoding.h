// Texts between the registry's 8-bit calls and registry files in UTF-16.
//
// The program reads and writes the registry through its 8-bit calls, which
// take names and texts in the system's 8-bit encoding: UTF-8 on Linux, the
// ANSI code page on Windows. A "Windows Registry Editor Version 5.00" file
// holds them as UTF-16LE. These are the only conversions between the two.
#ifndef MORVIX_TOOLS_TEXT_ENCODING_H_
#define MORVIX_TOOLS_TEXT_ENCODING_H_

#include <string>
#include <string_view>

namespace morvix::tool {

// UTF-16LE bytes to UTF-8; false on an odd length or an unpaired surrogate.
bool utf16ToUtf8(std::string_view utf16, std::string& utf8);

// UTF-8 to UTF-16LE bytes; false when `utf8` is not valid UTF-8.
bool utf8ToUtf16(std::string_view utf8, std::string& utf16);

// UTF-8 to the 8-bit encoding of the registry's calls; false when a
// character has no place in it (never on Linux, where it is UTF-8).
bool utf8ToSystemText(std::string_view utf8, std::string& text);

// The registry's 8-bit text to UTF-16LE bytes; false when it is not valid
// in that encoding.
bool systemTextToUtf16(std::string_view text, std::string& utf16);

}  // namespace morvix::tool

#endif  // MORVIX_TOOLS_TEXT_ENCODING_H_
