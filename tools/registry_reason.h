// Why a command failed, in words, and the exit status that says which kind
// of failure it was: the one place where a registry error becomes a
// sentence.
//
// The library's own failure line says what it tried; the program adds one
// line after it that names the key and the value, and says why, so that a
// person can tell "not set" from "not allowed" from "broken". The registry
// is asked again to find out: the entry points answer only success or
// failure.
#ifndef MORVIX_TOOLS_REGISTRY_REASON_H_
#define MORVIX_TOOLS_REGISTRY_REASON_H_

#include <string>
#include <string_view>

#include "key_paths.h"
#include "registry.h"

namespace morvix::tool {

// The program's exit status, the same for every command.
enum ExitStatus {
  kDone = 0,
  kNotSet = 1,    // the key or value does not exist
  kBadUsage = 2,  // the command line was wrong
  kRefused = 3,   // refused or broken: access, a damaged or full hive, the wrong type, ...
};

struct Outcome {
  ExitStatus status = kDone;
  std::string reason;  // one sentence when not done
};

// A name or path as a reason shows it: control characters escaped, a long
// one cut, so that no reason runs over a screen; "(default)" for the
// default value's empty name.
std::string shownName(std::string_view name);
std::string shownValueName(std::string_view name);
std::string shownKey(const std::string& fullPath);  // as the caller path, "the root" for it
// "Width in App".
std::string shownValueIn(const std::string& name, const std::string& fullPath);

// What a registry status means, as the end of a sentence ("the disk is
// full"), and its exit status. On Linux a hive that stands in the way says
// so with the remedy (`forWriting`: as a writer).
Outcome outcomeOf(LONG status, const std::string& what, bool forWriting);

// As outcomeOf for a change to the key at `fullPath` (to its value `name`
// when given): a change refused because the fleet manages the value, or a
// value below the key, says so.
Outcome outcomeOfChange(LONG status, const std::string& what, const std::string& fullPath,
                        const std::string* name);

// The library reads texts into a buffer of this many bytes, terminator
// excluded: a longer text is stored, but not read back.
inline constexpr size_t kLongestReadableText = 511;

// What get-* wants to find.
enum class ValueKind { kNumber, kText, kBytes };

// Whether the value `name` of the key `path` exists and is a `wanted`;
// kDone when it is, with its type in `type` when given; otherwise why not.
Outcome examineValue(const std::string& fullPath, const std::string& name, ValueKind wanted,
                     DWORD* type = nullptr);

// Why a change to the key `path` (to its value `name` when given) failed,
// found without changing anything.
Outcome examineChange(const std::string& fullPath, const std::string* name, size_t dataSize);

// Why removing the key (or its value `name`) failed.
Outcome examineRemoval(const std::string& fullPath, const std::string* name);

}  // namespace morvix::tool

#endif  // MORVIX_TOOLS_REGISTRY_REASON_H_
