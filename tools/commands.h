// The program's commands, each over the library's entry points or, where a
// command needs more of the registry, over the registry calls themselves.
#ifndef MORVIX_TOOLS_COMMANDS_H_
#define MORVIX_TOOLS_COMMANDS_H_

#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"

namespace morvix::tool {

// Runs one command; words[0] is its name.
int runCommand(Session& session, const std::vector<std::string>& words);

// The program's help: every command with its usage.
void printProgramHelp(FILE* out);

}  // namespace morvix::tool

#endif  // MORVIX_TOOLS_COMMANDS_H_
