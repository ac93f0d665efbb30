// The library's version. It is kept inside an identification string, so
// that `what` and `strings` find it in the built module.

#include "morvix.h"

namespace {
__attribute__((used)) constexpr char kIdentification[] = "@(#)1.6.0";
constexpr int kMarkerLength = 4;  // "@(#)"
}  // namespace

extern "C" MORVIX_API const char* morvixGetLibraryVersion(void) {
  return kIdentification + kMarkerLength;
}
