// Prints which layers the process reads and the user's value App\User, or
// "absent": what a set-user-ID copy of it must not read.
#include <cstdio>

#include "hive_layers.h"
#include "registry.h"

int main() {
  HKEY key = nullptr;
  DWORD number = 0;
  DWORD size = sizeof number;
  LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quillmar\\App", 0, KEY_READ, &key);
  if (status == ERROR_SUCCESS) {
    status = RegQueryValueExA(key, "User", nullptr, nullptr, reinterpret_cast<BYTE*>(&number),
                              &size);
    RegCloseKey(key);
  }
  if (status == ERROR_SUCCESS) {
    std::printf("layers %u user %u\n", static_cast<unsigned>(hiveLayers()),
                static_cast<unsigned>(number));
  } else {
    std::printf("layers %u user absent\n", static_cast<unsigned>(hiveLayers()));
  }
  return 0;
}
