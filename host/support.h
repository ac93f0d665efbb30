// What the library takes from the common support library: string copies,
// block release and Item records.
#ifndef MORVIX_HOST_SUPPORT_H_
#define MORVIX_HOST_SUPPORT_H_

#include "tamrel.h"

#endif  // MORVIX_HOST_SUPPORT_H_
