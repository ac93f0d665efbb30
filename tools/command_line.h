// A command of the program as its run function sees it: the session it runs
// in, its row of the command table, and its arguments sorted into options
// and positional words.
#ifndef MORVIX_TOOLS_COMMAND_LINE_H_
#define MORVIX_TOOLS_COMMAND_LINE_H_

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "key_paths.h"
#include "registry_reason.h"

namespace morvix::tool {

struct Session {
  FILE* out;          // what the commands print
  FILE* diagnostics;  // the library's lines and the program's own complaints
  bool batch;         // reading commands from standard input
};

struct Arguments {
  std::vector<std::string> positional;
  std::set<std::string> flags;                // the command's options given (--raw, --json)
  std::map<std::string, std::string> values;  // its options with a value (--file F)

  bool has(const char* flag) const { return flags.count(flag) != 0; }
  const std::string* value(const char* option) const {
    const auto found = values.find(option);
    return found != values.end() ? &found->second : nullptr;
  }
};

struct Command;
using RunCommand = int (*)(Session&, const Command&, const Arguments&);

struct Command {
  const char* name;
  const char* usage;
  const char* help;
  size_t minimum;  // positional arguments
  size_t maximum;
  const char* flags;         // the command's own options, separated by spaces
  const char* valueOptions;  // its options that take a value, separated by spaces
  RunCommand run;
};

// "morvix: REASON" and the command's usage; kBadUsage.
int usageError(Session& session, const Command& command, const std::string& reason);

// "morvix: REASON" when there is one; the outcome's status.
int report(Session& session, const Outcome& outcome);

// The key a positional argument names, in any form readKeyPath reads; a
// usage error when it lies outside the root.
bool keyArgument(Session& session, const Command& command, const std::string& given, KeyPath& path,
                 int* status);

// A number of 0 or more, for --depth and --count.
bool parseCount(const std::string& text, long* count);

// Reads the whole file `name` (- for standard input); false with `error`
// saying why not.
bool readFile(const std::string& name, std::string& bytes, std::string& error);

// The commands that live in files of their own.
int runWatch(Session& session, const Command& command, const Arguments& arguments);
int runImport(Session& session, const Command& command, const Arguments& arguments);

}  // namespace morvix::tool

#endif  // MORVIX_TOOLS_COMMAND_LINE_H_
