/*
 * Asks the library what keeps the hive from being read, or written, and prints one line with the
 * hive's directory, the library's reason and a remedy chosen by the error code. It prints nothing
 * on success or on Windows.
 */
#include "hive_problem.h"

#include <string>

#include "registry.h"

namespace morvix::tool {

#if defined(_WIN32)
void reportHiveProblem(FILE*, bool) {}
#else
void reportHiveProblem(FILE* out, bool forWriting) {
  char directory[4096];
  char reason[512];
  // hiveProblem fills directory and reason, each within its buffer's size, and returns the error
  // code.
  const LONG problem = hiveProblem(forWriting ? TRUE : FALSE, directory, sizeof directory,
                                   reason, sizeof reason);
  const char* remedy = nullptr;
  switch (problem) {
    case ERROR_SUCCESS: return;
    case ERROR_ACCESS_DENIED:
      remedy = "give its directory mode 0755 and its files mode 0644, all owned by the user who "
               "writes it, or set MORVIX_HIVE to use a hive of your own";
      break;
    case ERROR_BADDB:
      remedy = "move it aside and import a backup made with 'morvix export', or set MORVIX_HIVE "
               "to use another hive";
      break;
    default:  // cannot be made, or belongs to another user
      remedy = "set MORVIX_HIVE to use a hive of your own, for example "
               "MORVIX_HIVE=$HOME/.local/share/morvix/hklm";
  }
  std::fprintf(out, "morvix: the hive %s %s; %s\n", directory, reason, remedy);
}
#endif

}  // namespace morvix::tool
