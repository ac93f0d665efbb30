// Splitting a command line into words the way a POSIX shell does for
// quoting: single quotes keep everything, double quotes keep all but the
// escapes \" \\ \$ \`, and a backslash outside quotes keeps the next
// character. No expansions.
#ifndef MORVIX_TOOLS_SHELL_WORDS_H_
#define MORVIX_TOOLS_SHELL_WORDS_H_

#include <string>
#include <vector>

namespace morvix::tool {

// False with `error` set when a quote is left open.
bool splitShellWords(const std::string& line, std::vector<std::string>& words, std::string& error);

// The words as one line that a shell, and splitShellWords, split back into
// them: a word of plain characters as it is, any other in single quotes.
std::string joinShellWords(const std::vector<std::string>& words);

}  // namespace morvix::tool

#endif  // MORVIX_TOOLS_SHELL_WORDS_H_
