/* A program built against an installed morvix, as a user would build it:
 * it calls every entry point, and releases what it gets with the support
 * library. Prints "ok" and exits 0 when every answer is right. */
#include <stdio.h>
#include <string.h>

#include "morvix.h"

int main(void) {
  int failed = 1;
  unsigned char bytes[3] = {1, 2, 3};
  Item *stored = itemNew(3, bytes);
  Item *read;
  char *text;

  if (strcmp(morvixGetLibraryVersion(), "1.6.0") != 0) return 1;
  if (cfgSetDword("Consumer", "n", -7, stderr) != 0) return 2;
  if (cfgGetDword("Consumer", "n", &failed, stderr) != -7 || failed) return 3;
  if (cfgSetString("Consumer", "s", "text", stderr) != 0) return 4;
  text = cfgGetString("Consumer", "s", stderr);
  if (text == NULL || strcmp(text, "text") != 0) return 5;
  allocmFreeFixed(text);
  if (cfgSetItem("Consumer", "i", stored, stderr) != 0) return 6;
  read = cfgGetItem("Consumer", "i", stderr);
  if (read == NULL || read->length != 3 || memcmp(read->data, bytes, 3) != 0) return 7;
  itemKill(read);
  itemKill(stored);
  if (cfgRemoveValue("Consumer", "n", stderr) != 0) return 8;
  if (cfgRemoveValue("Consumer", NULL, stderr) != 0) return 9;
  puts("ok");
  return 0;
}
