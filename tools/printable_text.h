// Texts and names as one line of the program's output shows them.
#ifndef MORVIX_TOOLS_PRINTABLE_TEXT_H_
#define MORVIX_TOOLS_PRINTABLE_TEXT_H_

#include <string>
#include <string_view>

namespace morvix::tool {

// `text` with its control characters escaped C fashion (\n, \r, \t, \xHH),
// and its backslashes too when `escapeBackslashes` (leave them for key
// paths, whose backslashes separate names), so that it stays on one line
// and cannot pass for another.
std::string printableText(std::string_view text, bool escapeBackslashes = true);

}  // namespace morvix::tool

#endif  // MORVIX_TOOLS_PRINTABLE_TEXT_H_
