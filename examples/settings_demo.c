/* Stores a few settings and reads them back, saying what it does. */
#include <stdio.h>
#include <stdlib.h>

#include "morvix.h"

/* The final check passes only if the lookups below, spelled with the other separator and other
   letter case, reach the values stored here. */
int main(void) {
  printf("morvix %s\n", morvixGetLibraryVersion());

  if (cfgSetDword("Demo/Window", "Width", 1280, stderr) != 0) return 1;
  if (cfgSetDword("Demo\\Window", "Offset", -1, stderr) != 0) return 1;
  printf("stored Demo/Window Width = 1280 and Offset = -1\n");

  int failed = 0;
  const int width = cfgGetDword("Demo\\Window", "width", &failed, stderr);
  if (failed) return 1;
  const int offset = cfgGetDword("demo/window", "OFFSET", &failed, stderr);
  if (failed) return 1;
  printf("read back Width = %d and Offset = %d\n", width, offset);

  printf("reading a value that is not there:\n  ");
  /* The failure message for the missing value goes to stdout, after the indented prompt, so the
     prompt is flushed first; only `failed` is used from this call. */
  fflush(stdout);
  cfgGetDword("Demo/Window", "Height", &failed, stdout);
  printf("  (failed = %d)\n", failed);
  return width == 1280 && offset == -1 ? 0 : 1;
}
