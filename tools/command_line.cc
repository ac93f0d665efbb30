/*
 * Helpers that the command run functions share. usageError and report print a complaint to the
 * session's diagnostics and return its status. keyArgument turns a positional word into a key
 * below the root, no deeper than kMaxKeyDepth. parseCount reads a count from digits, and readFile
 * reads a whole file or standard input into memory.
 */
#include "command_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "registry_limits.h"

namespace morvix::tool {

int usageError(Session& session, const Command& command, const std::string& reason) {
  std::fprintf(session.diagnostics, "morvix: %s\nusage: morvix %s\n", reason.c_str(),
               command.usage);
  return kBadUsage;
}

int report(Session& session, const Outcome& outcome) {
  if (!outcome.reason.empty())
    std::fprintf(session.diagnostics, "morvix: %s\n", outcome.reason.c_str());
  return outcome.status;
}

bool keyArgument(Session& session, const Command& command, const std::string& given, KeyPath& path,
                 int* status) {
  if (!readKeyPath(given, path)) {
    *status = usageError(session, command,
                         "only keys below " + fileKeyOf(std::string(kRootKey)) +
                             " may be named, not " + shownName(given));
    return false;
  }
  // No key lies deeper: the registry would answer as if it were missing,
  // or refuse it.
  const size_t levels =
      1 + static_cast<size_t>(std::count(path.full.begin(), path.full.end(), '\\'));
  // The levels are the full path's parts: "A\B\C" holds two backslashes, so it counts 3.
  if (levels > kMaxKeyDepth) {
    *status = usageError(session, command,
                         "too deep: at most " + std::to_string(kMaxKeyDepth) + " levels below " +
                             std::string(kMachineKeyName) + ", not " + std::to_string(levels));
    return false;
  }
  return true;
}

bool parseCount(const std::string& text, long* count) {
  // Only digits pass, so a sign, a space or an empty text fails before strtol is called. errno
  // then reveals an overflow: "99999999999999999999" fails, and "007" gives 7.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  *count = std::strtol(text.c_str(), nullptr, 10);
  return errno == 0;
}

bool readFile(const std::string& name, std::string& bytes, std::string& error) {
  errno = 0;
  // For "-" the pointer holds null, so the deleter never closes standard input. A named file is
  // closed on every return.
  std::unique_ptr<FILE, int (*)(FILE*)> file(name == "-" ? nullptr : std::fopen(name.c_str(), "rb"),
                                             &std::fclose);
  FILE* in = name == "-" ? stdin : file.get();
  bytes.clear();
  if (in != nullptr) {
    char buffer[65536];
    // fread yields 0 both at end of file and on an error, so ferror tells the two apart. errno was
    // cleared at the start, so a zero there gives the text "read error".
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
      bytes.append(buffer, got);
    if (!std::ferror(in)) return true;
  }
  const int reason = errno;
  error = "cannot read " + shownName(name) + ": " +
          (reason != 0 ? std::strerror(reason) : "read error");
  return false;
}

}  // namespace morvix::tool
