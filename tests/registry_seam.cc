#include "registry_seam.h"

#include <dlfcn.h>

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
// The registry's own definition of `name`, further down the link order.
template <class Function>
Function* real(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}
}  // namespace

}  // namespace seam

extern "C" {

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result) {
  if (seam::hooks().openKey) {
    if (auto answer = seam::hooks().openKey(subKey)) return *answer;
  }
  static auto* next = seam::real<decltype(RegOpenKeyExA)>("RegOpenKeyExA");
  const LONG status = next(key, subKey, options, access, result);
  seam::opened(status);
  return status;
}

LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options,
                     REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY result,
                     LPDWORD disposition) {
  static auto* next = seam::real<decltype(RegCreateKeyExA)>("RegCreateKeyExA");
  const LONG status =
      next(key, subKey, reserved, keyClass, options, access, security, result, disposition);
  seam::opened(status);
  return status;
}

LONG RegCloseKey(HKEY key) {
  static auto* next = seam::real<decltype(RegCloseKey)>("RegCloseKey");
  const LONG status = next(key);
  if (status == ERROR_SUCCESS) seam::closed();
  return status;
}

LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD size) {
  if (seam::hooks().queryValue) {
    if (auto answer = seam::hooks().queryValue(key, name, data)) return *answer;
  }
  static auto* next = seam::real<decltype(RegQueryValueExA)>("RegQueryValueExA");
  return next(key, name, reserved, type, data, size);
}

LONG RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD size) {
  if (seam::hooks().enumKey) {
    if (auto answer = seam::hooks().enumKey(key)) return *answer;
  }
  static auto* next = seam::real<decltype(RegEnumKeyA)>("RegEnumKeyA");
  return next(key, index, name, size);
}

LONG RegDeleteKeyA(HKEY key, LPCSTR name) {
  seam::deletedKeys().emplace_back(name);
  if (seam::hooks().deleteKey) {
    if (auto answer = seam::hooks().deleteKey(name)) return *answer;
  }
  static auto* next = seam::real<decltype(RegDeleteKeyA)>("RegDeleteKeyA");
  return next(key, name);
}

}  // extern "C"
