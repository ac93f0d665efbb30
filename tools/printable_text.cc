/*
 * Escapes a text for one output line, byte by byte: backslash, line ends and tab get C escapes,
 * and other control bytes become \xHH.
 */
#include "printable_text.h"

#include <cstdio>

namespace morvix::tool {

std::string printableText(std::string_view text, bool escapeBackslashes) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += escapeBackslashes ? "\\\\" : "\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Bytes from 0x80 up pass through unchanged; ESC (0x1B) becomes \x1b.
        if (byte < 0x20 || byte == 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", byte);
          out += hex;
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace morvix::tool
