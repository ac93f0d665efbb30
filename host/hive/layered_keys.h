// The registry's operations for a process that reads its user's layer over
// the machine's hive (layers.h): what each one reads from, and writes to,
// in each layer.
//
// A key open in both layers is named by its path, looked up in each layer
// at every call, so that a key the user's layer gains or loses meanwhile is
// seen at once; a key that neither layer holds any more answers
// ERROR_KEY_DELETED. The machine's hive is read as published; the user's
// as published too, or inside the handle's transaction.
#ifndef MORVIX_HOST_HIVE_LAYERED_KEYS_H_
#define MORVIX_HOST_HIVE_LAYERED_KEYS_H_

#include <string>
#include <string_view>

#include "handles.h"
#include "hive.h"

namespace hive {

// A value copied out of its layer.
struct OwnedValue {
  DWORD type = REG_NONE;
  std::string name;
  std::string data;
};

// Opens `sub` below `base`: found in either layer, or with `create` made
// in the user's (`created` then says so). The key opened is `opened`,
// without its rights.
LONG layeredOpen(const OpenKey& base, std::string_view sub, bool create, OpenKey* opened,
                 bool* created);
LONG layeredQueryValue(const OpenKey& key, std::string_view name, ValueReport report);
// Refused with ERROR_ACCESS_DENIED for a value the fleet manages.
LONG layeredSetValue(const OpenKey& key, std::string_view name, DWORD type,
                     std::string_view data);
// Removes the user's value; the machine's alone is refused.
LONG layeredDeleteValue(const OpenKey& key, std::string_view name);
// Removes the user's part of the key; the machine's alone is refused.
LONG layeredDeleteKey(const OpenKey& base, std::string_view sub);
// The index-th subkey, or value, of both layers together, each name once,
// in case-insensitive order; `mark` lets the next index resume.
LONG layeredSubkeyAt(const OpenKey& key, DWORD index, EnumerationMark* mark, std::string* name);
LONG layeredValueAt(const OpenKey& key, DWORD index, EnumerationMark* mark, OwnedValue* value);
// HIVE_LAYER_* bits: which layers hold the key, and which one a value is
// read from.
LONG layeredKeyLayers(const OpenKey& key, DWORD* layers);
LONG layeredValueLayer(const OpenKey& key, std::string_view name, DWORD* layer);
// Where the key is in `layer` now: its id, or 0 when that layer holds no
// such key.
LONG layeredKeyIn(const OpenKey& key, Layer layer, KeyId* found);

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_LAYERED_KEYS_H_
