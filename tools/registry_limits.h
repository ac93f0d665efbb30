// The registry's limits on names, as far as the program checks them before
// it asks the registry: a file refused part-way would otherwise change
// part of what it says, and a refusal's reason names the limit.
#ifndef MORVIX_TOOLS_REGISTRY_LIMITS_H_
#define MORVIX_TOOLS_REGISTRY_LIMITS_H_

#include <cstddef>

namespace morvix::tool {

inline constexpr size_t kMaxKeyNameBytes = 255;
inline constexpr size_t kMaxKeyDepth = 512;  // levels below HKEY_LOCAL_MACHINE
#if defined(_WIN32)
inline constexpr size_t kMaxValueNameBytes = 16383;
#else
inline constexpr size_t kMaxValueNameBytes = 255;  // our hive's
#endif

}  // namespace morvix::tool

#endif  // MORVIX_TOOLS_REGISTRY_LIMITS_H_
