// The registry calls that the library makes: the platform's own where there
// is one, our hive everywhere else. Both answer the same calls with the same
// types and constants.
#ifndef MORVIX_HOST_REGISTRY_H_
#define MORVIX_HOST_REGISTRY_H_

#if defined(_WIN32)
#include <windows.h>
#else
#include "hive/registry_standin.h"
#endif

#endif  // MORVIX_HOST_REGISTRY_H_
