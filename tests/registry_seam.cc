#include "registry_seam.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace seam {

Hooks& hooks() {
  static Hooks all;
  return all;
}

std::vector<std::string>& deletedKeys() {
  static std::vector<std::string> names;
  return names;
}

namespace {
int handlesOpen = 0;
}

int openHandles() { return handlesOpen; }

void reset() {
  hooks() = Hooks{};
  deletedKeys().clear();
  handlesOpen = 0;
}

void opened(LONG status) {
  if (status == ERROR_SUCCESS) ++handlesOpen;
}
void closed() { --handlesOpen; }

namespace {
// The registry's own definition of `name`: on Windows ADVAPI32's, elsewhere
// the hive library's, further down the link order.
template <class Function>
Function* real(const char* name) {
#if defined(_WIN32)
  return reinterpret_cast<Function*>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("advapi32.dll"), name)));
#else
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

LONG SEAM_CALL SEAM(RegOpenKeyExA)(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result) {
  if (seam::hooks().openKey) {
    if (auto answer = seam::hooks().openKey(subKey)) return *answer;
  }
  static auto* next = seam::real<decltype(RegOpenKeyExA)>("RegOpenKeyExA");
  const LONG status = next(key, subKey, options, access, result);
  seam::opened(status);
  return status;
}

LONG SEAM_CALL SEAM(RegCreateKeyExA)(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options,
                     REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY result,
                     LPDWORD disposition) {
  static auto* next = seam::real<decltype(RegCreateKeyExA)>("RegCreateKeyExA");
  const LONG status =
      next(key, subKey, reserved, keyClass, options, access, security, result, disposition);
  seam::opened(status);
  return status;
}

LONG SEAM_CALL SEAM(RegCloseKey)(HKEY key) {
  static auto* next = seam::real<decltype(RegCloseKey)>("RegCloseKey");
  const LONG status = next(key);
  if (status == ERROR_SUCCESS) seam::closed();
  return status;
}

LONG SEAM_CALL SEAM(RegQueryValueExA)(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD size) {
  if (seam::hooks().queryValue) {
    if (auto answer = seam::hooks().queryValue(key, name, data)) return *answer;
  }
  static auto* next = seam::real<decltype(RegQueryValueExA)>("RegQueryValueExA");
  return next(key, name, reserved, type, data, size);
}

LONG SEAM_CALL SEAM(RegEnumKeyA)(HKEY key, DWORD index, LPSTR name, DWORD size) {
  if (seam::hooks().enumKey) {
    if (auto answer = seam::hooks().enumKey(key)) return *answer;
  }
  static auto* next = seam::real<decltype(RegEnumKeyA)>("RegEnumKeyA");
  return next(key, index, name, size);
}

LONG SEAM_CALL SEAM(RegDeleteKeyA)(HKEY key, LPCSTR name) {
  seam::deletedKeys().emplace_back(name);
  if (seam::hooks().deleteKey) {
    if (auto answer = seam::hooks().deleteKey(name)) return *answer;
  }
  static auto* next = seam::real<decltype(RegDeleteKeyA)>("RegDeleteKeyA");
  return next(key, name);
}

}  // extern "C"

#if defined(_WIN32)
extern "C" {
void* __imp_RegOpenKeyExA = reinterpret_cast<void*>(&seam_RegOpenKeyExA);
void* __imp_RegCreateKeyExA = reinterpret_cast<void*>(&seam_RegCreateKeyExA);
void* __imp_RegCloseKey = reinterpret_cast<void*>(&seam_RegCloseKey);
void* __imp_RegQueryValueExA = reinterpret_cast<void*>(&seam_RegQueryValueExA);
void* __imp_RegEnumKeyA = reinterpret_cast<void*>(&seam_RegEnumKeyA);
void* __imp_RegDeleteKeyA = reinterpret_cast<void*>(&seam_RegDeleteKeyA);
}  // extern "C"
#endif
