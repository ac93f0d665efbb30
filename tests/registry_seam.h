// A seam between the library and the registry, for tests that must make the
// registry fail at one exact call or change a value between two calls.
//
// The test program defines the registry calls itself, so the library's
// objects, linked statically into it, call these; each one runs the test's
// hook when one is set and otherwise hands the call on to the real registry.
#ifndef MORVIX_TESTS_REGISTRY_SEAM_H_
#define MORVIX_TESTS_REGISTRY_SEAM_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "registry.h"

namespace seam {

// Each hook may answer in place of the registry (a value) or let the call
// through (nullopt). `openKey` is given the full path below
// HKEY_LOCAL_MACHINE of the key being opened, however the library names it.
struct Hooks {
  std::function<std::optional<LONG>(const char* path)> openKey;
  std::function<std::optional<LONG>(HKEY key, const char* name, LPBYTE data)> queryValue;
  std::function<std::optional<LONG>(const char* name)> setValue;
  std::function<std::optional<LONG>(HKEY key)> enumKey;
  std::function<std::optional<LONG>(const char* name)> deleteKey;
  // Transactions of the Linux hive, which the library uses there alone: an
  // answer makes the call fail as if the hive had answered it (GetLastError
  // gives the answer).
  std::function<std::optional<LONG>()> beginTransaction;
  std::function<std::optional<LONG>()> commitTransaction;
};

Hooks& hooks();
// Leaf names in the order the library asked to delete them.
std::vector<std::string>& deletedKeys();
// Handles opened or created and not yet closed.
int openHandles();
// Transactions begun and not yet closed.
int openTransactions();
void reset();

}  // namespace seam

#endif  // MORVIX_TESTS_REGISTRY_SEAM_H_
