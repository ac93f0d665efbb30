/* tamrel: the common support library.
 *
 * Copies strings, releases blocks, and makes and releases Item records,
 * the form in which byte blocks cross the boundary of the libraries that
 * build on it. Every block these functions take or give comes from the C
 * runtime heap (malloc), so a block allocated by one module may be released
 * by another. */
#ifndef TAMREL_H_
#define TAMREL_H_

#include <stdint.h>

#if defined(_WIN32)
#  if defined(TAMREL_BUILDING)
#    define TAMREL_API __declspec(dllexport)
#  else
#    define TAMREL_API __declspec(dllimport)
#  endif
#else
#  define TAMREL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A block of bytes. `length` and `data` come first and in this order;
 * `data` is a heap block of exactly `length` bytes, or null when empty. */
typedef struct Item {
  uint32_t length;
  unsigned char *data;
} Item;

/* A new heap copy of `text`, or null when `text` is null or the heap is
 * exhausted. Release it with allocmFreeFixed. */
TAMREL_API char *strdupFixed(const char *text);

/* Releases a block that came from the C runtime heap; null is ignored. */
TAMREL_API void allocmFreeFixed(void *block);

/* A new record holding a copy of `length` bytes from `data` (zero bytes
 * when `data` is null), or null when the heap is exhausted. itemNew(0, 0)
 * makes an empty record whose fields the caller may then set itself,
 * with a `data` block from malloc. Release it with itemKill. */
TAMREL_API Item *itemNew(uint32_t length, const void *data);

/* Releases a record together with its data block; null is ignored. */
TAMREL_API void itemKill(Item *item);

#ifdef __cplusplus
}
#endif

#endif /* TAMREL_H_ */
