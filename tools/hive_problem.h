// What the program adds when a command failed because of the hive itself:
// one line naming the hive, the reason and what to do, after the library's
// own line.
#ifndef MORVIX_TOOLS_HIVE_PROBLEM_H_
#define MORVIX_TOOLS_HIVE_PROBLEM_H_

#include <cstdio>

namespace morvix::tool {

// Prints that line to `out` when the hive stands in the way of reading, or
// of writing when `forWriting`; nothing otherwise, and nothing on Windows,
// whose registry is the system's own.
void reportHiveProblem(FILE* out, bool forWriting);

}  // namespace morvix::tool

#endif  // MORVIX_TOOLS_HIVE_PROBLEM_H_
