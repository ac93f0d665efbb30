/*
 * Stands between the library and the registry. Each wrapped call runs the test's hook when one is
 * set and returns the hook's answer. Otherwise it hands the call on to the definition found by
 * real: through RTLD_NEXT on Linux, and in ADVAPI32 through the __imp_ slots at the end on
 * Windows. Along the way it keeps state that the tests read: the full path of each handle it saw
 * opened, counts of open handles and transactions, and the key names that deletes asked for. A
 * hooked transaction call leaves its answer in a thread-local slot for GetLastError, and reset
 * clears the shared state between tests.
 */
#include "registry_seam.h"

#include <cstring>
#include <map>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace seam {

// Built on first call, so a wrapper that runs before any test sets a hook finds empty functions,
// which let every call through.
Hooks& hooks() {
  static Hooks all;
  return all;
}

std::vector<std::string>& deletedKeys() {
  static std::vector<std::string> names;
  return names;
}

namespace {
// Raised by opened and transactionBegun and lowered by closed and transactionClosed; only reset
// sets them back to zero.
int handlesOpen = 0;
int transactionsOpen = 0;

// The full path of each key the seam saw opened, so that a hook can name a
// key opened relative to another.
std::map<HKEY, std::string>& pathsOpen() {
  static std::map<HKEY, std::string> paths;
  return paths;
}
}  // namespace

int openHandles() { return handlesOpen; }
int openTransactions() { return transactionsOpen; }

// Puts back empty hooks and forgets all tracked handles, paths and deletes. The thread-local
// answer for GetLastError is not touched here, as each transaction call clears it on entry.
void reset() {
  hooks() = Hooks{};
  deletedKeys().clear();
  pathsOpen().clear();
  handlesOpen = 0;
  transactionsOpen = 0;
}

// A base the seam saw opened lends its recorded path: a base opened as Software\\A with subKey B
// gives Software\\A\\B. A base missing from the map contributes nothing, so the result is the
// subKey alone. A null subKey counts as empty, which leaves a trailing separator after a recorded
// path.
std::string fullPath(HKEY base, const char* subKey) {
  const std::string below = subKey != nullptr ? subKey : "";
  const auto found = pathsOpen().find(base);
  return found != pathsOpen().end() ? found->second + "\\" + below : below;
}

// The leaf of a key named by its path, as the library names the keys it
// deletes either by leaf or by full path.
const char* leafOf(const char* name) {
  // Software\\A\\B gives B; a name with no separator is its own leaf.
  const char* separator = std::strrchr(name, '\\');
  return separator != nullptr ? separator + 1 : name;
}

// Failed opens are ignored. A success adds one to the count even when the same HKEY value is
// already mapped, and its path replaces the old one.
void opened(LONG status, HKEY key, std::string path) {
  if (status != ERROR_SUCCESS) return;
  ++handlesOpen;
  pathsOpen()[key] = std::move(path);
}
// Called only after the real close succeeded. Erasing a handle the map lacks changes nothing, but
// the count still drops.
void closed(HKEY key) {
  --handlesOpen;
  pathsOpen().erase(key);
}
void transactionBegun() { ++transactionsOpen; }
void transactionClosed() { --transactionsOpen; }

namespace {
// The answer of the last transaction call that a hook answered, for
// GetLastError; none after a call that went through.
[[maybe_unused]] std::optional<DWORD>& hookedLastError() {
  // Thread-local, so a hooked answer in one thread never becomes another thread's GetLastError.
  static thread_local std::optional<DWORD> answer;
  return answer;
}

// The registry's own definition of `name`: on Windows ADVAPI32's, elsewhere
// the hive library's, further down the link order.
template <class Function>
Function* real(const char* name) {
#if defined(_WIN32)
  return reinterpret_cast<Function*>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("advapi32.dll"), name)));
#else
  // RTLD_NEXT skips this object and finds the next definition in lookup order; a plain lookup of
  // the name would find these wrappers, and each would call itself.
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
#endif
}
}  // namespace

}  // namespace seam

// On Linux the seam's calls carry the registry's own names. On Windows the
// library reaches ADVAPI32 through import slots (__imp_RegOpenKeyExA, ...);
// the program defines those slots itself, pointing at the seam's calls.
#if defined(_WIN32)
#define SEAM(name) seam_##name
#define SEAM_CALL WINAPI
#else
#define SEAM(name) name
#define SEAM_CALL
#endif

extern "C" {

// The path is worked out before the call, so the hook sees it even for a key that does not exist.
// A hooked answer returns at once, leaving result unwritten and nothing counted.
LONG SEAM_CALL SEAM(RegOpenKeyExA)(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result) {
  std::string path = seam::fullPath(key, subKey);
  if (seam::hooks().openKey) {
    if (auto answer = seam::hooks().openKey(path.c_str())) return *answer;
  }
  // Resolved once on the first call and kept in a function-local static.
  static auto* next = seam::real<decltype(RegOpenKeyExA)>("RegOpenKeyExA");
  const LONG status = next(key, subKey, options, access, result);
  // On failure a null key is passed, and opened ignores it anyway because the status is not
  // success.
  seam::opened(status, status == ERROR_SUCCESS ? *result : nullptr, std::move(path));
  return status;
}

// No hook here: creates always reach the registry, and their handles are tracked like opens.
LONG SEAM_CALL SEAM(RegCreateKeyExA)(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options,
                     REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY result,
                     LPDWORD disposition) {
  static auto* next = seam::real<decltype(RegCreateKeyExA)>("RegCreateKeyExA");
  const LONG status =
      next(key, subKey, reserved, keyClass, options, access, security, result, disposition);
  seam::opened(status, status == ERROR_SUCCESS ? *result : nullptr, seam::fullPath(key, subKey));
  return status;
}

// Forgets the handle only when the real close accepts it, so closing an unknown handle leaves the
// counts as they were.
LONG SEAM_CALL SEAM(RegCloseKey)(HKEY key) {
  static auto* next = seam::real<decltype(RegCloseKey)>("RegCloseKey");
  const LONG status = next(key);
  if (status == ERROR_SUCCESS) seam::closed(key);
  return status;
}

// The hook is handed the caller's data buffer along with the key and name; the type and size
// pointers go only to the real call.
LONG SEAM_CALL SEAM(RegQueryValueExA)(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD size) {
  if (seam::hooks().queryValue) {
    if (auto answer = seam::hooks().queryValue(key, name, data)) return *answer;
  }
  static auto* next = seam::real<decltype(RegQueryValueExA)>("RegQueryValueExA");
  return next(key, name, reserved, type, data, size);
}

LONG SEAM_CALL SEAM(RegSetValueExA)(HKEY key, LPCSTR name, DWORD reserved, DWORD type,
                                    const BYTE* data, DWORD size) {
  if (seam::hooks().setValue) {
    if (auto answer = seam::hooks().setValue(name)) return *answer;
  }
  static auto* next = seam::real<decltype(RegSetValueExA)>("RegSetValueExA");
  return next(key, name, reserved, type, data, size);
}

LONG SEAM_CALL SEAM(RegEnumKeyA)(HKEY key, DWORD index, LPSTR name, DWORD size) {
  if (seam::hooks().enumKey) {
    if (auto answer = seam::hooks().enumKey(key)) return *answer;
  }
  static auto* next = seam::real<decltype(RegEnumKeyA)>("RegEnumKeyA");
  return next(key, index, name, size);
}

// The name is recorded before the hook runs, so a delete the hook refuses still shows in
// deletedKeys; it is stored as given.
LONG SEAM_CALL SEAM(RegDeleteKeyA)(HKEY key, LPCSTR name) {
  seam::deletedKeys().emplace_back(name);
  if (seam::hooks().deleteKey) {
    if (auto answer = seam::hooks().deleteKey(name)) return *answer;
  }
  static auto* next = seam::real<decltype(RegDeleteKeyA)>("RegDeleteKeyA");
  return next(key, name);
}

#if !defined(_WIN32)
LONG RegOpenKeyTransactedA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result,
                           HANDLE transaction, void* extended) {
  std::string path = seam::fullPath(key, subKey);
  if (seam::hooks().openKey) {
    if (auto answer = seam::hooks().openKey(path.c_str())) return *answer;
  }
  static auto* next = seam::real<decltype(RegOpenKeyTransactedA)>("RegOpenKeyTransactedA");
  const LONG status = next(key, subKey, options, access, result, transaction, extended);
  seam::opened(status, status == ERROR_SUCCESS ? *result : nullptr, std::move(path));
  return status;
}

// Recorded and shown to the hook by leaf, while the real call still gets the name as passed.
LONG RegDeleteKeyTransactedA(HKEY key, LPCSTR name, REGSAM access, DWORD reserved,
                             HANDLE transaction, void* extended) {
  const char* leaf = seam::leafOf(name);
  seam::deletedKeys().emplace_back(leaf);
  if (seam::hooks().deleteKey) {
    if (auto answer = seam::hooks().deleteKey(leaf)) return *answer;
  }
  static auto* next = seam::real<decltype(RegDeleteKeyTransactedA)>("RegDeleteKeyTransactedA");
  return next(key, name, access, reserved, transaction, extended);
}

// A hooked answer stands until the next CreateTransaction or CommitTransaction clears it;
// otherwise the real last error is returned.
DWORD GetLastError(void) {
  static auto* next = seam::real<decltype(GetLastError)>("GetLastError");
  return seam::hookedLastError() ? *seam::hookedLastError() : next();
}

// Clearing first makes a call that goes through report the real error. A hooked answer yields
// INVALID_HANDLE_VALUE without reaching the hive, so no transaction is counted.
HANDLE CreateTransaction(LPSECURITY_ATTRIBUTES security, void* unitOfWork, DWORD createOptions,
                         DWORD isolationLevel, DWORD isolationFlags, DWORD timeout,
                         wchar_t* description) {
  seam::hookedLastError().reset();
  if (seam::hooks().beginTransaction) {
    if (auto answer = seam::hooks().beginTransaction()) {
      seam::hookedLastError() = static_cast<DWORD>(*answer);
      return INVALID_HANDLE_VALUE;
    }
  }
  static auto* next = seam::real<decltype(CreateTransaction)>("CreateTransaction");
  const HANDLE transaction = next(security, unitOfWork, createOptions, isolationLevel,
                                  isolationFlags, timeout, description);
  // Only a handle actually returned raises the count that openTransactions reports.
  if (transaction != INVALID_HANDLE_VALUE) seam::transactionBegun();
  return transaction;
}

BOOL CommitTransaction(HANDLE transaction) {
  // Refused as a commit the hive cannot make: the transaction stays for its
  // owner to close, which leaves nothing of it.
  seam::hookedLastError().reset();
  // A hooked answer returns FALSE without calling the real commit.
  if (seam::hooks().commitTransaction) {
    if (auto answer = seam::hooks().commitTransaction()) {
      seam::hookedLastError() = static_cast<DWORD>(*answer);
      return FALSE;
    }
  }
  static auto* next = seam::real<decltype(CommitTransaction)>("CommitTransaction");
  return next(transaction);
}

// Each close that the real CloseHandle accepts lowers the transaction count.
BOOL CloseHandle(HANDLE handle) {
  static auto* next = seam::real<decltype(CloseHandle)>("CloseHandle");
  const BOOL closed = next(handle);
  if (closed) seam::transactionClosed();
  return closed;
}
#endif

}  // extern "C"

#if defined(_WIN32)
extern "C" {
// On Windows only these seven calls pass through the seam; the transacted calls and GetLastError
// are wrapped on Linux alone.
void* __imp_RegOpenKeyExA = reinterpret_cast<void*>(&seam_RegOpenKeyExA);
void* __imp_RegCreateKeyExA = reinterpret_cast<void*>(&seam_RegCreateKeyExA);
void* __imp_RegCloseKey = reinterpret_cast<void*>(&seam_RegCloseKey);
void* __imp_RegQueryValueExA = reinterpret_cast<void*>(&seam_RegQueryValueExA);
void* __imp_RegSetValueExA = reinterpret_cast<void*>(&seam_RegSetValueExA);
void* __imp_RegEnumKeyA = reinterpret_cast<void*>(&seam_RegEnumKeyA);
void* __imp_RegDeleteKeyA = reinterpret_cast<void*>(&seam_RegDeleteKeyA);
}  // extern "C"
#endif
