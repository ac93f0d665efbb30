/* Not registry calls: the layers a process reads, and which of them holds
 * a key or a value.
 *
 * The machine's hive belongs to its owner. Any other user's process reads
 * two layers: a hive of the user's own, at $XDG_DATA_HOME/morvix/hklm
 * (~/.local/share/morvix/hklm by default; made by the first write), over
 * the machine's hive. A value of the user's layer wins over the machine's,
 * except one the fleet manages: the machine's wins, and setting it is
 * refused with ERROR_ACCESS_DENIED. A key is there when either layer holds
 * it; enumeration lists both layers' names once each, in one order. Changes
 * go to the user's layer; removing a value or a key removes the user's
 * part, and what the machine holds there shows through again. Transactions
 * span the user's layer; the machine's hive reads as published.
 *
 * A process reads one layer alone when MORVIX_HIVE names its hive, when its
 * user owns the machine's hive, when it runs set-user-ID or set-group-ID
 * (or is otherwise marked secure by the kernel), and when the machine's
 * owner has turned the users' layers off by making the file
 * `no-user-layers` in the machine hive's directory. MORVIX_MACHINE_HIVE
 * names the machine hive's directory (by default /var/lib/morvix/hklm).
 *
 * A user's layer that belongs to another user, or that a directory on the
 * way to it lets another user change, is never read: such a process reads
 * the machine's hive alone and is refused every change. */
#ifndef MORVIX_HOST_HIVE_HIVE_LAYERS_H_
#define MORVIX_HOST_HIVE_HIVE_LAYERS_H_

#include "registry_standin.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HIVE_LAYER_MACHINE 0x1
#define HIVE_LAYER_USER 0x2

/* The layers this process reads: HIVE_LAYER_MACHINE, HIVE_LAYER_USER (only
 * after hiveUseLayer), or both. */
HIVE_API DWORD hiveLayers(void);

/* Makes this process read and write one layer alone, as its only hive, from
 * the next call on: HIVE_LAYER_MACHINE or HIVE_LAYER_USER. Keys opened
 * before stay on the hive they were opened in. ERROR_INVALID_PARAMETER for
 * another layer; ERROR_ACCESS_DENIED for the user's layer in a set-user-ID
 * or set-group-ID program. */
HIVE_API LONG hiveUseLayer(DWORD layer);

/* Which layers hold the key open as `key`: HIVE_LAYER_* bits. */
HIVE_API LONG hiveKeyLayers(HKEY key, DWORD *layers);

/* The layer that the value `valueName` of `key` is read from: the user's
 * when it holds the value and the fleet does not manage it, else the
 * machine's; ERROR_FILE_NOT_FOUND when neither holds it. */
HIVE_API LONG hiveValueLayer(HKEY key, LPCSTR valueName, DWORD *layer);

/* The directory of `layer` for this process, cut to `directorySize`:
 * where it is or would be made. */
HIVE_API LONG hiveLayerDirectory(DWORD layer, char *directory, size_t directorySize);

#ifdef __cplusplus
}
#endif

#endif /* MORVIX_HOST_HIVE_HIVE_LAYERS_H_ */
